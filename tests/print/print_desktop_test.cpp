// Hidden web-view printing on the desktop runtime in this process, on a virtual display: the HTML is
// rendered by the engine, printed without a dialog into the private scheduler's PDF queue, and read
// back with pdftotext and pdfinfo. An empty page is refused once the probe's ceiling passes; a landscape
// page comes out landscape with its text; a queue that rejects jobs is an error. No print touches the
// user's desktop-wide recent files: none is made, and one that exists keeps its bytes and its time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "config/context.hpp"
#include "core/text.hpp"
#include "e2e/e2e_support.hpp"
#include "print/print_fixture.hpp"
#include "print/print_webview.hpp"
#include "shell/gtk/gtk_runtime.hpp"

namespace zeva::print {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a tool from an argument vector and answers its standard output.
std::string output_of(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// A recent-files list with one entry dated now (so that nothing of it is too old to keep).
std::string recent_list_dated_now() {
  const std::time_t now = std::time(nullptr);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks" xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href="file:///home/maria/contrato.odt" added="{0}" modified="{0}" visited="{0}">
    <info>
      <metadata owner="http://freedesktop.org">
        <mime:mime-type type="application/vnd.oasis.opendocument.text"/>
        <bookmark:applications>
          <bookmark:application name="Editor" exec="&apos;editor %u&apos;" modified="{0}" count="1"/>
        </bookmark:applications>
      </metadata>
    </info>
  </bookmark>
</xbel>
)",
                     when);
}

