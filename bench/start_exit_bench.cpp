// The program's start without a display and its end after SIGTERM, each beside its floor measured in
// the same iterations (alternating, so that the machine's load weighs on both alike):
//
//   headless start: `zeva-crm-desktop --headless` with ZEVA_EXIT_AFTER_SETUP=1, from the spawn to the
//                   end of the process (goal: under 60 ms); floor: an empty program linked the same way
//   exit:           SIGTERM to an idle program (started, then left alone for over a second) until the
//                   process is reaped (goal: under 30 ms); floor: the empty program ended by SIGTERM
//
// The benchmark's time is the program's; the counters give the medians of program and floor and their
// ratio (a busy machine stretches both: the ratio says more than either alone). Each
// benchmark has a home folder of its own, in which a start before the timed ones writes the desktop
// entry and icons, as a user's first start does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "once.hpp"
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Home {
 public:
  Home() {
    std::string t = (fs::temp_directory_path() / "zeva-start-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    dir_ = t;
    fs::create_directories(dir_ / "runtime");
    ::chmod((dir_ / "runtime").c_str(), 0700);
    env_ = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(), "PATH=/usr/bin:/bin",
            "TMPDIR=" + dir_.string()};
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> env(bool exit_after_setup) const {
    auto e = env_;
    if (exit_after_setup) e.push_back("ZEVA_EXIT_AFTER_SETUP=1");
    return e;
  }

 private:
  fs::path dir_;
  std::vector<std::string> env_;
};

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output, when asked for
};

Child spawn(const char* program, std::vector<std::string> args, const std::vector<std::string>& env, bool pipe_out) {
  int p[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_out) {
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv{const_cast<char*>(program)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child c;
  if (::posix_spawn(&c.pid, program, &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  if (pipe_out) {
    ::close(p[1]);
    c.out = p[0];
  }
  return c;
}

int reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  return st;
}

// Reads the child's output until a line holds `marker` (watchdog: 30 s).
bool wait_for_line(int fd, const std::string& marker) {
  std::string seen;
  char buf[4096];
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find(marker) != std::string::npos) return true;
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double timed_start(const char* program, std::vector<std::string> args, const std::vector<std::string>& env) {
  const auto t0 = Clock::now();
  Child c = spawn(program, std::move(args), env, false);
  reap(c.pid);
  return ms_since(t0);
}

void BM_HeadlessStart(benchmark::State& state) {
  Home home;
  const auto env = home.env(true);
  (void)timed_start(ZEVA_PROGRAM, {"--headless"}, env);  // the first start writes the desktop files
  std::vector<double> program, floor;
  for (auto _ : state) {
    program.push_back(timed_start(ZEVA_PROGRAM, {"--headless"}, env));
    floor.push_back(timed_start(ZEVA_START_FLOOR, {}, env));
    state.SetIterationTime(program.back() / 1000);
  }
  state.counters["program_ms"] = median(program);
  state.counters["floor_ms"] = median(floor);
  state.counters["over_floor_ms"] = median(program) - median(floor);
  state.counters["program_per_floor"] = median(program) / median(floor);
}
BENCHMARK(BM_HeadlessStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(zeva::bench::iterations(30));

// SIGTERM to a process that waits idle, until it is reaped.
double timed_exit(const char* program, std::vector<std::string> args, const std::vector<std::string>& env,
                  const std::string& ready) {
  Child c = spawn(program, std::move(args), env, true);
  if (!wait_for_line(c.out, ready)) std::abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // idle for over a second, as measured
  const auto t0 = Clock::now();
  ::kill(c.pid, SIGTERM);
  reap(c.pid);
  const double ms = ms_since(t0);
  ::close(c.out);
  return ms;
}

void BM_ExitAfterSigterm(benchmark::State& state) {
  Home home;
  const auto env = home.env(false);
  std::vector<double> program, floor;
  for (auto _ : state) {
    program.push_back(timed_exit(ZEVA_PROGRAM, {"--headless"}, env, "Application started"));
    floor.push_back(timed_exit(ZEVA_START_FLOOR, {"--wait"}, env, "ready"));
    state.SetIterationTime(program.back() / 1000);
  }
  state.counters["program_ms"] = median(program);
  state.counters["floor_ms"] = median(floor);
  state.counters["over_floor_ms"] = median(program) - median(floor);
  state.counters["program_per_floor"] = median(program) / median(floor);
}
BENCHMARK(BM_ExitAfterSigterm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(zeva::bench::iterations(7));

}  // namespace
