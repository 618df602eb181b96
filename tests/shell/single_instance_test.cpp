// One instance per user: a second start hands over its command line, in this process and from another
// one; a process of another user can neither take the name first nor receive a command line.
#include "shell/modules/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/fd.hpp"
#include "support/hostile_json.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace zeva::shell {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;
constexpr const char* kHelperEnv = "ZEVA_SINGLE_INSTANCE_HELPER";

// Each test has its own private runtime folder.
class SingleInstanceTest : public ::testing::Test {
 protected:
  test::TempDir runtime_;
  test::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  const std::string key_ = (runtime_ / "local").string();
};

// A second start hands its command line to the first: also where the runtime folder is so deep that
// the socket's path is longer than a socket address holds (a long home folder without
// $XDG_RUNTIME_DIR).
TEST_F(SingleInstanceTest, ASecondStartHandsItsCommandLineToTheFirst) {
  fs::path deep = runtime_ / "fundo";
  while (deep.native().size() < sizeof(sockaddr_un::sun_path)) deep /= "uma-pasta-de-nome-bem-comprido";
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);
  for (const fs::path& folder : {runtime_.path(), deep}) {
    SCOPED_TRACE(folder.string());
    test::ScopedEnv env("XDG_RUNTIME_DIR", folder.string());
    auto sockets = [&] {
      size_t n = 0;
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".sock") ++n;
      return n;
    };
    auto first = SingleInstance::acquire(key_, {"zeva"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    EXPECT_EQ(sockets(), 1u);
    std::promise<std::vector<std::string>> got;
    (*first)->on_second([&](std::vector<std::string> args, std::string) { got.set_value(args); });
    auto second = SingleInstance::acquire(key_, {"zeva", "rizized://abrir"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), (std::vector<std::string>{"zeva", "rizized://abrir"}));
    // Another folder is another instance.
    auto other = SingleInstance::acquire((runtime_ / "outro").string(), {"zeva"});
    ASSERT_TRUE(other);
    EXPECT_TRUE(*other);
    // Once the first ends, its socket file is gone and the next start is the first again.
    first->reset();
    other->reset();
    EXPECT_EQ(sockets(), 0u);
    auto again = SingleInstance::acquire(key_, {"zeva"});
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
  }
}

// The first instance in a process of its own: this test binary again, running only the helper below.
TEST(SingleInstanceHelper, PlaysTheFirstInstance) {
  const char* key = std::getenv(kHelperEnv);
  if (!key) GTEST_SKIP() << "runs only as the other process of a single-instance test";
  auto first = SingleInstance::acquire(key, {"zeva"});
  if (!first || !*first) std::_Exit(3);
  std::promise<std::vector<std::string>> got;
  (*first)->on_second([&](std::vector<std::string> args, std::string) { got.set_value(args); });
  (void)!::write(1, "ready\n", 6);
  auto f = got.get_future();
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::_Exit(4);
  std::string line = json_dump(Json(f.get())) + "\n";
  (void)!::write(1, line.data(), line.size());
  std::_Exit(0);
}

