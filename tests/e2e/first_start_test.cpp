// What a newcomer sees at a first start of the real program: a display that cannot be opened is an
// error, a headless run says how to end it and ends cleanly on SIGHUP, and on a real display the
// window carries the program's class and icon and the desktop entry is written for the user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <regex>

#include "e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zeva::e2e;

// The program with an environment of the test's own; standard output and error both into one file.
class Program {
 public:
  Program(const zeva::test::TempDir& home, std::vector<std::string> args, std::vector<std::string> extra_env)
      : out_(home / "program.out") {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + home.path().string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_DATA_DIRS=" + (home / "system").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_RUNTIME_DIR=" + home.path().string(),
        "TMPDIR=" + home.path().string(),
        "NO_AT_BRIDGE=1",
        "DBUS_SESSION_BUS_ADDRESS=disabled:",
        "ASAN_OPTIONS=detect_leaks=0",
    };
    if (::geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), ZEVA_E2E_PROGRAM);
    std::vector<char*> a, e;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const { return zeva::test::read_file(out_); }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The wait status once it has ended (bounded).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    int st = 0;
    bool done = zeva::test::wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, timeout);
    if (!done) return std::nullopt;
    pid_ = -1;
    return st;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// A tool's standard output.
std::string tool_output(const std::string& tool, std::vector<std::string> args, const std::string& display) {
  zeva::test::TempDir d;
  fs::path out = d / "out";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  args.insert(args.begin(), tool);
  {
    Child c(args, {"PATH=/usr/bin:/bin", "DISPLAY=" + display}, fd);
    ::close(fd);
    zeva::test::wait_until([&] { return !c.running(); }, 20s);
  }
  return zeva::test::read_file(out);
}

class FirstStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!executable(ZEVA_E2E_PROGRAM)) GTEST_SKIP() << "the end-to-end program was not built";
  }
  zeva::test::TempDir home_;
};

TEST_F(FirstStart, ADisplayThatCannotBeOpenedIsAnErrorUnlessHeadlessIsAskedFor) {
  const std::string no_display = "DISPLAY=:4093";  // no X server answers there
  {
    Program p(home_, {}, {no_display, "GDK_BACKEND=x11"});
    auto st = p.wait(60s);
    ASSERT_TRUE(st) << "still running:\n" << p.output();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 101) << p.output();
    EXPECT_NE(p.output().find("cannot open the display (DISPLAY=:4093, WAYLAND_DISPLAY=unset)"), std::string::npos)
        << p.output();
    EXPECT_NE(p.output().find("start with --headless"), std::string::npos) << p.output();
  }
  {
    Program p(home_, {"--headless"}, {no_display});
    ASSERT_TRUE(zeva::test::wait_until([&] { return p.output().find("end it with Ctrl+C") != std::string::npos; }, 60s))
        << p.output();
    // Closing the terminal ends the program as SIGTERM does: cleanly, with exit code 0.
    p.signal(SIGHUP);
    auto st = p.wait(30s);
    ASSERT_TRUE(st) << "SIGHUP did not end it:\n" << p.output();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << p.output();
    EXPECT_NE(p.output().find("signal 1 received, ending"), std::string::npos) << p.output();
  }
}

TEST_F(FirstStart, TheRealWindowCarriesTheProgramsClassAndIconAndTheUserGetsTheDesktopEntry) {
  auto xvfb = find_in_path("Xvfb");
  auto xwininfo = find_in_path("xwininfo");
  auto xprop = find_in_path("xprop");
  if (!xvfb || !xwininfo || !xprop) GTEST_SKIP() << "Xvfb and x11-utils are needed (scripts/setup installs them)";
  VirtualDisplay display(*xvfb);
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  PageServer server(ZEVA_E2E_PORT);
  ASSERT_TRUE(server.ok());
  server.page("/", "<!doctype html><html><body><h1>CRM</h1></body></html>");

  // The tray's icon folders of two earlier runs in the temporary folder: one killed (nobody holds its
  // folder), one still running (it holds its folder).
  const fs::path dead = home_ / "zeva-tray-Dead01", live = home_ / "zeva-tray-Live01";
  fs::create_directories(dead);
  fs::create_directories(live);
  zeva::test::write_file(dead / "zeva-tray-0a1b2c3d.png", "png");
  const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  Program p(home_, {}, {"DISPLAY=" + display.name(), "GDK_BACKEND=x11"});
  // The main window is shown once the page has loaded: the "ZEVA CRM" window of the configured size
  // (GTK's small leader window and the tray's window carry the same title).
  const std::regex line(R"re((0x[0-9a-f]+) "ZEVA CRM": \("([^"]*)" "([^"]*)"\)\s+1280x800)re");
  std::smatch m;
  std::string tree;
  bool found = zeva::test::wait_until([&] {
    tree = tool_output(xwininfo->string(), {"-root", "-tree"}, display.name());
    return std::regex_search(tree, m, line);
  }, 90s);
  ASSERT_TRUE(found) << tree << "\nprogram output:\n" << p.output();
  EXPECT_EQ(m[2], "viv.odevaza.dorarev");
  EXPECT_EQ(m[3], "viv.odevaza.dorarev");
  const std::string id = m[1];
  // The icon as numbers: width and height first, the built-in 256-pixel image.
  const std::string icon = tool_output(xprop->string(), {"-id", id, "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"},
                                       display.name());
  EXPECT_EQ(icon.rfind("_NET_WM_ICON(CARDINAL) = 256, 256, ", 0), 0u) << icon.substr(0, 200);

  const fs::path entry = home_ / "data/applications/viv.odevaza.dorarev.desktop";
  ASSERT_TRUE(fs::exists(entry)) << p.output();
  EXPECT_NE(zeva::test::read_file(entry).find(std::string("\nExec=") + ZEVA_E2E_PROGRAM + " %u\n"), std::string::npos)
      << zeva::test::read_file(entry);
  EXPECT_TRUE(fs::exists(home_ / "data/icons/hicolor/256x256/apps/viv.odevaza.dorarev.png"));

  // The start swept the killed run's tray folder, kept the live one's and made its own.
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  ::close(held);
  size_t trays = 0;
  for (const auto& e : fs::directory_iterator(home_.path()))
    trays += e.path().filename().string().rfind("zeva-tray-", 0) == 0;
  EXPECT_EQ(trays, 2u);
}

}  // namespace
