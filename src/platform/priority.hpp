// Process priority classes over the system's scheduling priority. Two classes: the program's normal
// priority and one below it. On Linux a class is a nice value: normal is the program's own nice (as it
// was when the object was made), below normal is ten steps lower (at most 19). Linux keeps the nice
// value per thread, so a process's class is set on each of its threads.
//
// Raising a priority back needs privilege on Linux (CAP_SYS_NICE, or an RLIMIT_NICE that allows it):
// an ordinary user can lower a child but gets EACCES when restoring it. Callers treat restoring as
// best effort. Tests give an implementation of their own through the same interface.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.hpp"

namespace zeva::platform {

enum class PriorityClass { Normal, BelowNormal };

class ProcessPriority {
 public:
  virtual ~ProcessPriority() = default;
  // Gives every thread of the process the class's priority. The error names the call and the
  // system's error ("setpriority: Permission denied (os error 13)").
  virtual Result<void> set(uint32_t pid, PriorityClass c) = 0;
};

// The system's priorities, relative to this program's nice value when first asked for.
std::shared_ptr<ProcessPriority> system_process_priority();

// The nice value of one thread (a pid names its main thread), as the system reports it.
Result<int> thread_nice(uint32_t tid);

}  // namespace zeva::platform
