// A run of every benchmark once (scripts/bench-once, which sets ZEVA_BENCH_ONCE=1) shows only that each
// still starts, runs and ends. The benchmarks that choose their own number of iterations or their own
// minimum time, which the command line cannot lower, take them through these: one iteration then.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace zeva::bench {

inline bool once() {
  const char* v = std::getenv("ZEVA_BENCH_ONCE");
  return v && *v && std::string_view(v) != "0";
}

inline int64_t iterations(int64_t wanted) { return once() ? 1 : wanted; }

inline double min_time(double seconds) { return once() ? 0.01 : seconds; }

}  // namespace zeva::bench
