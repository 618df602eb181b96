#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/priority.hpp"

namespace zeva::platform {
namespace {

// The thread ids of a process, from /proc/<pid>/task.
Result<std::vector<uint32_t>> threads_of(uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  // A process that is gone has no folder: say so as setpriority would.
  if (!d) return fail(os_error_text("setpriority", errno == ENOENT ? ESRCH : errno));
  std::vector<uint32_t> tids;
  while (const dirent* e = ::readdir(d.get())) {
    uint32_t tid = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    auto [p, ec] = std::from_chars(e->d_name, end, tid);
    if (ec == std::errc() && p == end && tid != 0) tids.push_back(tid);
  }
  return tids;
}

class NicePriority final : public ProcessPriority {
 public:
  explicit NicePriority(int base) : base_(base) {}

  Result<void> set(uint32_t pid, PriorityClass c) override {
    // pid 0 would mean the caller itself.
    if (pid == 0) return fail(os_error_text("setpriority", ESRCH));
    const int nice = c == PriorityClass::Normal ? base_ : std::min(base_ + 10, 19);
    const auto tids = TRY(threads_of(pid));
    size_t set = 0;
    for (uint32_t tid : tids) {
      if (::setpriority(PRIO_PROCESS, tid, nice) == 0) {
        ++set;
      } else if (errno != ESRCH) {  // a thread that ended meanwhile needs nothing
        return fail(os_error_text("setpriority", errno));
      }
    }
    if (set == 0) return fail(os_error_text("setpriority", ESRCH));
    return {};
  }

 private:
  int base_;
};

}  // namespace

Result<int> thread_nice(uint32_t tid) {
  errno = 0;
  const int v = ::getpriority(PRIO_PROCESS, tid);  // -1 is also a valid nice value
  if (v == -1 && errno != 0) return fail(os_error_text("getpriority", errno));
  return v;
}

std::shared_ptr<ProcessPriority> system_process_priority() {
  static const std::shared_ptr<ProcessPriority> p = [] {
    errno = 0;
    int base = ::getpriority(PRIO_PROCESS, 0);
    if (base == -1 && errno != 0) base = 0;
    return std::make_shared<NicePriority>(base);
  }();
  return p;
}

}  // namespace zeva::platform
