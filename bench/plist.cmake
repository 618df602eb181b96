# Binary property-list throughput; compare with bench/plist_python.py on the file it writes.
zeva_bench(plist_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/plist_bench.cpp DEPS zeva_plist)
