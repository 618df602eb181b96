/*
 * Runs the current GoogleTest test again through `unshare` and turns the child's output and exit
 * status into a pass, a failure or a reason to skip. An environment variable marks the child, so
 * that the same test body goes on there instead of starting another child. The ways to make a
 * namespace are tried in order, up to the first in which the test program starts. SmallDisk is for
 * the child's side, where mounting is allowed.
 */
#include "support/private_mounts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/error.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace zeva::test {
namespace {

constexpr const char* kChildEnv = "ZEVA_TEST_PRIVATE_MOUNTS";
// The child's own watchdogs end a hung test well before this.
constexpr auto kChildLimit = std::chrono::minutes(10);

// `output` mixes stdout and stderr, or holds the launch error when nothing was spawned.
struct ChildRun {
  bool started = false;  // the test program ran (unshare made the namespace)
  // A raw wait status. The low bits of -1 are all set, so WIFEXITED is false and a child that was
  // never reaped counts as failed.
  int status = -1;
  std::string output;
};

// Runs `unshare {flags} -- {this program} --gtest_filter={test}` with the child's variable set,
// and collects everything it prints.
ChildRun run_child(const std::vector<std::string>& flags, const std::string& test) {
  ChildRun run;
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies that dup2 makes on
  // 1 and 2 lose the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.output = last_os_error("pipe2");
    return run;
  }
  std::vector<std::string> args{"unshare"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("--");
  args.push_back(fs::read_symlink("/proc/self/exe").string());
  args.push_back("--gtest_filter=" + test);
  args.push_back("--gtest_color=no");
  std::vector<char*> argv;
  // These pointers borrow the strings' buffers, so `args` must stay alive and unchanged until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An inherited value is dropped first, since with two entries of one name getenv could find the
  // old one.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kChildEnv, std::strlen(kChildEnv)) != 0) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildEnv) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "unshare", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    // posix_spawnp returns its error number, so the text is made from that and not from errno.
    run.output = os_error_text("posix_spawnp unshare", spawned);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  char buf[4096];
  // End of file comes once every write end is closed, which is why the parent gave up its own
  // after the spawn.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      run.output += "\n<the child ran past its limit and was killed>";
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Each way out of the loop comes here, so the child is reaped and `status` filled even after a
  // kill.
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  // GoogleTest's first line of a run: the namespace was made and the program started in it.
  run.started = run.output.find("[==========]") != std::string::npos;
  return run;
}

}  // namespace

bool in_private_mounts() {
  const char* v = std::getenv(kChildEnv);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::optional<std::string> rerun_in_private_mounts() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  // As root the mount namespace alone; else, or where root may not make one (a container), a user
  // namespace in which this user is root, where the system allows it.
  std::vector<std::vector<std::string>> ways;
  if (::geteuid() == 0) ways.push_back({"--mount"});
  ways.push_back({"--user", "--map-root-user", "--mount"});
  std::string why;
  for (const auto& flags : ways) {
    ChildRun run = run_child(flags, test);
    // Without GoogleTest's banner the test body has not run, so trying the next way cannot run it
    // twice. Each reason is kept for the final message.
    if (!run.started) {
      why += (why.empty() ? "" : "; ") + run.output;
      continue;
    }
    const bool passed = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
    // A skipped test also exits with 0, so only the printed text tells it from a pass.
    if (passed && run.output.find("[  SKIPPED ]") != std::string::npos)
      return "skipped in its own mount namespace:\n" + run.output;
    if (!passed) ADD_FAILURE() << "in its own mount namespace:\n" << run.output;
    // Covers a pass and a failure already reported above; in both the caller just returns.
    return std::nullopt;
  }
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return "needs a mount namespace of its own, which cannot be made here: " + why;
}

SmallDisk::SmallDisk(fs::path folder, uint64_t bytes) : folder_(std::move(folder)) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) {
    error_ = os_error_text("mkdir " + folder_.string(), ec.value());
    return;
  }
  // For 1 << 20 bytes this gives "size=1048576,mode=0700".
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    error_ = last_os_error("mount tmpfs on " + folder_.string());
}

SmallDisk::~SmallDisk() {
  // An empty `error_` means the mount was made here. MNT_DETACH takes it off the folder even while
  // files on it are open.
  if (error_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
}

uint64_t SmallDisk::free_bytes() const {
  struct statvfs s {};
  if (::statvfs(folder_.c_str(), &s) != 0) return 0;
  // `f_bavail` counts units of `f_frsize`: 256 free blocks of 4096 bytes give 1048576. The cast
  // widens before multiplying.
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

}  // namespace zeva::test
