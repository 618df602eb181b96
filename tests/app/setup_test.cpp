// Start-up and setup of the real program on the headless runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "app/abertura.hpp"
#include "app/app_setup.hpp"
#include "app/linhas_de_partida.hpp"
#include "core/text.hpp"
#include "app/tray.hpp"
#include "shell/app_core.hpp"
#include "running_app.hpp"

namespace zeva {
namespace {

using test::RunningApp;

// Used on both sides of a run, to seed the file before the start and to read it back after stop(),
// so a test cannot look at a different file from the one it wrote.
std::filesystem::path settings_file(const AppPaths& p) { return p.roaming / "settings.json"; }

// app_run in a test: its folders under `dir`, no second-instance guard, no stdout, no signal handlers.
app::RunOptions quiet_run(const test::TempDir& dir) {
  // `dir` is only borrowed: the options keep paths below it, so the TempDir has to outlive the
  // run. make_runtime is left unset here, and each caller supplies its own before calling
  // app_run_with.
  app::RunOptions opt;
  opt.args = {"zeva"};
  opt.paths = AppPaths::under(dir.path(), config::kIdentifier);
  opt.single_instance = false;
  opt.log_to_stdout = false;
  opt.handle_signals = false;
  opt.updater = test::updater_sem_rede();
  return opt;
}

// Builds on what a default Setup already carries: the arguments are appended, not substituted.
// With nullopt for `settings` no `before` hook is set, so the program starts without a settings
// file written by the test.
RunningApp::Setup with(std::vector<std::string> extra_args, std::optional<std::string> settings) {
  RunningApp::Setup s;
  for (auto& a : extra_args) s.args.push_back(a);
  if (settings) {
    // Captures `settings` by value because the hook runs after this function has returned, when a
    // reference to the parameter would dangle.
    s.before = [settings](const AppPaths& p) {
      std::filesystem::create_directories(p.roaming);
      test::write_file(settings_file(p), *settings);
    };
  }
  return s;
}

// Dereferences the window state unchecked, so call it only after started() has been asserted and
// while "main" still exists.
bool main_visible(RunningApp& r) { return r.rt().window_state("main")->visible; }

TEST(Setup, CreatesMainHiddenNavigatesItAndLogsTheStart) {
  // Declared ahead of RunningApp so that the capture is already in place when the start writes its
  // lines.
  ScopedLogCapture logs;
  RunningApp r;
  ASSERT_TRUE(r.started());
  auto w = r.rt().window_state("main");
  ASSERT_TRUE(w);
  // No page has been played yet, so the window must still be hidden. The navigation to the
  // production page is already recorded while `url` remains about:blank, which is why the two are
  // checked separately.
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->decorations);
  EXPECT_EQ(w->size.width, 1280);
  EXPECT_EQ(w->size.height, 800);
  EXPECT_EQ(w->url, "about:blank");
  EXPECT_EQ(w->navigations, std::vector<std::string>{test::production_page("/")});
  // The page library and the global API scripts are in every web view, in order.
  ASSERT_EQ(w->init_scripts.size(), 14u);
  auto tray = r.rt().tray("zeva-tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "ZEVA CRM");
  ASSERT_EQ(tray->menu.size(), 9u);
  // The two leading spaces take the place of the check mark that this item shows while start at
  // login is on.
  EXPECT_EQ(tray->menu[3].text, "  Iniciar com Windows");
  EXPECT_TRUE(logs->contains("[ZEVA Desktop] Application started"));
  // The log file of the application, named after it.
  EXPECT_NE(test::read_file(r.paths().logs / "ZEVA CRM.log").find("[ZEVA Desktop] Application started"), std::string::npos);
  // The browser switches, replacing whatever the environment had.
  EXPECT_STREQ(std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"),
               "--autoplay-policy=no-user-gesture-required --enable-features=SharedArrayBuffer --kiosk-printing");
  EXPECT_EQ(r.stop(), 0);
}

// The log opens with what starts, against which CRM, and where the log is. The default build's CRM
// address (under .invalid) is said to be unreachable, with the reason, as a warning; the update check
// that cannot reach it is a warning too, never an error.
TEST(Setup, TheLogOpensWithWhatStartsItsCrmAndItsFile) {
  RunningApp r;
  ASSERT_TRUE(r.started());
  const auto file = r.paths().logs / "ZEVA CRM.log";
  // The update check reports on its own time after the start, so its line may not exist yet when
  // started() returns. Stopping without this wait could end the run before the line is written.
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(file).find("Auto-update check falhou") != std::string::npos; }));
  EXPECT_EQ(r.stop(), 0);
  std::vector<std::string> lines;
  std::istringstream in(test::read_file(file));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // An assertion rather than an expectation, because lines[0] to lines[3] are indexed below.
  ASSERT_GE(lines.size(), 4u);
  // Matches the prefix of a line: two bracketed fields of digits, one with dashes and one with
  // colons, then the crate-style target name. regex_match below needs the whole line to fit, so
  // extra text at either end fails it.
  const std::string at = "\\[[0-9-]+\\]\\[[0-9:]+\\]\\[zeva_crm_lib\\]";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(at + "\\[INFO\\] \\[ZEVA Desktop\\] ZEVA CRM " +
                                                    std::string(config::kVersionText) + " starting \\(pid [0-9]+\\)")))
      << lines[0];
  const std::string crm = test::production_page("/");
  EXPECT_TRUE(ends_with(lines[1], "[INFO] [ZEVA Desktop] CRM address: " + crm)) << lines[1];
  EXPECT_TRUE(ends_with(lines[2], "[INFO] [ZEVA Desktop] log file: " + file.string())) << lines[2];
  // Only a build whose CRM address is reserved writes the unreachable warning as its fourth line.
  // For a build with another address the checks stop at the first three lines.
  if (app::origem_reservada(crm)) {
    EXPECT_TRUE(ends_with(lines[3], "[WARN] [ZEVA Desktop] the CRM address " + crm +
                                        " will not load (the main window shows the offline page): " +
                                        std::string(app::kPorqueOrigemReservada)))
        << lines[3];
    const std::string log = test::read_file(file);
    // The one cause is warned of once, at the start; what follows from it is information.
    EXPECT_NE(log.find("[INFO] [ZEVA Desktop] Auto-update check falhou: tests reach no network — expected: " +
                       std::string(app::kPorqueOrigemReservada)),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    size_t warnings = 0;
    // Each comparison adds 0 or 1, so this counts lines and not occurrences. The fourth line is
    // already a warning, so a total of one leaves no room for another, the update check's line
    // included.
    for (const auto& l : lines) warnings += l.find("[WARN]") != std::string::npos;
    EXPECT_EQ(warnings, 1u) << log;
  }
}

