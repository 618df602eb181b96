// The real program as a child process, in a home folder of the test's own: a start without a display
// maps none of the desktop libraries, and SIGTERM ends it cleanly; a start over stored files that are
// no files at all (sparse 64 GiB, FIFOs, folders) sets them aside and runs.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/gtk_module_loader.hpp"
#include "platform/process.hpp"
#include "support/bad_stored_files.hpp"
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

// Everything the child writes until it closes the stream (watchdog: 60 s of silence).
std::string read_to_end(int fd) {
  std::string seen;
  char buf[4096];
  for (int waited = 0; waited <= 60;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      ++waited;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

// The program's environment in a home folder of the test's own.
std::vector<std::pair<std::string, std::string>> environment_in(const test::TempDir& home) {
  fs::create_directories(home / "runtime");
  ::chmod((home / "runtime").c_str(), 0700);
  return {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_RUNTIME_DIR", (home / "runtime").string()},
          {"TMPDIR", home.path().string()}};
}

// The real program with `args` in a home folder of the test's own, its standard output to the test.
Result<platform::Child> start_program(const test::TempDir& home, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.program = ZEVA_PROGRAM;
  cmd.args = std::move(args);
  cmd.out = platform::Stdio::Pipe;
  cmd.env = environment_in(home);
  return platform::spawn(cmd);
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
    test::ScopedEnv display("DISPLAY", c.display);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    auto child = start_program(home, c.args);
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

// Each of the program's stored files in turn a sparse file of 64 GiB (no room on disk), a FIFO and a
// folder; the desktop integration's record as well. Every start sets them aside with a warning and
// runs, and its end writes the window state again.
TEST(Program, StartsOverStoredFilesThatAreNoFilesAndSavesTheWindowStateAgain) {
  // A program that waited on a FIFO would be silent until the watchdog let it go: read_until gives up
  // after 60 s of silence, before that.
  const auto kinds = test::bad_stored_files(1, /*json=*/false, std::chrono::seconds(90));
  auto kind = [&](const std::string& what) {
    return *std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.what == what; });
  };
  const char* const files[] = {"settings.json", "monitor.json", ".window-state.json", ".desktop-integration"};
  const std::vector<std::string> layouts[] = {{"sparse 64 GiB", "folder", "FIFO", "sparse 64 GiB"},
                                              {"FIFO", "sparse 64 GiB", "folder", "FIFO"},
                                              {"folder", "FIFO", "sparse 64 GiB", "folder"}};
  for (const auto& layout : layouts) {
    test::TempDir home;
    const fs::path data = home / "data" / "viv.odevaza.dorarev";
    fs::create_directories(data);
    std::vector<std::shared_ptr<test::FifoWatchdog>> watchdogs;
    std::string what;
    for (size_t i = 0; i < layout.size(); ++i) {
      watchdogs.push_back(kind(layout[i]).make(data / files[i]));
      what += std::string(files[i]) + ": " + layout[i] + "; ";
    }
    SCOPED_TRACE(what);
    auto child = start_program(home, {"--headless"});
    ASSERT_TRUE(child) << child.error();
    UniqueFd out = child->take_stdout();
    std::string seen;
    ASSERT_TRUE(read_until(out.get(), "Application started", seen)) << seen;
    for (const char* file : files) {
      EXPECT_NE(seen.find(std::string(file) + " is damaged"), std::string::npos) << file << "\n" << seen;
      EXPECT_EQ(test::names_starting(data, std::string(file) + ".damaged-").size(), 1u) << file;
    }
    ASSERT_TRUE(child->send_signal(SIGTERM));
    auto end = child->wait();
    ASSERT_TRUE(end) << end.error();
    EXPECT_TRUE(end->success()) << end->text();
    for (const auto& w : watchdogs) EXPECT_FALSE(w && w->fired()) << "a reader waited on a FIFO";
    EXPECT_TRUE(fs::is_regular_file(data / ".desktop-integration"));
    EXPECT_NE(test::read_file(data / ".window-state.json").find("\"main\""), std::string::npos)
        << "the window state was not saved again";
  }
}

// The desktop module is opened under a name of the program's own. In a pid namespace that sees another
// namespace's /proc, the program's process number there names another process: the outer namespace
// mounts its own /proc, where its first process (the inner unshare) is 1; the program, the first
// process of the inner namespace, is 1 as well. The module still loads, and what stops this start is
// the display that cannot be opened.
TEST(Program, TheDesktopModuleLoadsInAPidNamespaceThatSeesAnotherNamespacesProc) {
  if (!app::has_gtk_module()) GTEST_SKIP() << "this build has no GTK runtime";
  if (::geteuid() != 0) GTEST_SKIP() << "making pid namespaces needs root";
  auto unshare = platform::find_on_path("unshare");
  if (!unshare) GTEST_SKIP() << "unshare is not installed";
  test::TempDir home;
  platform::Command cmd;
  cmd.program = *unshare;
  cmd.args = {"--pid", "--fork", "--kill-child", "--mount-proc", "--", unshare->string(),
              "--pid", "--fork", "--kill-child", "--", ZEVA_PROGRAM};
  cmd.err = platform::Stdio::Pipe;
  cmd.env = environment_in(home);
  cmd.env.push_back({"DISPLAY", ":4093"});  // no X server answers there
  cmd.env.push_back({"GDK_BACKEND", "x11"});
  auto child = platform::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  UniqueFd err = child->take_stderr();
  const std::string seen = read_to_end(err.get());
  auto end = child->wait();
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->code().value_or(-1), 101) << end->text();
  EXPECT_EQ(seen.find("could not be loaded"), std::string::npos) << seen;
  EXPECT_NE(seen.find("cannot open the display (DISPLAY=:4093"), std::string::npos) << seen;
}

}  // namespace
}  // namespace zeva
