# The program's headless start (to the end of setup) and its end after SIGTERM, each beside an empty
# program linked the same way: the floor that loading the same libraries and ending a process set.
zeva_bench(start_exit_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/start_exit_bench.cpp)
add_executable(zeva_start_floor ${CMAKE_CURRENT_LIST_DIR}/start_floor.cpp)
# Every shared library of the program's link line stays needed, although the floor calls none.
target_link_options(zeva_start_floor PRIVATE "LINKER:--no-as-needed")
target_link_libraries(zeva_start_floor PRIVATE zeva_app)
add_dependencies(start_exit_bench zeva-crm-desktop zeva_start_floor)
target_compile_definitions(start_exit_bench PRIVATE
  ZEVA_PROGRAM="$<TARGET_FILE:zeva-crm-desktop>" ZEVA_START_FLOOR="$<TARGET_FILE:zeva_start_floor>")
