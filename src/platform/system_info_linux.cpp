// The machine's figures from Linux's /proc: /proc/stat (total CPU), /proc/meminfo (memory), and per
// process /proc/<pid>/stat (parent, name, CPU times) and /proc/<pid>/statm (resident pages).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/fd.hpp"
#include "core/text.hpp"
#include "platform/proc_linux.hpp"
#include "platform/system_info.hpp"

namespace zeva::platform {
namespace {

// Reads a whole /proc file (these report a size of 0, so read until the end). Empty when it cannot be
// read: the process ended, or the system hides it from us.
std::string read_proc(const std::string& path) {
  std::string out;
  auto fd = open_fd(path.c_str(), O_RDONLY);
  if (!fd) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A signal can interrupt a read before any byte arrives, so that case is retried. Any other
    // error ends the loop as the end of the file does, and the bytes gathered so far are returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) break;  // no file read here is anywhere near this
  }
  return out;
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Picks the process directories out of /proc: "1234" gives 1234, while "self" or an empty name
// gives nullopt. The range check runs after each digit, so v is at most 2^32-1 before the next
// multiplication and cannot wrap.
std::optional<uint32_t> pid_of_name(const char* s) {
  uint64_t v = 0;
  if (!*s) return std::nullopt;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    if (v > 0xffffffffu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

class LinuxSystemInfo final : public SystemInfo {
 public:
  // sysconf returns -1 when it has no answer. The fallbacks keep both figures above zero, which
  // matters because measure and its overflow check divide by them.
  LinuxSystemInfo()
      : ticks_per_second_(positive(::sysconf(_SC_CLK_TCK), 100)),
        page_size_(positive(::sysconf(_SC_PAGESIZE), 4096)) {}

  uint32_t own_pid() const override { return static_cast<uint32_t>(::getpid()); }

  uint64_t logical_processors() const override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
  }

  void refresh_cpu() override {
    auto now = proc::parse_cpu_line(read_proc("/proc/stat"));
    // A failed reading leaves both the last percentage and its baseline in place, so the next good
    // one measures across the longer gap.
    if (!now) return;
    cpu_ = cpu_times_ ? proc::cpu_use_between(*cpu_times_, *now) : 0.0f;
    cpu_times_ = now;
  }
  float cpu_usage() const override { return cpu_; }

  void refresh_memory() override {
    auto m = proc::parse_meminfo(read_proc("/proc/meminfo"));
    total_ = m.total.value_or(0);
    // Free memory stands in when the available figure is absent. The clamp below keeps available
    // <= total, so an absent total makes both figures 0.
    available_ = m.available ? *m.available : m.free.value_or(0);
    if (available_ > total_) available_ = total_;
  }
  uint64_t total_memory() const override { return total_; }
  uint64_t available_memory() const override { return available_; }

  void refresh_process_list() override { scan(false); }
  void refresh_all_processes() override { scan(true); }

  void refresh_processes(std::span<const uint32_t> pids) override {
    const auto now = std::chrono::steady_clock::now();
    for (uint32_t pid : pids) {
      auto st = read_stat(pid);
      if (!st) {
        entries_.erase(pid);
        continue;
      }
      // For a pid not yet listed, operator[] creates a blank Entry, which identify then fills in.
      measure(entries_[pid], *st, now);
    }
  }

  std::vector<ProcessInfo> processes() const override {
    std::vector<ProcessInfo> out;
    out.reserve(entries_.size());
    for (const auto& [pid, e] : entries_) out.push_back(e.info);
    return out;
  }
  // The pointer leads into entries_. It dangles once refresh_processes erases that pid, and after
  // any successful scan, which replaces the whole map.
  const ProcessInfo* process(uint32_t pid) const override {
    auto it = entries_.find(pid);
    return it == entries_.end() ? nullptr : &it->second.info;
  }

 private:
  struct Entry {
    ProcessInfo info;
    uint64_t start_ticks = 0;
    // Stays empty while only the list has been refreshed, so the first measurement after that
    // reports 0 percent.
    std::optional<uint64_t> cpu_ticks;  // at the last measurement
    std::chrono::steady_clock::time_point measured_at;
  };

  static uint64_t positive(long v, uint64_t fallback) { return v > 0 ? static_cast<uint64_t>(v) : fallback; }

  static std::optional<proc::PidStat> read_stat(uint32_t pid) {
    auto st = proc::parse_pid_stat(read_proc("/proc/" + std::to_string(pid) + "/stat"));
    // Callers file the result under the pid they asked for, so this keeps each map key equal to
    // its entry's info.pid.
    if (st && st->pid != pid) return std::nullopt;
    return st;
  }

  // Updates the entry's name and parent; a pid that now belongs to another process (another start
  // time) starts its measurements afresh.
  static void identify(Entry& e, const proc::PidStat& st) {
    // A blank Entry has pid 0 and takes this branch too. Without the reset, a reused pid would
    // have its CPU time compared with that of the process that ended.
    if (e.info.pid != st.pid || e.start_ticks != st.start_ticks) {
      e = Entry{};
      e.info.pid = st.pid;
      e.start_ticks = st.start_ticks;
    }
    e.info.parent = st.parent;
    e.info.name = utf8_lossy(st.comm);
  }

  void measure(Entry& e, const proc::PidStat& st, std::chrono::steady_clock::time_point now) {
    identify(e, st);
    if (e.cpu_ticks) {
      const double seconds = std::chrono::duration<double>(now - e.measured_at).count();
      // The subtraction is unsigned, so a counter that went backwards counts as no use instead of
      // wrapping to a huge number.
      const uint64_t used = st.cpu_ticks >= *e.cpu_ticks ? st.cpu_ticks - *e.cpu_ticks : 0;
      // Ticks become CPU seconds, then a share of the elapsed time. At 100 ticks per second, 150
      // ticks used over 1 second give 1.5 / 1 * 100 = 150 percent.
      e.info.cpu = seconds > 0 ? static_cast<float>(static_cast<double>(used) / static_cast<double>(ticks_per_second_) /
                                                    seconds * 100.0)
                               : 0.0f;
    } else {
      e.info.cpu = 0.0f;
    }
    e.cpu_ticks = st.cpu_ticks;
    e.measured_at = now;
    // When statm cannot be read, the earlier memory figure stays. A product too large for 64 bits
    // is held at UINT64_MAX.
    if (auto pages = proc::parse_statm_resident(read_proc("/proc/" + std::to_string(st.pid) + "/statm"))) {
      e.info.memory = *pages > UINT64_MAX / page_size_ ? UINT64_MAX : *pages * page_size_;
    }
  }

  // Builds the new list beside the old one, moving known entries across so their baselines
  // survive. Processes not met in /proc are dropped when the maps are swapped at the end. If /proc
  // cannot be opened, the old list stays as it was.
  void scan(bool with_figures) {
    std::unique_ptr<DIR, CloseDir> d(::opendir("/proc"));
    if (!d) return;
    std::map<uint32_t, Entry> next;
    const auto now = std::chrono::steady_clock::now();
    while (dirent* de = ::readdir(d.get())) {
      auto pid = pid_of_name(de->d_name);
      if (!pid) continue;
      auto st = read_stat(*pid);
      if (!st) continue;  // ended since the directory was read
      Entry e;
      if (auto it = entries_.find(*pid); it != entries_.end()) e = std::move(it->second);
      if (with_figures) {
        measure(e, *st, now);
      } else {
        identify(e, *st);
      }
      next.emplace(*pid, std::move(e));
    }
    entries_ = std::move(next);
  }

  const uint64_t ticks_per_second_;
  const uint64_t page_size_;
  std::optional<proc::CpuTimes> cpu_times_;
  float cpu_ = 0;
  uint64_t total_ = 0, available_ = 0;
  std::map<uint32_t, Entry> entries_;
};

}  // namespace

std::unique_ptr<SystemInfo> make_system_info() { return std::make_unique<LinuxSystemInfo>(); }

}  // namespace zeva::platform
