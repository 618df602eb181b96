# URL parses per second: our parser next to libcurl's own URL API on the same inputs.
zeva_bench(net_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp DEPS zeva_net CURL::libcurl)
