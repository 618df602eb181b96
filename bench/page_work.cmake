# What heavy page work costs the program: pixel answers, whole-file reads and decodes, in memory and
# in how long the UI thread waits meanwhile.
# The picture files of the test peers are declared here in a build without tests.
if(NOT TARGET zeva_fixture_pictures)
  include(${PROJECT_SOURCE_DIR}/tests/peers/picture_files.cmake)
endif()
zeva_bench(page_work_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_work_bench.cpp DEPS zeva_app zeva_fixture_pictures)
