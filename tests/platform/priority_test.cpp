// Priority classes on the real system: a child with several threads is lowered on every thread and
// restored; without the privilege to raise a priority (CAP_SYS_NICE, as an ordinary user runs) the
// restore is refused with the system's error, which callers treat as best effort.
#include "platform/priority.hpp"

#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.hpp"

extern char** environ;

namespace zeva::platform {
namespace {

std::vector<uint32_t> tarefas(pid_t pid) {
  std::vector<uint32_t> out;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(static_cast<uint32_t>(std::stoul(e->d_name)));
    ::closedir(d);
  }
  return out;
}

int nice_proprio() {
  errno = 0;
  const int v = ::getpriority(PRIO_PROCESS, 0);
  return v == -1 && errno != 0 ? 0 : v;
}

bool pode_elevar() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2] = {};
  if (::syscall(SYS_capget, &h, d) != 0) return false;
  return (d[0].effective & (1u << CAP_SYS_NICE)) != 0;
}

// A child process with four threads, killed and reaped at the end.
class FilhoComThreads {
 public:
  FilhoComThreads() {
    const char* argv[] = {"python3", "-c",
                          "import threading, time\n"
                          "for _ in range(3): threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
                          "time.sleep(60)\n",
                          nullptr};
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~FilhoComThreads() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(Prioridade, LowersEveryThreadOfAChildAndRestoresItWithThePrivilege) {
  FilhoComThreads filho;
  ASSERT_GT(filho.pid(), 0);
  ASSERT_TRUE(test::wait_until([&] { return tarefas(filho.pid()).size() == 4; }));
  const int base = nice_proprio();
  auto p = system_process_priority();

  ASSERT_TRUE(p->set(static_cast<uint32_t>(filho.pid()), PriorityClass::BelowNormal));
  for (uint32_t tid : tarefas(filho.pid())) EXPECT_EQ(thread_nice(tid).value(), std::min(base + 10, 19)) << tid;

  auto r = p->set(static_cast<uint32_t>(filho.pid()), PriorityClass::Normal);
  if (pode_elevar()) {
    ASSERT_TRUE(r) << r.error();
    for (uint32_t tid : tarefas(filho.pid())) EXPECT_EQ(thread_nice(tid).value(), base) << tid;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "setpriority: Permission denied (os error 13)");
  }
}

// Runs in a child of the test: drops CAP_SYS_NICE and any nice allowance, as an ordinary user runs,
// then lowers itself and tries to come back. The exit code says which step went otherwise.
int restaurar_sem_privilegio() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2] = {};
  if (::syscall(SYS_capget, &h, d) != 0) return 10;
  d[0].effective &= ~(1u << CAP_SYS_NICE);
  d[0].permitted &= ~(1u << CAP_SYS_NICE);
  d[0].inheritable &= ~(1u << CAP_SYS_NICE);
  if (::syscall(SYS_capset, &h, d) != 0) return 11;
  rlimit sem{0, 0};
  if (::setrlimit(RLIMIT_NICE, &sem) != 0) return 12;
  auto p = system_process_priority();
  const auto eu = static_cast<uint32_t>(::getpid());
  if (!p->set(eu, PriorityClass::BelowNormal)) return 13;
  auto r = p->set(eu, PriorityClass::Normal);
  if (r || r.error() != "setpriority: Permission denied (os error 13)") return 14;
  return 0;
}

TEST(Prioridade, WithoutThePrivilegeARestoreIsRefused) {
  EXPECT_EXIT(std::_Exit(restaurar_sem_privilegio()), ::testing::ExitedWithCode(0), "");
}

TEST(Prioridade, AProcessThatIsGoneIsAnError) {
  pid_t pid = ::fork();
  if (pid == 0) std::_Exit(0);
  ASSERT_GT(pid, 0);
  ::waitpid(pid, nullptr, 0);
  const int antes = nice_proprio();
  auto p = system_process_priority();
  for (uint32_t alvo : {static_cast<uint32_t>(pid), 0u}) {
    auto r = p->set(alvo, PriorityClass::BelowNormal);
    ASSERT_FALSE(r) << alvo;
    EXPECT_EQ(r.error(), "setpriority: No such process (os error 3)");
  }
  // Nothing of this process moved (0 never means "myself").
  EXPECT_EQ(nice_proprio(), antes);
}

}  // namespace
}  // namespace zeva::platform
