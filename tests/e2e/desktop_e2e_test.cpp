// The real program on a virtual display: the desktop runtime opens the main window on the production
// origin, which in this build is a page served by the test on 127.0.0.1. The page calls the program
// through the page library and posts what it received back to the test's server.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zeva::e2e;

// Runs the program once for the suite; each test reads what the page reported.
class DesktopEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { run_program(); }

  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_FALSE(report.is_discarded()) << report_text;
  }

  static void skip(std::string why) { skip_reason = std::move(why); }
  static void problem(std::string why) { failure = std::move(why); }

  static void run_program() {
    failure = "the program's run did not finish";
    const fs::path program = ZEVA_E2E_PROGRAM;
    const uint16_t port = ZEVA_E2E_PORT;
    auto xvfb = find_in_path("Xvfb");
    if (!xvfb) return skip("Xvfb is not installed (scripts/setup installs xvfb): the desktop test cannot run here");
    if (!executable(program)) return skip("the end-to-end program was not built: " + program.string());

    VirtualDisplay display(*xvfb);
    if (display.name().empty()) return problem("Xvfb did not start");

    PageServer server(port);
    if (!server.ok()) return problem("cannot listen on 127.0.0.1:" + std::to_string(port));
    server.page("/", zeva::test::read_file(zeva::test::source_dir() / "tests/e2e/e2e_page.html"));

    zeva::test::TempDir home;
    fs::path log = home / "program.out";
    std::vector<std::string> env = program_environment(home.path(), display.name());
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Child app({program.string()}, env, out);
    ::close(out);
    if (app.pid() <= 0) return problem("cannot start " + program.string());

    auto posted = server.wait_post("/report", 90s);
    std::string program_out = zeva::test::read_file(log);
    if (!posted) return problem("the page never reported; program output:\n" + program_out);

    // The screenshot, a test artifact beside the build. The window paints a moment after the page has
    // run, so shots are retaken (bounded) until the image holds more than the blank window's colours.
    fs::path artifacts = fs::path(ZEVA_E2E_ARTIFACTS);
    fs::create_directories(artifacts);
    fs::path shot = artifacts / "desktop-main-window.png";
    auto import = find_in_path("import");
    auto identify = find_in_path("identify");
    if (import && identify) {
      size_t colours = 0;
      for (int attempt = 0; attempt < 50 && colours < 16; ++attempt) {
        auto run = [&](std::vector<std::string> argv, int out_fd) {
          Child c(argv, {"PATH=/usr/bin:/bin", "HOME=" + home.path().string()}, out_fd);
          for (int i = 0; i < 1000 && c.running(); ++i) std::this_thread::sleep_for(5ms);
        };
        run({import->string(), "-display", display.name(), "-window", "root", shot.string()}, -1);
        fs::path count = home / "colours.txt";
        int fd = ::open(count.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        run({identify->string(), "-format", "%k", shot.string()}, fd);
        ::close(fd);
        colours = std::strtoul(zeva::test::read_file(count).c_str(), nullptr, 10);
        if (colours < 16) std::this_thread::sleep_for(100ms);
      }
      shown = colours >= 16;
    } else {
      screenshot_problem = "imagemagick's import and identify are needed for the screenshot (scripts/setup installs them)";
    }
    still_running = app.running();
    output = program_out;
    ended = app.stop(10s);

    report_text = *posted;
    report = zeva::Json::parse(report_text, nullptr, false);
    failure.clear();
  }

  static inline std::string skip_reason, failure, report_text, output, screenshot_problem;
  static inline zeva::Json report;
  static inline bool shown = false, still_running = false;
  static inline std::optional<int> ended;  // wait status after SIGTERM, when it ended on its own
};

TEST_F(DesktopEndToEnd, TheWindowShowsTheCrmPageAndStaysUp) {
  EXPECT_TRUE(still_running) << output;
  EXPECT_TRUE(screenshot_problem.empty()) << screenshot_problem;
  EXPECT_TRUE(shown) << "the window never showed the page: see " << ZEVA_E2E_ARTIFACTS;
  EXPECT_EQ(report.value("api", false), true);
  EXPECT_NE(report.value("userAgent", std::string()).find(" ZevaDesktop/1.0"), std::string::npos) << report.dump(2);
}

TEST_F(DesktopEndToEnd, SigtermEndsTheProgramCleanly) {
  ASSERT_TRUE(ended.has_value()) << "still running 10 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "wait status " << *ended << "\n" << output;
}

TEST_F(DesktopEndToEnd, CommandsAnswerThePage) {
  SCOPED_TRACE(report.dump(2));
  EXPECT_EQ(report["version"].value("ok", zeva::Json()), "1.0.52124");
  EXPECT_EQ(report["bad_arg"].value("err", zeva::Json()),
            "invalid args `event` for command `plugin:event|emit`: command plugin:event|emit missing required key event");
  EXPECT_EQ(report["acl"].value("err", zeva::Json()), "Command plugin:log|log not allowed by ACL");
  EXPECT_EQ(report["event"].value("ok", zeva::Json()), zeva::Json::parse(R"({"n":7,"text":"olá"})"));
}

TEST_F(DesktopEndToEnd, ChannelMessagesFollowTheCallsAnswer) {
  SCOPED_TRACE(report.dump(2));
  const auto& ch = report["channel"];
  ASSERT_TRUE(ch.contains("ok")) << ch.dump();
  const auto& ok = ch["ok"];
  EXPECT_EQ(ok["id"], 1) << "the first subscription of the process";
  EXPECT_EQ(ok["beforeAnswer"], 0) << "a sample came before the call's answer";
  EXPECT_TRUE(ok["cancelled"].is_null());
  ASSERT_EQ(ok["samples"].size(), 2u);
  // A sample of this machine: keys in the record's order, figures of the real /proc, the program
  // itself among its processes, and the machine's groups (the page asked for detail).
  const auto& a = ok["samples"][0];
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"instanteMs", "nivel", "cpuPct", "nucleos", "ramTotal", "ramDisponivel",
                                            "appCpuPct", "appRam", "zeva", "maquina", "governadorLigado",
                                            "governadorReduzidos"}));
  EXPECT_GT(a.value("instanteMs", uint64_t{0}), uint64_t{1'600'000'000'000});
  EXPECT_TRUE(a["nivel"] == "normal" || a["nivel"] == "carregada" || a["nivel"] == "saturada");
  EXPECT_GE(a.value("nucleos", uint64_t{0}), 1u);
  EXPECT_GT(a.value("ramTotal", uint64_t{0}), 0u);
  EXPECT_GT(a.value("appRam", uint64_t{0}), 0u);
  size_t apps = 0;
  for (const auto& p : a["zeva"]) apps += p["papel"] == "app";
  EXPECT_EQ(apps, 1u);
  EXPECT_TRUE(a["maquina"].is_array());
  EXPECT_LE(a["maquina"].size(), 10u);
  EXPECT_GT(ok["samples"][1].value("instanteMs", uint64_t{0}), a.value("instanteMs", uint64_t{0}));
  EXPECT_EQ(report["bad_channel"].value("err", zeva::Json()),
            "invalid channel value `nao-e-canal`, expected a string in the `__CHANNEL__:ID` format");
}

}  // namespace