TEST_F(SingleInstanceTest, ASecondStartInAnotherProcessReachesTheFirst) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SingleInstanceHelper.PlaysTheFirstInstance";
  char* argv[] = {self.data(), filter.data(), nullptr};
  test::ScopedEnv helper(kHelperEnv, key_);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  auto read_line = [&]() -> std::string {
    std::string line;
    char c;
    while (line.size() < 4096) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(out[0], &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  };
  // gtest prints its own lines first; the helper's come after them.
  std::string line;
  while ((line = read_line()) != "ready" && !line.empty()) {}
  ASSERT_EQ(line, "ready");
  auto second = SingleInstance::acquire(key_, {"zeva", "rizized://entrar?token=x"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second) << "the second start did not see the first process";
  std::string args;
  while (!(line = read_line()).empty() && line.front() != '[') {}
  EXPECT_EQ(line, R"(["zeva","rizized://entrar?token=x"])");
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// A process of another user that listens where a first instance would, and reports (on `report`) how
// many bytes reached it. Only async-signal-safe calls after fork.
struct Squatter {
  pid_t pid = -1;
  int report = -1;
  int control = -1;  // closed by the test once it has done what it tests

  // abstract: bind a name in the abstract namespace (no folder to protect it); else a socket file at
  // `path`, bound as root and listened on as the other user, with the lock beside it held.
  static Squatter start(const sockaddr_un& addr, socklen_t len, const char* lock_path) {
    int p[2], q[2];
    if (::pipe2(p, O_CLOEXEC) != 0 || ::pipe2(q, O_CLOEXEC) != 0) return {};
    Squatter s;
    s.pid = ::fork();
    if (s.pid == 0) {
      ::close(p[0]);
      ::close(q[1]);
      int lock = lock_path ? ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
      if (lock_path && (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0)) ::_exit(2);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (lock_path && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) ::_exit(2);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      if (!lock_path && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) ::_exit(2);
      if (::listen(fd, 8) != 0) ::_exit(2);
      (void)!::write(p[1], "L", 1);
      long total = 0;
      bool ending = false;
      for (;;) {
        pollfd w[2] = {{fd, POLLIN, 0}, {q[0], POLLIN, 0}};
        // Once told to end, it still takes what is already waiting.
        if (::poll(w, ending ? 1 : 2, ending ? 0 : 20000) <= 0) break;
        if (w[0].revents & POLLIN) {
          int c = ::accept(fd, nullptr, nullptr);
          if (c < 0) break;
          char buf[4096];
          ssize_t n;
          while ((n = ::read(c, buf, sizeof buf)) > 0) total += n;
          ::close(c);
        } else {
          ending = true;
        }
      }
      char digit = total > 0 ? 'Y' : 'N';
      (void)!::write(p[1], &digit, 1);
      ::_exit(0);
    }
    ::close(p[1]);
    ::close(q[0]);
    s.report = p[0];
    s.control = q[1];
    char c = 0;
    if (::read(s.report, &c, 1) != 1 || c != 'L') s.pid = -1;
    return s;
  }
  // True when something reached it.
  bool received() {
    ::close(control);
    char c = 0;
    bool got = ::read(report, &c, 1) == 1 && c == 'Y';
    ::close(report);
    int st;
    ::waitpid(pid, &st, 0);
    return got;
  }
};

TEST_F(SingleInstanceTest, AnotherUserCannotTakeTheNameFirstNorReceiveACommandLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a process of another user (uid 65534)";
  // The other user binds the name of a listener that no folder protects (the abstract namespace).
  {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "zeva-instance-" + sha256_hex(key_).substr(0, 32);
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    Squatter s = Squatter::start(a, socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size()), nullptr);
    ASSERT_GT(s.pid, 0);
    auto me = SingleInstance::acquire(key_, {"zeva", "rizized://entrar?token=segredo"});
    ASSERT_TRUE(me) << me.error();
    EXPECT_TRUE(*me) << "the program ended and left its start to another user's process";
    EXPECT_FALSE(s.received()) << "the command line went to another user's process";
  }
  // In the private folder the other user can create nothing: made there by root, the socket listens as
  // that user, and the lock beside it is held. Nothing is sent, and the start is refused.
  {
    auto dir = SingleInstance::private_runtime_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_NE(::access(dir->c_str(), W_OK), -1);
    const std::string other_key = key_ + "-2";
    std::string base = (*dir / ("zeva-instance-" + sha256_hex(other_key).substr(0, 32))).string();
    std::string sock = base + ".sock", lock = base + ".lock";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock.data(), sock.size());
    Squatter s = Squatter::start(a, sizeof a, lock.c_str());
    ASSERT_GT(s.pid, 0);
    auto me = SingleInstance::acquire(other_key, {"zeva", "rizized://entrar?token=segredo"});
    ASSERT_FALSE(me);
    EXPECT_NE(me.error().find("another user"), std::string::npos) << me.error();
    EXPECT_FALSE(s.received()) << "the command line went to another user's process";
  }
}

// Without a usable $XDG_RUNTIME_DIR the runtime folder is in the user's cache folder: a name under the
// shared temporary folder, which another user may have made first, stops nothing. $XDG_CACHE_HOME
// serves only when that folder is the user's own and nobody else may write to it; a shared sticky
// folder, where another user made "zeva-runtime" first, or another user's folder, gives way to the
// cache folder in the home folder.
TEST_F(SingleInstanceTest, WithoutAUsableRuntimeFolderTheUsersCacheFolderServes) {
  const bool root = ::geteuid() == 0;
  enum class Runtime { Unset, Relative, OpenToOthers, OtherUsers };
  enum class Cache { Unset, Own, SharedSticky, OtherUsers };
  struct Case {
    const char* what;
    Runtime runtime;
    Cache cache;
  };
  const Case cases[] = {
      {"unset", Runtime::Unset, Cache::Own},
      {"unset, no XDG_CACHE_HOME", Runtime::Unset, Cache::Unset},
      {"relative", Runtime::Relative, Cache::Own},
      {"writable by others", Runtime::OpenToOthers, Cache::Own},
      {"another user's", Runtime::OtherUsers, Cache::Unset},
      {"unset, XDG_CACHE_HOME a shared sticky folder", Runtime::Unset, Cache::SharedSticky},
      {"unset, XDG_CACHE_HOME another user's folder", Runtime::Unset, Cache::OtherUsers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.runtime == Runtime::OtherUsers || c.cache == Cache::OtherUsers) && !root) continue;
    test::TempDir dir;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "runtime");
    std::optional<std::string> runtime;
    if (c.runtime == Runtime::Relative) runtime = "runtime";
    if (c.runtime == Runtime::OpenToOthers) ::chmod((dir / "runtime").c_str(), 0777);
    if (c.runtime == Runtime::OtherUsers) {
      ASSERT_EQ(::chown((dir / "runtime").c_str(), kNobody, kNobody), 0);
    }
    if (c.runtime == Runtime::OpenToOthers || c.runtime == Runtime::OtherUsers) runtime = (dir / "runtime").string();
    // What the shared temporary folder held for us was made first by another user (or, without root to
    // play one, is open to everybody).
    const fs::path squatted = dir / "tmp" / ("zeva-runtime-" + std::to_string(::geteuid()));
    ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
    if (root) {
      ASSERT_EQ(::chown(squatted.c_str(), kNobody, kNobody), 0);
    } else {
      ::chmod(squatted.c_str(), 0777);
    }
    // A cache folder that others share or own, where another user made "zeva-runtime" first.
    const fs::path cache = dir / "cache";
    fs::create_directories(cache);
    if (c.cache == Cache::SharedSticky || c.cache == Cache::OtherUsers) {
      ASSERT_EQ(::mkdir((cache / "zeva-runtime").c_str(), 0700), 0);
      if (root) {
        ASSERT_EQ(::chown((cache / "zeva-runtime").c_str(), kNobody, kNobody), 0);
      } else {
        ::chmod((cache / "zeva-runtime").c_str(), 0777);
      }
      ::chmod(cache.c_str(), c.cache == Cache::SharedSticky ? 01777 : 0755);
      if (c.cache == Cache::OtherUsers) {
        ASSERT_EQ(::chown(cache.c_str(), kNobody, kNobody), 0);
      }
    }
    test::ScopedEnv env_runtime("XDG_RUNTIME_DIR", runtime);
    test::ScopedEnv env_tmp("TMPDIR", (dir / "tmp").string());
    test::ScopedEnv env_home("HOME", (dir / "home").string());
    test::ScopedEnv env_cache("XDG_CACHE_HOME",
                              c.cache == Cache::Unset ? std::nullopt : std::optional<std::string>(cache.string()));
    const fs::path expected = (c.cache == Cache::Own ? cache : dir / "home" / ".cache") / "zeva-runtime";

    auto me = SingleInstance::acquire(key_, {"zeva"});
    ASSERT_TRUE(me) << me.error();
    EXPECT_TRUE(*me);
    auto folder = SingleInstance::private_runtime_dir();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, expected);
    struct stat st {};
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    me->reset();
  }
}

