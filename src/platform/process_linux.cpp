#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

extern char** environ;

namespace zeva::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "zeva_crm_lib::processo_filho";

// The system calls themselves: glibc 2.36 declares its wrappers without C linkage for C++.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// A descriptor at 3 or above, so that placing the child's standard streams on 0, 1 and 2 never
// overwrites another of them (the program may have closed its own standard streams).
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(last_os_error());
  return UniqueFd(moved);
}

Result<std::pair<UniqueFd, UniqueFd>> cloexec_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error());
  UniqueFd r(fds[0]), w(fds[1]);
  return std::make_pair(TRY(above_stdio(std::move(r))), TRY(above_stdio(std::move(w))));
}

std::optional<ExitStatus> status_of(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;
  switch (info.si_code) {
    case CLD_EXITED: return ExitStatus::exited(info.si_status);
    case CLD_KILLED: return ExitStatus::signaled(info.si_status, false);
    case CLD_DUMPED: return ExitStatus::signaled(info.si_status, true);
    default: return std::nullopt;  // stopped or continued: not an ending
  }
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// One child the program no longer holds: reaped once it ends, killed at `kill_at` if still running.
struct Orphan {
  uint32_t pid = 0;
  UniqueFd pidfd;
  std::optional<SteadyClock::time_point> kill_at;
  bool asked = false;  // given SIGTERM: it may still be finishing what it writes
};

// How long the end of the program still waits for children killed at its limit to be gone.
constexpr std::chrono::seconds kAfterKill{1};

// Everything the forked child needs, prepared before the fork: between fork and exec the child may
// only make system calls (the other threads' locks were copied in whatever state they were).
struct Prepared {
  std::string path;
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  std::optional<std::string> cwd;
  bool own_process_group = false;
  UniqueFd child_fd[3];  // invalid: the program's own stream stays
  UniqueFd parent_fd[3];
};

Result<Prepared> prepare(const Command& c, int devnull) {
  Prepared p;
  const std::string program = c.program.string();
  if (program.empty()) return fail(os_error_text(ENOENT));
  if (program.find('/') != std::string::npos) {
    p.path = program;
  } else {
    auto found = find_on_path(program);
    if (!found) return fail(os_error_text(ENOENT));
    p.path = found->string();
  }
  p.argv_text.push_back(program);
  for (const auto& a : c.args) p.argv_text.push_back(a);
  for (auto& a : p.argv_text) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);

  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    const bool replaced = std::any_of(c.env.begin(), c.env.end(), [&](const auto& v) { return v.first == name; });
    if (!replaced) p.env_text.emplace_back(kv);
  }
  for (const auto& [k, v] : c.env) p.env_text.push_back(k + "=" + v);
  for (auto& e : p.env_text) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);

  if (c.cwd) p.cwd = c.cwd->string();
  p.own_process_group = c.own_process_group;

  const Stdio modes[3] = {c.in, c.out, c.err};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::Null: {
        int d = ::fcntl(devnull, F_DUPFD_CLOEXEC, 3);
        if (d < 0) return fail(last_os_error());
        p.child_fd[i] = UniqueFd(d);
        break;
      }
      case Stdio::Pipe: {
        auto [r, w] = TRY(cloexec_pipe());
        // Standard input: the child reads; output and error: the child writes.
        if (i == 0) {
          p.child_fd[i] = std::move(r);
          p.parent_fd[i] = std::move(w);
        } else {
          p.child_fd[i] = std::move(w);
          p.parent_fd[i] = std::move(r);
        }
        break;
      }
      case Stdio::Socket: {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return fail(last_os_error());
        UniqueFd a(fds[0]), b(fds[1]);
        p.child_fd[i] = TRY(above_stdio(std::move(a)));
        p.parent_fd[i] = TRY(above_stdio(std::move(b)));
        break;
      }
      case Stdio::Inherit: break;
    }
  }
  return p;
}

