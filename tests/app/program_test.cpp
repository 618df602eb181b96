// The real program as a child process, in a home folder of the test's own: a start without a display
// maps none of the desktop libraries, and SIGTERM ends it cleanly.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace zeva {
namespace {

namespace fs = std::filesystem;

// Reads the child's output until `marker` shows (watchdog: 60 s, the program runs under the sanitizers).
bool read_until(int fd, const std::string& marker, std::string& seen) {
  char buf[4096];
  for (int waited = 0; seen.find(marker) == std::string::npos;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      if (++waited > 60) return false;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(Program, AStartWithoutADisplayMapsNoDesktopLibraryAndSigtermEndsIt) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> display;
  };
  const Case cases[] = {{"--headless with a display named", {"--headless"}, ":99"}, {"no display named", {}, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    fs::create_directories(home / "runtime");
    ::chmod((home / "runtime").c_str(), 0700);
    test::ScopedEnv display("DISPLAY", c.display);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    platform::Command cmd;
    cmd.program = ZEVA_PROGRAM;
    cmd.args = c.args;
    cmd.out = platform::Stdio::Pipe;
    cmd.env = {{"HOME", home.path().string()},
               {"XDG_DATA_HOME", (home / "data").string()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               {"XDG_CACHE_HOME", (home / "cache").string()},
               {"XDG_RUNTIME_DIR", (home / "runtime").string()},
               {"TMPDIR", home.path().string()}};
    auto child = platform::spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    UniqueFd out = child->take_stdout();
    std::string seen;
    ASSERT_TRUE(read_until(out.get(), "Application started", seen)) << seen;
    EXPECT_NE(seen.find("window runtime: headless"), std::string::npos) << seen;
    const std::string maps = test::read_file("/proc/" + std::to_string(child->pid()) + "/maps");
    EXPECT_EQ(maps.find("libgtk-3.so"), std::string::npos);
    EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);
    ASSERT_TRUE(child->send_signal(SIGTERM));
    EXPECT_TRUE(read_until(out.get(), "signal 15 received, ending", seen)) << seen;
    auto end = child->wait();
    ASSERT_TRUE(end) << end.error();
    EXPECT_TRUE(end->success()) << end->text();
  }
}

}  // namespace
}  // namespace zeva