// The CRM addresses whose consequences the start says as warnings: reserved under ".invalid" (no CRM
// answers there), or refused by the network guard by their host alone (a loopback or private-network
// address, a local name: the update check is refused).
TEST(Setup, ReservedAndLocalCrmAddresses) {
  // The two answers are independent columns, and no row has both true. The near misses fix the
  // rule for the reserved name: it must be the last label of the host (invalid.example.com is not
  // reserved) and a whole label (zevainvalid is not), while upper case and a trailing dot make no
  // difference. Text that is no address gives false twice.
  struct {
    const char* address;
    bool reserved, local;
  } cases[] = {
      {"https://crm.zeva.invalid", true, false},
      {"https://CRM.ZEVA.INVALID./x", true, false},
      {"http://invalid/", true, false},
      {"https://invalid.example.com/", false, false},
      {"https://zevainvalid/", false, false},
      {"https://crm.example.com", false, false},
      {"http://8.8.8.8/", false, false},
      {"http://127.0.0.1:38517/", false, true},
      {"http://[::1]:8080", false, true},
      {"https://192.168.0.10/x", false, true},
      {"http://10.1.2.3:8443", false, true},
      {"http://localhost:5173/", false, true},
      {"https://crm.localhost", false, true},
      {"not an address", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::origem_reservada(c.address), c.reserved) << c.address;
    EXPECT_EQ(app::origem_local(c.address), c.local) << c.address;
  }
}