// Runs in the forked child: system calls only, then exec, or the errno on the report pipe.
[[noreturn]] void child_after_fork(Prepared& p, pid_t parent, int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The program ignores SIGPIPE; a child starts with the default, so that a reader that went away
  // ends a writer such as ffmpeg at once.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  int err = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    err = errno;
  } else if (::getppid() != parent) {
    // The spawner died between the fork and the request: nobody will be there to kill this child.
    ::_exit(127);
  }
  if (err == 0 && p.own_process_group && ::setpgid(0, 0) != 0) err = errno;
  for (int i = 0; i < 3 && err == 0; ++i) {
    if (p.child_fd[i].valid() && ::dup2(p.child_fd[i].get(), i) < 0) err = errno;
  }
  if (err == 0) {
    // Whatever another thread opened without O_CLOEXEC must not reach the child either.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (p.cwd && ::chdir(p.cwd->c_str()) != 0) err = errno;
  }
  if (err == 0) {
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    err = errno;
  }
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: its thread runs until the process ends, and so does every child's tie to it.
    static Spawner* s = [] {
      auto* made = new Spawner();
      existing_.store(made);
      return made;
    }();
    return *s;
  }
  // The spawner once something made it; none in a program that never started a child.
  static Spawner* existing() { return existing_.load(); }

  Result<Child> spawn(const Command& c) {
    if (!started_) return fail(start_error_);
    auto req = std::make_shared<Request>();
    req->command = &c;
    auto done = req->result.get_future();
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    wake();
    return done.get();
  }

  void adopt(uint32_t pid, UniqueFd pidfd, std::optional<SteadyClock::time_point> kill_at, bool asked) {
    if (!started_) return;  // no reaper: the descriptor closes, the child stays a zombie
    {
      std::lock_guard lk(mu_);
      orphans_.push_back(Orphan{pid, std::move(pidfd), kill_at, asked});
    }
    wake();
  }

  // Waits until every child asked to end has ended, killing at `limit` those that still run.
  void wait_for_asked(SteadyClock::time_point limit) {
    if (!started_) return;
    std::unique_lock lk(mu_);
    auto none_asked = [this] { return std::none_of(orphans_.begin(), orphans_.end(), [](const Orphan& o) { return o.asked; }); };
    if (none_asked()) return;
    for (auto& o : orphans_)
      if (o.asked && o.kill_at && *o.kill_at > limit) o.kill_at = limit;
    wake();  // the reaper's next timeout counts from the earlier kills
    ended_.wait_until(lk, limit + kAfterKill, none_asked);
  }

 private:
  struct Request {
    const Command* command = nullptr;
    std::promise<Result<Child>> result;
  };

  Spawner() {
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (devnull < 0 || ev < 0) {
      start_error_ = last_os_error();
      if (devnull >= 0) ::close(devnull);
      if (ev >= 0) ::close(ev);
      return;
    }
    devnull_ = UniqueFd(devnull);
    wake_ = UniqueFd(ev);
    try {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    } catch (const std::system_error& e) {
      start_error_ = os_error_text(e.code().value());
    }
  }

  void wake() {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
  }

  void loop() {
    set_current_thread_name("zeva-filhos");
    std::vector<pollfd> fds;
    for (;;) {
      std::deque<std::shared_ptr<Request>> batch;
      int timeout_ms = -1;
      {
        std::lock_guard lk(mu_);
        batch.swap(requests_);
        fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
        const auto now = SteadyClock::now();
        for (auto& o : orphans_) {
          fds.push_back(pollfd{o.pidfd.get(), POLLIN, 0});
          if (o.kill_at) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*o.kill_at - now).count();
            left = std::max<decltype(left)>(left, 0);
            timeout_ms = timeout_ms < 0 ? static_cast<int>(left) : std::min(timeout_ms, static_cast<int>(left));
          }
        }
      }
      for (auto& r : batch) r->result.set_value(fork_one(*r->command));
      if (!batch.empty()) continue;  // requests that came meanwhile are served before sleeping

      int n = ::poll(fds.data(), fds.size(), timeout_ms);
      if (n < 0 && errno != EINTR) {
        logf(Level::Error, kLogTarget, "[processo_filho] poll: {}", last_os_error());
        ::sleep(1);
      }
      uint64_t drained = 0;
      ssize_t ignored = ::read(wake_.get(), &drained, sizeof drained);
      (void)ignored;
      reap_and_kill();
    }
  }

  void reap_and_kill() {
    std::lock_guard lk(mu_);
    const auto now = SteadyClock::now();
    std::erase_if(orphans_, [&](Orphan& o) {
      siginfo_t info{};
      int r;
      do {
        r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(o.pidfd.get()), &info, WEXITED | WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return true;            // not ours to wait for any more (ECHILD): nothing left to do
      if (info.si_pid != 0) return true; // ended and reaped
      if (o.kill_at && *o.kill_at <= now) {
        if (o.asked) logf(Level::Warn, kLogTarget, "[processo_filho] pid {} não terminou após SIGTERM: SIGKILL", o.pid);
        pidfd_send_signal(o.pidfd.get(), SIGKILL);
        o.kill_at.reset();
      }
      return false;
    });
    ended_.notify_all();
  }

  Result<Child> fork_one(const Command& c) {
    Prepared p = TRY(prepare(c, devnull_.get()));
    auto [report_r, report_w] = TRY(cloexec_pipe());
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(last_os_error());
    if (pid == 0) child_after_fork(p, parent, report_w.get());

    // The child cannot be reaped by anyone else before this: its pid stays its own.
    UniqueFd pidfd(pidfd_open(pid, 0));
    const int pidfd_errno = errno;
    report_w.reset();
    for (int i = 0; i < 3; ++i) p.child_fd[i].reset();

    int child_errno = 0;
    ssize_t got;
    do {
      got = ::read(report_r.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_errno) || !pidfd.valid()) {
      if (got != static_cast<ssize_t>(sizeof child_errno)) {
        ::kill(pid, SIGKILL);
        child_errno = pidfd_errno;
      }
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return fail(os_error_text(child_errno));
    }
    return Child(static_cast<uint32_t>(pid), std::move(pidfd), std::move(p.parent_fd[0]), std::move(p.parent_fd[1]),
                 std::move(p.parent_fd[2]));
  }

  bool started_ = false;
  std::string start_error_;
  UniqueFd devnull_;
  UniqueFd wake_;
  std::mutex mu_;
  std::condition_variable ended_;  // notified under mu_ after every reaping pass
  std::deque<std::shared_ptr<Request>> requests_;
  std::vector<Orphan> orphans_;
  static inline std::atomic<Spawner*> existing_{nullptr};
};

}  // namespace

