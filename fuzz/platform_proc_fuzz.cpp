// The readers of /proc texts must answer a value or nothing for any input: a process chooses its own
// name, which lands in the middle of /proc/<pid>/stat with any bytes, spaces and parentheses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/proc_linux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto st = zeva::platform::proc::parse_pid_stat(in)) {
    // The name is what lies between the first '(' and the last ')'.
    if (st->comm.size() + 2 > in.size()) std::abort();
  }
  auto a = zeva::platform::proc::parse_cpu_line(in);
  if (a) {
    if (a->idle > a->total) std::abort();
    float u = zeva::platform::proc::cpu_use_between(zeva::platform::proc::CpuTimes{}, *a);
    if (!(u >= 0.0f && u <= 100.0f)) std::abort();
  }
  (void)zeva::platform::proc::parse_meminfo(in);
  (void)zeva::platform::proc::parse_statm_resident(in);
  return 0;
}
