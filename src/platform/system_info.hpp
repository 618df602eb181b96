// What the operating system says about the machine's load: processors, total CPU use, physical memory,
// and the processes with their parents, names, CPU use and working sets.
//
// A SystemInfo is a stateful reader: rates (CPU use) are measured between two readings, so one object
// is kept for as long as its figures are wanted, and each refresh reads only what it names. It is not
// shared between threads. Tests give figures of their own through the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zeva::platform {

struct ProcessInfo {
  uint32_t pid = 0;
  uint32_t parent = 0;   // 0 when the process has none (or it is not known)
  std::string name;      // the executable's name as the system shows it (valid UTF-8)
  float cpu = 0;         // CPU use in percent of ONE processor since this process's previous reading
                         // (0 until it has been read twice); may exceed 100 on several processors
  uint64_t memory = 0;   // working set (resident memory) in bytes, as of its last reading
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // The calling program's own process id.
  virtual uint32_t own_pid() const = 0;
  // Logical processors; 0 when the system does not say.
  virtual uint64_t logical_processors() const = 0;

  // Total CPU use of the machine since the previous refresh_cpu (0 after the first one).
  virtual void refresh_cpu() = 0;
  virtual float cpu_usage() const = 0;  // percent, 0..100

  virtual void refresh_memory() = 0;
  virtual uint64_t total_memory() const = 0;      // bytes
  virtual uint64_t available_memory() const = 0;  // bytes

  // The process list alone (ids, parents, names); figures already read for a process that is still
  // there are kept, processes that ended are forgotten.
  virtual void refresh_process_list() = 0;
  // The process list, and CPU and memory of every process.
  virtual void refresh_all_processes() = 0;
  // CPU and memory of these processes only. A pid not yet listed is added when it exists; a listed one
  // that has ended is forgotten.
  virtual void refresh_processes(std::span<const uint32_t> pids) = 0;

  // The processes as last read, by ascending pid.
  virtual std::vector<ProcessInfo> processes() const = 0;
  // One process as last read; null when it is not listed.
  virtual const ProcessInfo* process(uint32_t pid) const = 0;
};

// The machine this program runs on.
std::unique_ptr<SystemInfo> make_system_info();

}  // namespace zeva::platform
