// Readers of the texts that Linux's /proc gives about processes and the machine. Pure functions over
// the file contents, so that they can be fed anything: a process chooses its own name (comm), which may
// hold spaces, parentheses and bytes that are not UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zeva::platform::proc {

// /proc/<pid>/stat: "pid (comm) state ppid ... utime stime ... starttime ..."
struct PidStat {
  uint32_t pid = 0;
  std::string comm;        // as written between the first '(' and the LAST ')'; raw bytes
  uint32_t parent = 0;
  uint64_t cpu_ticks = 0;  // utime + stime, in clock ticks
  uint64_t start_ticks = 0;  // start time after boot, in clock ticks (tells a reused pid apart)
};
std::optional<PidStat> parse_pid_stat(std::string_view text);

// The first line of /proc/stat: "cpu user nice system idle iowait irq softirq steal guest guest_nice".
struct CpuTimes {
  uint64_t total = 0;  // user + nice + system + idle + iowait + irq + softirq + steal (guest is in user)
  uint64_t idle = 0;   // idle + iowait
};
std::optional<CpuTimes> parse_cpu_line(std::string_view text);

// Percent of time not idle between two readings, 0..100; 0 when no time passed.
float cpu_use_between(const CpuTimes& before, const CpuTimes& after);

// /proc/meminfo, in bytes.
struct MemInfo {
  std::optional<uint64_t> total;      // MemTotal
  std::optional<uint64_t> available;  // MemAvailable
  std::optional<uint64_t> free;       // MemFree (kernels older than 3.14 have no MemAvailable)
};
MemInfo parse_meminfo(std::string_view text);

// /proc/<pid>/statm: "size resident shared text lib data dt", in pages. The resident pages.
std::optional<uint64_t> parse_statm_resident(std::string_view text);

}  // namespace zeva::platform::proc
