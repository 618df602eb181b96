# zeva_peer_cups: a private CUPS scheduler (the real cupsd) with queues that write their jobs to files.
add_library(zeva_peer_cups STATIC ${CMAKE_CURRENT_LIST_DIR}/cups_server/cups_server.cpp)
target_include_directories(zeva_peer_cups PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(zeva_peer_cups PRIVATE ${ZEVA_WARNINGS})
target_link_libraries(zeva_peer_cups PUBLIC zeva_test_support Threads::Threads)
