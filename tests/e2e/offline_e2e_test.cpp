// The real program on a virtual display with nothing listening at its frontend's address (a closed
// port on 127.0.0.1): the main window shows the offline page, and goes back to the page once a server
// starts listening there.
#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zeva::e2e;

// Takes screenshots of the display (bounded) until one holds more than a blank window's colours.
bool screenshot_with_content(const std::string& display, const fs::path& shot, const fs::path& scratch,
                             std::chrono::seconds within) {
  auto import = find_in_path("import");
  auto identify = find_in_path("identify");
  if (!import || !identify) return false;
  auto run = [&](std::vector<std::string> argv, int out_fd) {
    Child c(argv, {"PATH=/usr/bin:/bin", "HOME=" + scratch.string()}, out_fd);
    for (int i = 0; i < 1000 && c.running(); ++i) std::this_thread::sleep_for(5ms);
  };
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    run({import->string(), "-display", display, "-window", "root", shot.string()}, -1);
    fs::path count = scratch / "colours.txt";
    int fd = ::open(count.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    run({identify->string(), "-format", "%k", shot.string()}, fd);
    ::close(fd);
    if (std::strtoul(zeva::test::read_file(count).c_str(), nullptr, 10) >= 16) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST(OfflinePage, AClosedPortShowsTheOfflinePageAndTheAppComesBackWhenTheServiceListens) {
  const fs::path program = ZEVA_E2E_PROGRAM;
  const uint16_t port = ZEVA_E2E_PORT;
  auto xvfb = find_in_path("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs xvfb)";
  if (!executable(program)) GTEST_SKIP() << "the end-to-end program was not built: " << program;
  if (!find_in_path("import") || !find_in_path("identify"))
    GTEST_SKIP() << "imagemagick's import and identify are needed for the screenshot (scripts/setup installs them)";

  VirtualDisplay display(*xvfb);
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  zeva::test::TempDir home;
  fs::path log = home / "program.out";
  std::vector<std::string> env = program_environment(home.path(), display.name());
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Child app({program.string()}, env, out);
  ::close(out);
  ASSERT_GT(app.pid(), 0);

  const std::string origin = "http://127.0.0.1:" + std::to_string(port) + "/";
  // A refused connection: "cannot connect" in the log's numbering.
  const std::string failure = "[sem_conexao] falha #1 ao abrir " + origin + " (erro_web=12, http=0)";
  bool offline = zeva::test::wait_until([&] { return zeva::test::read_file(log).find(failure) != std::string::npos; },
                                        std::chrono::seconds(60));
  ASSERT_TRUE(offline) << "no offline page; program output:\n" << zeva::test::read_file(log);
  // A newcomer sees why: the failed load is logged with the engine's reason.
  EXPECT_NE(zeva::test::read_file(log).find("page of `main` did not load " + origin + ": "), std::string::npos)
      << zeva::test::read_file(log);

  // The window shows the offline page (at the latest when the first reveal's deadline passes).
  fs::path artifacts = fs::path(ZEVA_E2E_ARTIFACTS);
  fs::create_directories(artifacts);
  EXPECT_TRUE(screenshot_with_content(display.name(), artifacts / "desktop-offline-page.png", home.path(),
                                      std::chrono::seconds(40)))
      << "the window never showed the offline page: see " << ZEVA_E2E_ARTIFACTS;

  // The service starts listening: the page's next probe gets an answer and the window goes back.
  PageServer server(port);
  ASSERT_TRUE(server.ok()) << "cannot listen on 127.0.0.1:" << port;
  server.page("/", R"(<!doctype html><title>ZEVA</title><p>de volta</p><script>
    fetch('/report', { method: 'POST', body: JSON.stringify({ back: true, api: !!(window.__ZEVA__ && window.__ZEVA__.invoke) }) });
  </script>)");
  auto posted = server.wait_post("/report", 90s);
  std::string output = zeva::test::read_file(log);
  ASSERT_TRUE(posted) << "the window never came back; program output:\n" << output;
  EXPECT_EQ(*posted, R"({"back":true,"api":true})");
  EXPECT_TRUE(zeva::test::wait_until([&] { return zeva::test::read_file(log).find("[sem_conexao] o app voltou") != std::string::npos; }))
      << zeva::test::read_file(log);
  EXPECT_TRUE(app.running());
  app.stop(10s);
}

}  // namespace