TEST_F(SingleInstanceTest, ARuntimeFolderThatIsNotPrivateIsRefused) {
  test::TempDir dir;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  test::ScopedEnv cache("XDG_CACHE_HOME", dir.path().string());
  ASSERT_EQ(::mkdir((dir / "zeva-runtime").c_str(), 0777), 0);
  ::chmod((dir / "zeva-runtime").c_str(), 0777);
  auto open = SingleInstance::private_runtime_dir();
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().find("may be written by other users"), std::string::npos) << open.error();
  if (::geteuid() != 0) return;
  ::chmod((dir / "zeva-runtime").c_str(), 0700);
  ASSERT_EQ(::chown((dir / "zeva-runtime").c_str(), kNobody, kNobody), 0);
  auto theirs = SingleInstance::private_runtime_dir();
  ASSERT_FALSE(theirs);
  EXPECT_NE(theirs.error().find("belongs to another user"), std::string::npos) << theirs.error();
}

// Senders of this user that write slowly, or not at all, hold back no second start.
TEST_F(SingleInstanceTest, SlowSendersHoldBackNoSecondStart) {
  struct Case {
    const char* what;
    int senders;
    bool trickle;  // a byte every few milliseconds, else nothing at all
  };
  const Case cases[] = {{"one sender trickling bytes", 1, true}, {"more silent senders than are heard at once", 40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = SingleInstance::acquire(key_, {"zeva"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    std::promise<std::vector<std::string>> got;
    (*first)->on_second([&](std::vector<std::string> args, std::string) {
      if (args.size() == 2) got.set_value(args);
    });
    auto dir = SingleInstance::private_runtime_dir();
    ASSERT_TRUE(dir);
    const std::string sock = (*dir / ("zeva-instance-" + sha256_hex(key_).substr(0, 32) + ".sock")).string();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock.data(), sock.size());
    std::vector<int> slow;
    for (int i = 0; i < c.senders; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
      ASSERT_EQ(::send(fd, "{\"args\":", 8, MSG_NOSIGNAL), 8);
      slow.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickler([&] {
      while (c.trickle && !done && ::send(slow[0], " ", 1, MSG_NOSIGNAL) == 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    auto second = SingleInstance::acquire(key_, {"zeva", "rizized://abrir"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
    auto f = got.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the second start was held back";
    done = true;
    trickler.join();
    for (int fd : slow) ::close(fd);
    first->reset();
  }
}

TEST(SecondStartMessage, HostileTextIsAnErrorAndOtherTypesAreLeftOut) {
  for (const char* document : {R"({"args":[@],"cwd":"/tmp"})", R"({"args":["zeva"],"cwd":@})", "@"}) {
    for (const auto& c : test::hostile_json(document)) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(read_second_start(c.text));
    }
  }
  auto m = read_second_start(R"({"args":["zeva",1e-400,["x"],"rizized://abrir"],"cwd":7})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->args, (std::vector<std::string>{"zeva", "rizized://abrir"}));
  EXPECT_EQ(m->cwd, "");
  EXPECT_FALSE(read_second_start("[]"));
}

TEST_F(SingleInstanceTest, AMessageThatIsNotJsonLeavesTheListenerServing) {
  auto first = SingleInstance::acquire(key_, {"zeva"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  std::promise<std::vector<std::string>> got;
  (*first)->on_second([&](std::vector<std::string> args, std::string) { got.set_value(args); });
  auto dir = SingleInstance::private_runtime_dir();
  ASSERT_TRUE(dir);
  const std::string sock = (*dir / ("zeva-instance-" + sha256_hex(key_).substr(0, 32) + ".sock")).string();
  for (std::string_view hostile : {R"({"args":[1e400]})", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock.data(), sock.size());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_TRUE(write_all(fd.get(), hostile));
  }
  auto second = SingleInstance::acquire(key_, {"zeva", "rizized://abrir"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"zeva", "rizized://abrir"}));
}

}  // namespace
}  // namespace zeva::shell
