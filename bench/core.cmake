# The colliding keys of the JSON benchmark are made by the tests' own maker, built into the benchmark.
zeva_bench(bench_core SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_bench.cpp ${PROJECT_SOURCE_DIR}/tests/support/colliding_keys.cpp
  DEPS zeva_core)
target_include_directories(bench_core PRIVATE ${PROJECT_SOURCE_DIR}/tests)