TEST(HiddenPrintDesktop, HtmlReachesThePdfQueueAndAnEmptyPageIsRefused) {
  auto xvfb = e2e::find_in_path("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed: the desktop runtime cannot be tested here";
  e2e::VirtualDisplay display(*xvfb);
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  auto& cups = testing_support::shared_cups();

  test::TempDir dir;
  test::ScopedEnv d("DISPLAY", display.name()), way("WAYLAND_DISPLAY", std::nullopt), gdk("GDK_BACKEND", "x11"),
      bridge("NO_AT_BRIDGE", "1"), bus("DBUS_SESSION_BUS_ADDRESS", "disabled:"), gsettings("GSETTINGS_BACKEND", "memory"),
      shaders("MESA_SHADER_CACHE_DISABLE", "true"),
      server("CUPS_SERVER", cups.socket()), data("XDG_DATA_HOME", (dir / "data").string()),
      cache("XDG_CACHE_HOME", (dir / "cache").string()),
      // The engine's process sandbox cannot start for root; only tests turn it off.
      sandbox("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", ::geteuid() == 0 ? std::optional<std::string>("1") : std::nullopt);

  std::string why;
  auto rt = shell::gtk::make_gtk_runtime_if_display(&why, dir / "profile");
  ASSERT_NE(rt, nullptr) << why;

  config::Context ctx = config::build_app_context({});
  ctx.config.windows.at(0).url = "about:blank";
  ctx.config.windows.at(0).visible = false;

  std::optional<Result<std::string>> printed, blank, landscape, refused;
  // The user's recent files: absent for the first two prints, then a list of the user's.
  const fs::path recent = dir / "data" / "recently-used.xbel";
  std::optional<bool> made_by_first_prints;
  const std::string users_list = recent_list_dated_now();
  const auto an_hour_ago = fs::file_time_type::clock::now() - 1h;
  std::thread worker;
  shell::AppBuilder b;
  b.paths(AppPaths::under(dir.path(), ctx.config.identifier));
  b.setup([&](const shell::AppHandle& app) -> Result<void> {
    worker = std::thread([&, app] {
      PrintServices s;
      s.runtime = &app.runtime();
      s.spooler = std::make_shared<CupsSpooler>(cups.socket());
      s.temp = app.paths().temp;
      s.app = app;
      // A machine busy with other builds may keep a new view's engine from answering for seconds, and
      // a probe that timed out makes any page count as measured (the empty page is only refused when
      // every probe answered): the test stretches the probe's wait and the ceiling. The program's own
      // times are the headless tests' business.
      s.webview_timing.probe_wait = 20s;
      s.webview_timing.ceiling = 30s;
      PrintHtmlPayload p;
      p.html = "<!doctype html><html><body style='font:20px sans-serif'><h1>Nota de servico</h1>"
               "<p>Cliente: Maria Souza</p><p>Total: R$ 123,45</p></body></html>";
      p.printer_name = "pdf";
      p.page_width_mm = 148;
      p.page_height_mm = 210;
      p.margin_mm = 10;
      printed = imprimir_html_em_webview(s, p);
      p.html = "<!doctype html><html><body>   \n  </body></html>";
      blank = imprimir_html_em_webview(s, p);
      // The blank page waited out its ceiling: long after GTK would have saved a list of the first print.
      made_by_first_prints = fs::exists(recent);
      test::write_file(recent, users_list);
      fs::last_write_time(recent, an_hour_ago);
      // Landscape A4: the engine must draw the page, not hand over a blank one.
      p.html = "<!doctype html><html><body style='font:20px sans-serif'><h1>Relatorio deitado</h1>"
               "<p>Coluna larga</p></body></html>";
      p.orientation = "landscape";
      p.page_width_mm = 210;
      p.page_height_mm = 297;
      landscape = imprimir_html_em_webview(s, p);
      // A queue that rejects jobs: the page is laid out, and the refusal is the answer.
      p.printer_name = "recusa";
      refused = imprimir_html_em_webview(s, p);
      app.exit(0);
    });
    return {};
  });
  auto app = b.build(std::move(ctx), std::move(rt));
  ASSERT_TRUE(app) << app.error();
  const size_t before = cups.captured_jobs("pdf").size();

  std::atomic<bool> done{false};
  shell::AppHandle handle = app->handle();
  std::thread watchdog([&] {
    for (int i = 0; i < 2400 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) handle.exit(99);
  });
  auto code = app->run();
  if (worker.joinable()) worker.join();
  done = true;
  watchdog.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);

  ASSERT_TRUE(printed);
  ASSERT_TRUE(*printed) << printed->error();
  EXPECT_TRUE(std::regex_match(**printed, std::regex("ok \\[dom=[0-9]+ chars, medido=sim, load=[0-9]+ms, "
                                                     "teto=30000ms, sondas=[0-9]+\\]")))
      << **printed;

  auto pdf = testing_support::next_capture(cups, "pdf", before);
  ASSERT_TRUE(pdf) << "nothing reached the PDF queue";
  const fs::path file = dir / "printed.pdf";
  test::write_file(file, *pdf);
  const std::string text = output_of({"pdftotext", file.string(), "-"});
  EXPECT_NE(text.find("Nota de servico"), std::string::npos) << text << "\n" << output_of({"pdfinfo", file.string()});
  EXPECT_NE(text.find("Maria Souza"), std::string::npos) << text;
  // A5: 148 x 210 mm is 419.53 x 595.28 points.
  const std::string info = output_of({"pdfinfo", file.string()});
  EXPECT_TRUE(std::regex_search(info, std::regex("Page size:\\s+4(19\\.[0-9]+|20) x 595(\\.[0-9]+)? pts"))) << info;

  ASSERT_TRUE(blank);
  ASSERT_FALSE(*blank) << **blank;
  EXPECT_TRUE(std::regex_match(blank->error(), std::regex("blank_dom: documento vazio após [0-9]+ms \\([0-9]+ "
                                                          "sonda\\(s\\), medida=0\\) — nada foi enviado à impressora")))
      << blank->error();

  ASSERT_TRUE(landscape);
  ASSERT_TRUE(*landscape) << landscape->error();
  EXPECT_TRUE(starts_with(**landscape, "ok [dom=")) << **landscape;
  auto wide = testing_support::next_capture(cups, "pdf", before + 1);
  ASSERT_TRUE(wide) << "the landscape page never reached the PDF queue";
  const fs::path wide_file = dir / "landscape.pdf";
  test::write_file(wide_file, *wide);
  const std::string wide_info = output_of({"pdfinfo", wide_file.string()});
  // 297 x 210 mm is 841.89 x 595.28 points.
  EXPECT_TRUE(std::regex_search(wide_info, std::regex("Page size:\\s+84[12](\\.[0-9]+)? x 595(\\.[0-9]+)? pts")))
      << wide_info;
  const std::string wide_text = output_of({"pdftotext", wide_file.string(), "-"});
  EXPECT_NE(wide_text.find("Relatorio deitado"), std::string::npos) << wide_text;
  EXPECT_NE(wide_text.find("Coluna larga"), std::string::npos) << wide_text;

  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused) << **refused;
  EXPECT_TRUE(std::regex_match(refused->error(), std::regex("HRESULT do callback: .*\\(server-error-not-accepting-jobs\\)")))
      << refused->error();
  EXPECT_EQ(cups.captured_jobs("pdf").size(), before + 2);

  // An accepted and a refused print after the user's list was there.
  ASSERT_TRUE(made_by_first_prints);
  EXPECT_FALSE(*made_by_first_prints) << "the prints made " << recent;
  EXPECT_EQ(test::read_file(recent), users_list);
  EXPECT_EQ(fs::last_write_time(recent), an_hour_ago);
}

}  // namespace
}  // namespace zeva::print