TEST(Setup, HiddenStartByArgumentOrOneShotKey) {
  // One start of the program: what it is given, whether "main" stays hidden, and what is left of
  // the key in settings.json afterwards.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> settings;
    bool hidden;
    std::optional<std::string> key_after;  // JSON of reabrir_na_bandeja after setup, nullopt: absent
  };
  // Only the exact argument --minimized hides the window; other case, a single dash or a value
  // after = do not. Likewise only the JSON boolean true counts as the key: "true" and 1 start
  // visibly and stay in the file. The first row shows that a true key is used up even when the
  // argument alone would have hidden the window.
  const Case cases[] = {
      {{"--minimized"}, R"({"reabrir_na_bandeja": true})", true, std::nullopt},
      {{}, R"({"reabrir_na_bandeja": false})", false, "false"},
      {{}, R"({"reabrir_na_bandeja": true, "outra": 1})", true, std::nullopt},
      {{}, R"({"reabrir_na_bandeja": "true"})", false, "\"true\""},
      {{}, R"({"reabrir_na_bandeja": 1})", false, "1"},
      {{"--Minimized"}, std::nullopt, false, std::nullopt},
      {{"-minimized"}, std::nullopt, false, std::nullopt},
      {{"--minimized=1"}, std::nullopt, false, std::nullopt},
      {{"--minimized"}, std::nullopt, true, std::nullopt},
      {{}, "not json", false, std::nullopt},
  };
  for (const auto& c : cases) {
    RunningApp r(with(c.args, c.settings));
    ASSERT_TRUE(r.started());
    // A visible start reveals "main" on its first real page; a hidden one never does by itself.
    r.rt().play_navigation("main", test::production_page("/"));
    EXPECT_EQ(main_visible(r), !c.hidden) << (c.args.empty() ? "" : c.args[0]) << " " << c.settings.value_or("-");
    // Stops first, so the file read below is the one the finished run left behind.
    r.stop();
    // These cases have no settings object from the test to compare: either no file was written or
    // its text does not parse.
    if (!c.settings || *c.settings == "not json") continue;
    auto j = json_parse(test::read_file(settings_file(r.paths())));
    ASSERT_TRUE(j);
    if (c.key_after) {
      // Comparing dumped JSON keeps the types apart: the string stays "\"true\"" with its quotes
      // and cannot pass for the boolean.
      EXPECT_EQ(json_dump((*j)["reabrir_na_bandeja"]), *c.key_after);
    } else {
      // A consumed key is removed from the object, not set to false.
      EXPECT_FALSE(j->contains("reabrir_na_bandeja"));
    }
  }
}

TEST(Setup, DamagedStoredFilesAreKeptAsideAndTheStartGoesOn) {
  ScopedLogCapture logs;
  RunningApp::Setup s;
  s.before = [](const AppPaths& p) {
    std::filesystem::create_directories(p.roaming);
    // Each file is damaged in a different way: a number beyond the range of a double (about
    // 1.8e308), text after a complete object, and 200 brackets that are never closed.
    test::write_file(p.roaming / ".window-state.json", R"({"main":{"width":1e400,"height":700}})");
    test::write_file(p.roaming / "settings.json", R"({"reabrir_na_bandeja": true} x)");
    test::write_file(p.roaming / "monitor.json", std::string(200, '['));
  };
  RunningApp r(s);
  ASSERT_TRUE(r.started());
  auto w = r.rt().window_state("main");
  ASSERT_TRUE(w);
  // The default size, so the height of 700 in the damaged window state was not taken over either.
  EXPECT_EQ(w->size.width, 1280);
  EXPECT_EQ(w->size.height, 800);
  for (const char* file : {".window-state.json", "settings.json", "monitor.json"}) {
    EXPECT_TRUE(logs->contains(std::string(file) + " is damaged")) << file;
    // What follows ".damaged-" in the name is not fixed, so the folder is searched for the prefix
    // instead of testing for one path.
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(r.paths().roaming))
      kept = kept || e.path().filename().string().starts_with(std::string(file) + ".damaged-");
    EXPECT_TRUE(kept) << file;
  }
  EXPECT_EQ(r.stop(), 0);
}

