// The real program on a virtual display with nothing listening at its frontend's address (a closed
// port on 127.0.0.1): the main window shows the offline page within seconds of the failed load (it is
// the first page shown: the window does not wait for the reveal's deadline), and goes back to the page
// once a server starts listening there.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <set>

#include "e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zeva::e2e;

// Whether the screen holds more than a blank window's colours (at least 16), read straight from the
// display: the check runs often and must leave the processors to the program under test.
class Screen {
 public:
  explicit Screen(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Screen() {
    if (d_) XCloseDisplay(d_);
  }
  bool open() const { return d_ != nullptr; }
  bool has_content() const {
    const Window root = DefaultRootWindow(d_);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, root, &a)) return false;
    XImage* img = XGetImage(d_, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) return false;
    // Every third pixel of every third row: text's edges still bring their shades.
    std::set<unsigned long> colours;
    for (int y = 0; y < a.height && colours.size() < 16; y += 3)
      for (int x = 0; x < a.width && colours.size() < 16; x += 3) colours.insert(XGetPixel(img, x, y));
    XDestroyImage(img);
    return colours.size() >= 16;
  }

 private:
  Display* d_;
};

// The screenshot kept with the test's artifacts.
void keep_screenshot(const std::string& display, const fs::path& shot, const fs::path& scratch) {
  auto import = find_in_path("import");
  if (!import) return;
  Child c({import->string(), "-display", display, "-window", "root", shot.string()},
          {"PATH=/usr/bin:/bin", "HOME=" + scratch.string()});
  for (int i = 0; i < 2000 && c.running(); ++i) std::this_thread::sleep_for(5ms);
}

TEST(OfflinePage, AClosedPortShowsTheOfflinePageAndTheAppComesBackWhenTheServiceListens) {
  const fs::path program = ZEVA_E2E_PROGRAM;
  const uint16_t port = ZEVA_E2E_PORT;
  auto xvfb = find_in_path("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs xvfb)";
  if (!executable(program)) GTEST_SKIP() << "the end-to-end program was not built: " << program;

  VirtualDisplay display(*xvfb);
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  zeva::test::TempDir home;
  fs::path log = home / "program.out";
  std::vector<std::string> env = program_environment(home.path(), display.name());
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto launched = std::chrono::steady_clock::now();
  Child app({program.string()}, env, out);
  ::close(out);
  ASSERT_GT(app.pid(), 0);

  const std::string origin = "http://127.0.0.1:" + std::to_string(port) + "/";
  // A refused connection: "cannot connect" in the log's numbering.
  const std::string failure = "[sem_conexao] falha #1 ao abrir " + origin + " (erro_web=12, http=0)";
  // The offline page is put in the window when the load fails, and the window shows it as soon as it
  // is drawn (it is the first page shown): about a second later on a machine with time to spare, and
  // the reveal's 18 s deadline, counted from the end of setup, plays no part. How long the engine's
  // processes take to start and draw is the machine's business: a machine starved by other work
  // (the stress runs) may take several seconds for the first drawing alone.
  using Clock = std::chrono::steady_clock;
  Screen screen(display.name());
  ASSERT_TRUE(screen.open()) << "cannot read the display " << display.name();
  std::optional<Clock::time_point> started, failed, shown;
  for (auto now = Clock::now(); !shown && now < launched + 180s && !(failed && now > *failed + 15s); now = Clock::now()) {
    const std::string out = zeva::test::read_file(log);
    if (!started && out.find("[ZEVA Desktop] Application started") != std::string::npos) started = now;
    if (!failed && out.find(failure) != std::string::npos) failed = now;
    if (screen.has_content()) shown = now;
    std::this_thread::sleep_for(100ms);
  }
  fs::path artifacts = fs::path(ZEVA_E2E_ARTIFACTS);
  fs::create_directories(artifacts);
  keep_screenshot(display.name(), artifacts / "desktop-offline-page.png", home.path());
  ASSERT_TRUE(started && failed) << "no offline page; program output:\n" << zeva::test::read_file(log);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  ASSERT_TRUE(shown) << "nothing on screen 15 s after the failed load (" << ms(*failed - launched)
                     << " ms after the launch): see " << ZEVA_E2E_ARTIFACTS << "; program output:\n"
                     << zeva::test::read_file(log);
  RecordProperty("failed_load_after_start_ms", std::to_string(ms(*failed - *started)));
  RecordProperty("shown_after_failed_load_ms", std::to_string(ms(*shown - *failed)));
  // The window was revealed by the failed load itself (a finished load at the CRM's address) or by the
  // offline page drawn after it, whichever the engine reported first, never by the deadline (unless
  // the machine was so slow that the deadline came before the failure).
  if (*failed - *started < 15s) {
    EXPECT_TRUE(zeva::test::wait_until([&] {
      const std::string text = zeva::test::read_file(log);
      return text.find("[ZEVA Desktop] Janela mostrada (sem_conexao)") != std::string::npos ||
             text.find("[ZEVA Desktop] Janela mostrada (pagina)") != std::string::npos;
    })) << zeva::test::read_file(log);
    EXPECT_EQ(zeva::test::read_file(log).find("[ZEVA Desktop] Janela mostrada (prazo)"), std::string::npos);
  }
  // A newcomer sees why: the failed load is logged with the engine's reason.
  EXPECT_NE(zeva::test::read_file(log).find("page of `main` did not load " + origin + ": "), std::string::npos)
      << zeva::test::read_file(log);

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
