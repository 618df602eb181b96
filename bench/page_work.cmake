# What heavy page work costs the program: pixel answers, whole-file reads and decodes, in memory and
# in how long the UI thread waits meanwhile.
zeva_bench(page_work_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_work_bench.cpp DEPS zeva_shell zeva_config zeva_core ZLIB::ZLIB)
