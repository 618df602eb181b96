zeva_bench(bench_core SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_bench.cpp DEPS zeva_core)
