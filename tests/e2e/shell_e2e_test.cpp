// The real program on a virtual display, driven the way a user drives it: the first reveal shows the
// frameless main window; the real pointer (XTest) drags it by the page's bar; the page minimizes and
// restores it through the window commands; a second start of the program hands its deep link to the
// first, which comes forward, and ends with code 0.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "core/json.hpp"
#include "e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zeva::e2e;
using zeva::Json;

class Pointer {
 public:
  explicit Pointer(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Pointer() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void move(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XFlush(d_);
  }
  void button(bool down) {
    XTestFakeButtonEvent(d_, 1, down ? True : False, CurrentTime);
    XFlush(d_);
  }

 private:
  Display* d_;
};

Json parse(const std::optional<std::string>& s) { return s ? Json::parse(*s, nullptr, false) : Json(); }

TEST(ShellEndToEnd, RevealDragMinimizeRestoreAndASecondStart) {
  const fs::path program = ZEVA_E2E_PROGRAM;
  auto xvfb = find_in_path("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs xvfb)";
  if (!executable(program)) GTEST_SKIP() << "the end-to-end program was not built: " << program;
  VirtualDisplay display(*xvfb);
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  PageServer server(ZEVA_E2E_PORT);
  ASSERT_TRUE(server.ok());
  server.page("/", zeva::test::read_file(zeva::test::source_dir() / "tests/e2e/shell_page.html"));

  zeva::test::TempDir home;
  std::vector<std::string> env = program_environment(home.path(), display.name());
  env.push_back("ZEVA_WEBVIEW_CONSOLE=1");  // the page's console in the program's output, shown when a step fails
  fs::path log = home / "first.out";
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Child first({program.string()}, env, out);
  ::close(out);

  Json ready = parse(server.wait_post("/ready", 60s));
  ASSERT_TRUE(ready.is_object()) << server.wait_post("/step", 1s).value_or("no step") << "\n" << zeva::test::read_file(log);
  ASSERT_EQ(ready.value("api", false), true);
  EXPECT_EQ(ready["decorated"], false) << "the main window is frameless";
  const int x0 = ready["position"].value("x", 0), y0 = ready["position"].value("y", 0);

  // Press on the page's bar, wait for the page to start the drag, move, release.
  Pointer pointer(display.name());
  ASSERT_TRUE(pointer.ok());
  pointer.move(x0 + 200, y0 + 40);
  std::this_thread::sleep_for(100ms);
  pointer.button(true);
  Json started = parse(server.wait_post("/drag-started", 20s));
  ASSERT_TRUE(started.is_object()) << zeva::test::read_file(log);
  EXPECT_TRUE(started.contains("ok")) << started.dump();
  for (int i = 1; i <= 20; ++i) {
    pointer.move(x0 + 200 + i * 8, y0 + 40 + i * 5);
    std::this_thread::sleep_for(20ms);
  }
  pointer.button(false);
  Json dragged = parse(server.wait_post("/dragged", 20s));
  ASSERT_TRUE(dragged.is_object());
  ASSERT_TRUE(dragged["to"].is_object()) << "the window did not move: " << dragged.dump();
  // Without a window manager the drag is GDK's own move; the page reads the position when the button
  // comes up, which may be before every motion has been applied: the window has moved with the pointer.
  EXPECT_GT(dragged["to"].value("x", 0), x0) << dragged.dump();
  EXPECT_GT(dragged["to"].value("y", 0), y0) << dragged.dump();

  Json steps = parse(server.wait_post("/minimize", 20s));
  ASSERT_TRUE(steps.is_object());
  SCOPED_TRACE(steps.dump(2));
  EXPECT_EQ(steps["isMinimized"]["ok"], true);
  EXPECT_EQ(steps["afterRestore"]["ok"], false);
  EXPECT_EQ(steps["visible"]["ok"], true);
  EXPECT_EQ(steps["titleNow"]["ok"], "ZEVA janela");
  for (const char* k : {"minimize", "unminimize", "maximize", "restore", "title"}) EXPECT_TRUE(steps[k].contains("ok")) << k;

  Json hidden = parse(server.wait_post("/hidden", 20s));
  ASSERT_EQ(hidden["visible"], false);

  // The second start: its deep link reaches the first, which comes forward; it ends with 0.
  Child second({program.string(), "rizized://abrir?pedido=42"}, env);
  std::optional<int> status;
  for (int i = 0; i < 2000 && !status; ++i) {
    int st = 0;
    if (::waitpid(second.pid(), &st, WNOHANG) == second.pid()) status = st;
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  Json link = parse(server.wait_post("/deeplink", 20s));
  ASSERT_TRUE(link.is_object());
  EXPECT_EQ(link["payload"], Json::array({"rizized://abrir?pedido=42"}));
  EXPECT_EQ(link["visible"], true);

  // The screenshot of the restored, moved window: a test artifact.
  fs::path artifacts = fs::path(ZEVA_E2E_ARTIFACTS);
  fs::create_directories(artifacts);
  fs::path shot = artifacts / "shell-window-after-drag.png";
  if (auto import = find_in_path("import")) {
    std::this_thread::sleep_for(300ms);
    Child c({import->string(), "-display", display.name(), "-window", "root", shot.string()}, {"PATH=/usr/bin:/bin"});
    for (int i = 0; i < 1000 && c.running(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fs::exists(shot));
  }
  EXPECT_TRUE(first.running()) << zeva::test::read_file(log);
}

}  // namespace