std::string ExitStatus::text() const {
  if (signal_ == 0) return fmt::format("exit status: {}", code_);
  const char* abbrev = ::sigabbrev_np(signal_);
  std::string t = abbrev ? fmt::format("signal: {} (SIG{})", signal_, abbrev) : fmt::format("signal: {}", signal_);
  if (core_) t += " (core dumped)";
  return t;
}

Child::Child(uint32_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), pidfd_(std::move(pidfd)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), pidfd_(std::move(o.pidfd_)), in_(std::move(o.in_)), out_(std::move(o.out_)),
      err_(std::move(o.err_)), status_(o.status_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old(std::move(*this));  // handed to the reaper when it goes
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() {
  if (pidfd_.valid() && !status_) Spawner::instance().adopt(pid_, std::move(pidfd_), std::nullopt, false);
}

Result<std::optional<ExitStatus>> Child::wait_id(bool block) {
  if (status_) return status_;
  if (!pidfd_.valid()) return fail(os_error_text(EBADF));
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                     WEXITED | (block ? 0 : WNOHANG));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error("waitid"));
    }
    if (auto s = status_of(info)) {
      status_ = s;
      return status_;
    }
    if (!block) return std::optional<ExitStatus>{};
  }
}

Result<std::optional<ExitStatus>> Child::try_wait() { return wait_id(false); }

Result<ExitStatus> Child::wait() {
  auto s = TRY(wait_id(true));
  return *s;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    auto s = TRY(try_wait());
    if (s) return s;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return std::optional<ExitStatus>{};
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000))) < 0 && errno != EINTR)
      return fail(last_os_error("poll"));
  }
}

Result<void> Child::send_signal(int signal) {
  if (status_) return {};
  if (!pidfd_.valid()) return fail(os_error_text(EBADF));
  if (pidfd_send_signal(pidfd_.get(), signal) != 0 && errno != ESRCH)
    return fail(last_os_error("pidfd_send_signal"));
  return {};
}

Result<void> Child::kill() { return send_signal(SIGKILL); }

Result<ExitStatus> Child::terminate(std::chrono::milliseconds grace) {
  TRY_VOID(send_signal(SIGTERM));
  if (auto s = TRY(wait_for(grace))) return *s;
  TRY_VOID(kill());
  return wait();
}

Result<Child> spawn(const Command& command) { return Spawner::instance().spawn(command); }

void end_in_background(Child child, std::chrono::milliseconds grace) {
  if (child.status_ || !child.pidfd_.valid()) return;
  std::optional<SteadyClock::time_point> kill_at;
  if (grace.count() > 0) {
    (void)child.send_signal(SIGTERM);
    kill_at = SteadyClock::now() + grace;
  } else {
    (void)child.kill();
  }
  Spawner::instance().adopt(child.pid_, std::move(child.pidfd_), kill_at, kill_at.has_value());
}

void end_together(std::vector<Child> children, std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  // A program that never started a child has nothing to wait for (and makes no spawner now).
  Spawner* spawner = Spawner::existing();
  if (!spawner) return;
  for (auto& c : children) {
    if (c.status_ || !c.pidfd_.valid()) continue;
    (void)c.send_signal(SIGTERM);
    spawner->adopt(c.pid_, std::move(c.pidfd_), until, true);
  }
  spawner->wait_for_asked(until);
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    return is_executable_file(p) ? std::optional(p) : std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = path.find(':');
    const auto dir = path.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace zeva::platform