TEST(Setup, TheOneShotKeyHidesOnlyTheNextStart) {
  // This folder outlives both runs and carries settings.json from one to the other, since each
  // RunningApp has folders of its own.
  test::TempDir dir;
  auto paths = AppPaths::under(dir.path(), config::kIdentifier);
  std::filesystem::create_directories(paths.roaming);
  test::write_file(paths.roaming / "settings.json", R"({"reabrir_na_bandeja": true})");
  // The first pass reads true, starts hidden and drops the key. The file is then copied back
  // without it, so the second pass finds nothing to consume and reveals the window.
  for (bool expect_hidden : {true, false}) {
    RunningApp::Setup s;
    s.before = [&](const AppPaths& p) {
      std::filesystem::create_directories(p.roaming);
      std::filesystem::copy_file(paths.roaming / "settings.json", p.roaming / "settings.json",
                                 std::filesystem::copy_options::overwrite_existing);
    };
    RunningApp r(s);
    ASSERT_TRUE(r.started());
    r.rt().play_navigation("main", test::production_page("/"));
    EXPECT_EQ(main_visible(r), !expect_hidden);
    r.stop();
    // Copied only after stop(), so the next pass gets the final state. Without overwrite_existing,
    // copy_file reports an error when the target is already there, as it is here.
    std::filesystem::copy_file(r.paths().roaming / "settings.json", paths.roaming / "settings.json",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

TEST(Setup, PhoneDataOfAnEarlierRunIsWipedAtStart) {
  RunningApp::Setup s;
  // Two kinds of leftover: a phone data root still under its normal name, and one that an earlier
  // run had already set aside but not finished deleting.
  s.before = [](const AppPaths& p) {
    test::write_file(p.roaming / "celular" / "00008101-AB" / "Manifest.db", "backup antigo");
    test::write_file(p.roaming / "celular.apagando-VELHO" / "x", "de uma partida que caiu");
  };
  RunningApp r(s);
  ASSERT_TRUE(r.started());
  // The root is set aside before setup goes on, and every set-aside root goes on a thread.
  EXPECT_FALSE(std::filesystem::exists(r.paths().roaming / "celular" / "00008101-AB"));
  // Deletion goes on in the background, so the test polls. The prefix "celular" covers the plain
  // root and each set-aside one, including the root renamed by this start.
  EXPECT_TRUE(test::wait_until([&] {
    for (const auto& e : std::filesystem::directory_iterator(r.paths().roaming))
      if (e.path().filename().string().starts_with("celular")) return false;
    return true;
  }));
}

TEST(Setup, MarkingTheKeyIsReadByTheNextConsume) {
  RunningApp r;
  ASSERT_TRUE(r.started());
  // Both calls happen inside one run: marking makes the next consume return true, and that consume
  // clears the mark, so the one after it returns false.
  app::marcar_reabrir_na_bandeja(r.app());
  EXPECT_TRUE(app::consumir_reabrir_na_bandeja(r.app()));
  EXPECT_FALSE(app::consumir_reabrir_na_bandeja(r.app()));
}

TEST(Setup, FirstRevealWaitsForARealPage) {
  RunningApp r;
  ASSERT_TRUE(r.started());
  // A finished load of about:blank must not reveal the window, or the user would see an empty
  // frame before the CRM page arrives.
  r.rt().play_navigation("main", "about:blank");
  EXPECT_FALSE(main_visible(r));
  r.rt().play_navigation("main", test::production_page("/"));
  EXPECT_TRUE(main_visible(r));
  EXPECT_TRUE(r.rt().window_state("main")->focused);
}

TEST(Setup, TrayMenuAndIcon) {
  RunningApp r;
  ASSERT_TRUE(r.started());
  // No page has been played, so the window is still hidden here: the menu item itself has to show
  // it, and then sends the settings route to the page as a script.
  r.rt().play_tray({"zeva-tray", shell::TrayEventKind::MenuItem, "config"});
  auto w = r.rt().window_state("main");
  EXPECT_TRUE(w->visible);
  ASSERT_FALSE(w->evaluated.empty());
  EXPECT_EQ(w->evaluated.back(), std::string(app::kSettingsRouteScript));
  // A double click toggles: it hides the visible window here and shows it again further down. The
  // single left click between them must change nothing.
  r.rt().play_tray({"zeva-tray", shell::TrayEventKind::DoubleClick, ""});
  EXPECT_FALSE(main_visible(r));
  r.rt().play_tray({"zeva-tray", shell::TrayEventKind::LeftClick, ""});
  EXPECT_FALSE(main_visible(r));
  r.rt().play_tray({"zeva-tray", shell::TrayEventKind::DoubleClick, ""});
  EXPECT_TRUE(main_visible(r));
  r.rt().play_tray({"zeva-tray", shell::TrayEventKind::MenuItem, "quit"});
  EXPECT_EQ(r.stop(), 0);
}

TEST(AppRun, QuitWhileACommandRunsWaitsForItAndReleasesTheApplicationHere) {
  // window_after_end starts as true, the failing value, so the last check also fails if the
  // command never gets as far as setting it. These flags are declared before the RunningApp and
  // are therefore destroyed after it, which the reference captures below depend on.
  std::atomic<bool> quit_requested{false}, finished{false}, window_after_end{true};
  std::promise<void> started;
  RunningApp::Setup s;
  s.extra = [&](shell::CommandRegistry& reg) {
    // Replaces a real command with one that blocks until the test releases it. The promise can be
    // fulfilled only once, so the command must be invoked a single time.
    reg.replace("inject_scraper_preload", [&](shell::CommandCall& c) -> shell::CommandResult {
      started.set_value();
      while (!quit_requested) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the loop has ended meanwhile
      window_after_end = c.app().window("main").has_value();
      finished = true;
      return Json(200);
    });
  };
  RunningApp r(std::move(s));
  ASSERT_TRUE(r.started());
  // A weak reference lets the test see when the last owner has gone without keeping the
  // application alive itself.
  std::weak_ptr<shell::AppCore> app = r.app().core();
  r.rt().play_navigation("main", test::production_page());
  auto answer = r.rt().invoke("main", "inject_scraper_preload", Json::object());
  // Exit is requested only once the command is known to be inside its handler; otherwise the loop
  // might end before there was anything to wait for.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  r.app().exit(0);  // the tray's "quit"
  // Set after exit(0), so the handler carries on only when the quit is already under way, and its
  // window look-up falls after the end of the loop.
  quit_requested = true;
  EXPECT_EQ(r.stop(), 0);
  EXPECT_TRUE(finished) << "the program ended while a command was still running";
  EXPECT_TRUE(app.expired()) << "the application outlived the run, to be released on a pool thread";
  EXPECT_FALSE(window_after_end) << "a window operation after the end of the loop did not fail";
}

TEST(AppRun, TheTemporaryFolderOfARunIsGoneWhenItEnds) {
  test::TempDir dir;
  // With opt.paths reset, the program finds its folders through the environment. These two
  // variables keep that search inside the test's own directory.
  test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  test::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  std::filesystem::create_directories(dir / "tmp");
  app::RunOptions opt = quiet_run(dir);
  opt.paths.reset();  // the user's folders, as the program finds them
  opt.exit_after_setup = true;
  std::filesystem::path seen;
  // Copies the path while the application is alive; the handle is not used after the run.
  opt.on_started = [&](const shell::AppHandle& app) { seen = app.paths().temp; };
  opt.make_runtime = [] { return std::make_unique<shell::HeadlessRuntime>(); };
  EXPECT_EQ(app::app_run_with(opt), 0);
  EXPECT_EQ(seen.parent_path(), dir / "tmp");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << "left behind: " << seen;
}

TEST(AppRun, ABrokenConfigurationBuildEndsWithExitCode101) {
  test::TempDir dir;
  app::RunOptions opt = quiet_run(dir);
  bool runtime_made = false;
  opt.make_runtime = [&]() -> std::unique_ptr<shell::WindowRuntime> {
    runtime_made = true;
    return std::make_unique<shell::HeadlessRuntime>();
  };
  // The exception must not escape app_run_with: it becomes exit code 101 and a message on stderr,
  // and it comes before make_runtime is called.
  opt.build_context = []() -> config::Context {
    throw std::runtime_error("called `Result::unwrap()` on an `Err` value: bad constant");
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(app::app_run_with(opt), 101);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the generated context panicked during creation"), std::string::npos);
  EXPECT_FALSE(runtime_made);  // no window was ever created
}

TEST(AppRun, ExitAfterSetupAndTheConfigurationThreadStack) {
  test::TempDir dir;
  app::RunOptions opt = quiet_run(dir);
  opt.exit_after_setup = true;
  size_t stack = 0;
  // Runs on the thread that app_run_with uses to build the configuration, so it can measure that
  // thread's stack from within. It then returns a real context, because the run has to go on
  // through setup.
  opt.build_context = [&] {
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstacksize(&a, &stack);
    pthread_attr_destroy(&a);
    return config::build_app_context(config::AssetStore{});
  };
  opt.make_runtime = [] { return std::make_unique<shell::HeadlessRuntime>(); };
  EXPECT_EQ(app::app_run_with(opt), 0);
  // A lower bound, since the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, app::kContextStackBytes);
}

// A start that ends after setup leaves the update check alone (its look-up would hold up the end); a
// start that goes on makes it.
TEST(AppRun, AStartThatEndsAfterSetupChecksForNoUpdate) {
  // Counts each address it is asked about and refuses it, so an attempted update check shows up in
  // `asked` without any traffic. The counter is atomic because the check may run on another thread
  // than the test.
  struct Counting final : net::UrlGuard {
    std::atomic<int> asked{0};
    Result<net::DestinoVerificado> validar(const net::Url&) override {
      ++asked;
      return fail(std::string("tests reach no network"));
    }
  };
  auto ends = std::make_shared<Counting>();
  {
    test::TempDir dir;
    app::RunOptions opt = quiet_run(dir);
    opt.updater->guard = ends;
    opt.exit_after_setup = true;
    opt.make_runtime = [] { return std::make_unique<shell::HeadlessRuntime>(); };
    EXPECT_EQ(app::app_run_with(opt), 0);
  }
  // app_run_with has returned by now, so a zero here covers the whole run and not just its
  // beginning.
  EXPECT_EQ(ends->asked, 0);
  auto goes_on = std::make_shared<Counting>();
  RunningApp::Setup s;
  s.options = [&](app::RunOptions& opt) { opt.updater->guard = goes_on; };
  RunningApp r(std::move(s));
  ASSERT_TRUE(r.started());
  EXPECT_TRUE(test::wait_until([&] { return goes_on->asked > 0; }));
  EXPECT_EQ(r.stop(), 0);
}

TEST(AppRun, AFailingSetupStepIsFatal) {
  test::TempDir dir;
  app::RunOptions opt = quiet_run(dir);
  // A runtime whose tray cannot be built: setup stops before navigation and the start line.
  struct NoTray : shell::HeadlessRuntime {
    Result<void> tray_create(const shell::TraySpec&) override { return fail("the icon could not be loaded"); }
  };
  auto rt = std::make_unique<NoTray>();
  auto* raw = rt.get();
  // The shared_ptr around the unique_ptr keeps the lambda copyable; capturing the unique_ptr
  // directly would make it move-only. The runtime is moved out on the first call, so a second call
  // would return null.
  auto holder = std::make_shared<std::unique_ptr<NoTray>>(std::move(rt));
  opt.make_runtime = [holder]() -> std::unique_ptr<shell::WindowRuntime> { return std::move(*holder); };
  ScopedLogCapture logs;
  testing::internal::CaptureStderr();
  EXPECT_EQ(app::app_run_with(opt), 101);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "error while running ZEVA CRM Desktop: Failed to setup app: the icon could not be loaded"),
            std::string::npos);
  // The tray step failed before the start line, so the log must not claim that the application
  // started.
  EXPECT_FALSE(logs->contains("Application started"));
  (void)raw;
}

}  // namespace
}  // namespace zeva
