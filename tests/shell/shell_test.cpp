// The shell core on the headless runtime: windows from another thread, events between pages, channels,
// the settings store, window state, the end of the loop.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/headless/headless_runtime.hpp"
#include "shell/modules/core_modules.hpp"
#include "shell/modules/event.hpp"
#include "shell/modules/store.hpp"
#include "shell/modules/stored_file.hpp"
#include "shell/modules/window_state.hpp"
#include "core/log.hpp"
#include "support/bad_stored_files.hpp"
#include "support/hostile_json.hpp"
#include "support/test_support.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::shell {
namespace {

const std::string kProd = std::string(build::kProductionOrigin) + "/";

// An application on the headless runtime, its loop on a thread of the test.
class Running {
 public:
  explicit Running(AppBuilder b = AppBuilder(), std::string paths_root = "",
                   HeadlessRuntime::Options options = HeadlessRuntime::Options(),
                   config::Context context = config::build_app_context({})) {
    auto rt = std::make_unique<HeadlessRuntime>(std::move(options));
    rt_ = rt.get();
    root_ = paths_root.empty() ? dir_.path() : std::filesystem::path(paths_root);
    b.paths(AppPaths::under(root_, config::kIdentifier));
    auto app = b.build(std::move(context), std::move(rt));
    if (!app) throw std::runtime_error(app.error());
    app_.emplace(std::move(app).value());
    thread_ = std::thread([this] { result_ = app_->run(); });
    rt_->wait_started();
  }
  ~Running() { (void)stop(); }
  Result<int> stop() {
    if (thread_.joinable()) {
      app_->handle().exit(0);
      thread_.join();
    }
    return result_;
  }
  void join() { thread_.join(); }
  HeadlessRuntime& rt() { return *rt_; }
  AppHandle app() { return app_->handle(); }
  const Result<int>& result() const { return result_; }

 private:
  test::TempDir dir_;
  std::filesystem::path root_;
  HeadlessRuntime* rt_;
  std::optional<App> app_;
  std::thread thread_;
  Result<int> result_ = fail("not run");
};

IpcAnswer wait(std::future<IpcAnswer> f) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return IpcAnswer::err("<no answer>");
  return f.get();
}

TEST(Shell, WindowOperationsFromAnyThreadRunOnTheUiThread) {
  Running r;
  auto app = r.app();
  EXPECT_FALSE(app.on_ui_thread());
  auto w = app.window("main");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->show());
  EXPECT_TRUE(w->is_visible().value_or(false));
  ASSERT_TRUE(w->set_size({900, 700}));
  EXPECT_EQ(w->size()->width, 900);
  ASSERT_TRUE(w->navigate("https://x.example/"));
  EXPECT_EQ(r.rt().window_state("main")->navigations.back(), "https://x.example/");
  EXPECT_EQ(w->url().value_or(""), "about:blank");  // nothing committed yet
  r.rt().set_script_evaluator([](const std::string&, const std::string& s) -> Result<Json> {
    if (s == "1+1") return Json(2);
    return fail("ReferenceError: y is not defined");
  });
  EXPECT_EQ(w->eval_with_result("1+1").value_or(Json()), 2);
  EXPECT_EQ(w->eval_with_result("y").error(), "ReferenceError: y is not defined");
  // Refused on the UI thread: it would wait for itself.
  auto on_ui = app.run_on_ui_wait([&] { return w->eval_with_result("1+1"); });
  ASSERT_TRUE(on_ui);
  EXPECT_FALSE(*on_ui);
  EXPECT_EQ(w->print(PrintSettings{}).error(), "printing is not available in this runtime");
  EXPECT_FALSE(app.window("nada"));
  EXPECT_EQ(Window(app.core(), "nada").show().error(), "window `nada` not found");
  config::WindowConfig c;
  c.label = "main";
  EXPECT_FALSE(app.create_window(c));
  ASSERT_TRUE(w->close());
  EXPECT_FALSE(app.window("main"));
  EXPECT_EQ(r.stop().value_or(-1), 0);
  // After the loop, waiting on it ends with an error instead of hanging.
  EXPECT_FALSE(w->show());
  EXPECT_EQ(w->eval_with_result("1+1", std::chrono::seconds(30)).error(), "the event loop has ended");
}

TEST(Shell, EventsReachOnlyThePagesThatListenAndPagesMayNotForgeProgramEvents) {
  AppBuilder b;
  b.module(std::make_shared<EventModule>());
  Running r(std::move(b));
  auto app = r.app();
  config::WindowConfig s;
  s.label = "scraper_vagas";
  ASSERT_TRUE(app.create_window(s));
  r.rt().play_navigation("main", kProd);
  const std::string vagas = "https://www." + std::string(build::kScraperHosts[0]) + "/lista";
  r.rt().play_navigation("scraper_vagas", vagas);

  ASSERT_FALSE(wait(r.rt().invoke("main", "plugin:event|listen", Json{{"event", "zeva:scraper:pagina"}, {"handler", 4}})).is_error());
  ASSERT_FALSE(wait(r.rt().invoke("main", "plugin:event|listen", Json{{"event", "vaga-lida"}, {"handler", 5}})).is_error());
  // Job-board pages may emit, but not listen.
  EXPECT_EQ(wait(r.rt().invoke("scraper_vagas", "plugin:event|listen", Json{{"event", "vaga-lida"}, {"handler", 1}})).error,
            "Command plugin:event|listen not allowed by ACL");
  auto emitted = wait(r.rt().invoke("scraper_vagas", "plugin:event|emit", Json{{"event", "vaga-lida"}, {"payload", {{"id", 1}}}}));
  ASSERT_FALSE(emitted.is_error()) << emitted.error;
  for (auto name : config::program_event_names()) {
    auto a = wait(r.rt().invoke("scraper_vagas", "plugin:event|emit", Json{{"event", name}, {"payload", 1}}));
    EXPECT_EQ(a.error, "event `" + std::string(name) + "` is emitted only by the program");
  }
  EXPECT_TRUE(wait(r.rt().invoke("main", "plugin:event|emit", Json{{"event", "a b"}})).is_error());
  app.emit("zeva:scraper:pagina", Json{{"url", vagas}});

  ASSERT_TRUE(r.rt().wait_deliveries("main", 4));
  auto got = r.rt().deliveries("main");
  std::vector<std::string> events;
  for (const auto& d : got)
    if (auto e = std::get_if<EventMessage>(&d)) {
      events.push_back(e->event);
      EXPECT_EQ(e->handlers, std::vector<uint32_t>{e->event == "vaga-lida" ? 5u : 4u});
    }
  EXPECT_EQ(events, (std::vector<std::string>{"vaga-lida", "zeva:scraper:pagina"}));
  // The job-board page listens to nothing, so it receives nothing but its answers.
  for (const auto& d : r.rt().deliveries("scraper_vagas")) EXPECT_FALSE(std::holds_alternative<EventMessage>(d));
  // Unlisten with the page's listener id.
  ASSERT_FALSE(wait(r.rt().invoke("main", "plugin:event|unlisten", Json{{"event", "vaga-lida"}, {"eventId", 5}})).is_error());
  const size_t before = r.rt().deliveries("main").size();
  app.emit("vaga-lida", 1);
  app.emit("zeva:scraper:pagina", 2);
  ASSERT_TRUE(r.rt().wait_deliveries("main", before + 1));
  auto last = std::get<EventMessage>(r.rt().deliveries("main").back());
  EXPECT_EQ(last.event, "zeva:scraper:pagina");
}

TEST(Shell, APageThatTakesWhatReachedItGetsEachMessageOnce) {
  AppBuilder b;
  b.module(std::make_shared<EventModule>());
  Running r(std::move(b));
  auto app = r.app();
  r.rt().play_navigation("main", kProd);
  ASSERT_FALSE(wait(r.rt().invoke("main", "plugin:event|listen", Json{{"event", "vaga-lida"}, {"handler", 3}})).is_error());
  app.emit("vaga-lida", 1);
  ASSERT_TRUE(r.rt().wait_deliveries("main", 2));  // the listen's answer, then the event
  auto first = r.rt().take_deliveries("main");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(std::get<EventMessage>(first[1]).payload, 1);
  EXPECT_TRUE(r.rt().deliveries("main").empty());
  app.emit("vaga-lida", 2);
  ASSERT_TRUE(r.rt().wait_deliveries("main", 1));
  auto second = r.rt().take_deliveries("main");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(std::get<EventMessage>(second[0]).payload, 2);
}

TEST(Shell, AChannelClosesWhenItsLastHolderDropsIt) {
  Running r;
  auto app = r.app();
  {
    Channel a = app.channel("main", 2);
    Channel b = a;
    a.send(Json{{"n", 1}});
    a = Channel();
    b.send_raw(Bytes{9});
    EXPECT_EQ(r.rt().deliveries("main").size(), 2u);
  }
  auto got = r.rt().deliveries("main");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<ChannelEnd>(got[2]).count, 2u);
  EXPECT_FALSE(Channel().send(1));
  // Messages for a web view that is gone are dropped.
  EXPECT_TRUE(app.channel("fechada", 1).send(1));
  EXPECT_TRUE(r.rt().deliveries("fechada").empty());
}

TEST(Shell, AChannelOfAPageThatWentAwayRefusesToSend) {
  Running r;
  auto app = r.app();
  r.rt().play_navigation("main", kProd);
  Channel c = app.channel("main", 4);
  EXPECT_TRUE(c.send(1));
  r.rt().play_navigation("main", kProd + "outra");
  const size_t before = r.rt().deliveries("main").size();
  EXPECT_FALSE(c.send(2));
  EXPECT_FALSE(c.send_raw(Bytes{1}));
  // A channel of the new document works (its message, then its end when dropped).
  EXPECT_TRUE(app.channel("main", 4).send(3));
  EXPECT_EQ(r.rt().deliveries("main").size(), before + 2);
}

TEST(Shell, SetupFailureEndsTheLoopWithTheSetupText) {
  AppBuilder b;
  b.setup([&](const AppHandle&) -> Result<void> { return fail("tray: no icon"); });
  Running r(std::move(b));
  r.join();
  ASSERT_FALSE(r.result());
  EXPECT_EQ(r.result().error(), "Failed to setup app: tray: no icon");
}

TEST(Shell, AModuleThatCannotStartStopsEverythingAfterIt) {
  struct Broken final : Module {
    std::string name() const override { return "broken"; }
    Result<void> start(const AppHandle&) override { return fail("no session bus"); }
  };
  AppBuilder b;
  b.module(std::make_shared<Broken>());
  bool ran_after = false;
  b.setup([&](const AppHandle&) -> Result<void> {
    ran_after = true;
    return {};
  });
  Running r(std::move(b));
  r.join();
  ASSERT_FALSE(r.result());
  EXPECT_EQ(r.result().error(), "Failed to setup app: no session bus");
  EXPECT_FALSE(ran_after) << "the setup step ran after a module failed to start";
  EXPECT_FALSE(r.rt().window_state("main")) << "a window was created after a module failed to start";
}

// The end hook runs the moment the end is asked, on the asking thread, once, even while the UI thread
// is busy; commands that end soon after are waited for, one that outlives kCommandsAtEnd is left
// running, and it may still use the application once the loop and the App are gone.
TEST(Shell, TheEndIsAskedAtOnceAndLeavesWhatOutlivesItsBound) {
  std::atomic<int> asked{0};
  std::thread::id asked_on;
  AppBuilder b;
  b.on_end([&](const AppHandle&) {
    asked_on = std::this_thread::get_id();
    ++asked;
  });
  std::optional<Running> r(std::in_place, std::move(b));
  AppHandle app = r->app();
  // A command that ends once the end is asked, and one that waits for the test.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<bool> late_done{false};
  (void)app.runtime().spawn_blocking([&asked, &started] {
    ++started;
    test::wait_until([&] { return asked.load() > 0; }, std::chrono::seconds(60));
  });
  (void)app.runtime().spawn_blocking([app, released, &late_done, &started] {
    ++started;
    released.wait();
    // The application is still there for it.
    app.emit("zeva:teste", Json(1));
    (void)app.window("main");
    late_done = true;
  });
  ASSERT_TRUE(test::wait_until([&] { return started.load() == 2; }));  // a job not started yet would be dropped
  // The UI thread is busy when the end is asked.
  std::promise<void> ui_free;
  auto ui_free_f = ui_free.get_future().share();
  app.run_on_ui([ui_free_f] { ui_free_f.wait(); });

  ScopedLogCapture log;
  app.exit(0);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(asked_on, std::this_thread::get_id());
  app.restart();  // a second ask runs nothing more
  EXPECT_EQ(asked.load(), 1);
  ui_free.set_value();
  r->join();
  EXPECT_EQ(r->result().value_or(-1), 0);
  EXPECT_TRUE(log->contains("[ZEVA Desktop] ending without waiting for 1 task(s) still running")) << "waited for the wrong jobs";
  r.reset();
  app = {};
  release.set_value();
  EXPECT_TRUE(test::wait_until([&] { return late_done.load(); }));
}

TEST(Shell, RestartAndExitCodes) {
  Running r;
  r.app().restart();
  r.join();
  EXPECT_EQ(r.result().value_or(0), kRestartExitCode);
}

TEST(SettingsStoreTest, KeepsAJsonObjectAndRefusesAnythingElse) {
  test::TempDir d;
  auto s = SettingsStore::open(d / "sub/settings.json");
  ASSERT_TRUE(s);
  (*s)->set("reabrir_na_bandeja", true);
  ASSERT_TRUE((*s)->save());
  auto again = SettingsStore::open(d / "sub/settings.json");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("reabrir_na_bandeja").value_or(Json()), true);
  EXPECT_TRUE((*again)->remove("reabrir_na_bandeja"));
  EXPECT_FALSE((*again)->remove("reabrir_na_bandeja"));
}


TEST(SettingsStoreTest, ADamagedFileIsKeptAsideAndTheStoreOpensEmpty) {
  std::vector<test::HostileJson> cases = test::hostile_json(R"({"reabrir_na_bandeja":@})");
  cases.push_back({"a list", "[1]"});
  cases.push_back({"a text", "\"x\""});
  for (const auto& c : cases) {
    if (c.text.empty()) continue;  // an empty file is no damage (below)
    SCOPED_TRACE(c.name);
    test::TempDir d;
    test::write_file(d / "settings.json", c.text);
    ScopedLogCapture logs;
    auto s = SettingsStore::open(d / "settings.json");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->entries(), Json::object());
    const auto left = test::names_in(d.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("settings.json.damaged-")) << left[0];
    EXPECT_EQ(test::read_file(d / left[0]), c.text) << "the damaged text is kept as it was";
    ASSERT_EQ(logs->records().size(), 1u);
    EXPECT_EQ(logs->records()[0].level, Level::Warn);
    EXPECT_NE(logs->records()[0].message.find("is damaged"), std::string::npos) << logs->records()[0].message;
    EXPECT_NE(logs->records()[0].message.find(left[0]), std::string::npos) << logs->records()[0].message;
    // The next save writes a sound file; a second damage is kept beside the first, never over it.
    (*s)->set("k", 1);
    ASSERT_TRUE((*s)->save());
    EXPECT_EQ(SettingsStore::open(d / "settings.json").value()->get("k"), Json(1));
    test::write_file(d / "settings.json", c.text);
    ASSERT_TRUE(SettingsStore::open(d / "settings.json"));
    EXPECT_EQ(test::names_in(d.path()).size(), 2u);
  }
  // An empty file is an empty store, not damage.
  test::TempDir d;
  test::write_file(d / "settings.json", "");
  ASSERT_TRUE(SettingsStore::open(d / "settings.json"));
  EXPECT_EQ(test::names_in(d.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsStoreTest, ConcurrentSavesOfOneFileLeaveAFileThatParses) {
  test::TempDir d;
  const auto file = d / "settings.json";
  // Two holders of the same file (the store module's and another opened on its own), as the program has.
  std::shared_ptr<SettingsStore> holders[] = {SettingsStore::open(file).value(), SettingsStore::open(file).value()};
  const std::string big(16 * 1024, 'x');
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      auto& s = holders[t % 2];
      for (int i = 0; i < 8; ++i) {
        s->set("valor", big + std::to_string(t * 100 + i));
        if (!s->save()) ++failed;
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  auto again = SettingsStore::open(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->get("valor").value_or(Json()).get<std::string>().substr(0, 4), "xxxx");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(d.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"settings.json"}) << "temporary files were left behind";
}

TEST(WindowStateTest, SizeAndPositionComeBackButNotVisibility) {
  test::TempDir d;
  {
    AppBuilder b;
    b.module(std::make_shared<WindowStateModule>());
    Running r(std::move(b), d.path().string());
    auto w = r.app().window("main");
    ASSERT_TRUE(w->set_size({1000, 700}));
    ASSERT_TRUE(w->set_position({40, 50}));
    ASSERT_TRUE(w->show());
  }
  struct stat saved {};
  ASSERT_EQ(::stat((d / "roaming" / std::string(config::kIdentifier) / ".window-state.json").c_str(), &saved), 0);
  {
    AppBuilder b;
    b.module(std::make_shared<WindowStateModule>());
    Running r(std::move(b), d.path().string());
    auto st = r.rt().window_state("main");
    EXPECT_EQ(st->size.width, 1000);
    EXPECT_EQ(st->size.height, 700);
    EXPECT_EQ(st->position.x, 40);
    EXPECT_FALSE(st->visible);
    EXPECT_FALSE(st->maximized);
    EXPECT_FALSE(st->fullscreen);
  }
  // A run in which no window changed leaves the file as it was (the end does not wait for a save).
  struct stat after {};
  ASSERT_EQ(::stat((d / "roaming" / std::string(config::kIdentifier) / ".window-state.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, saved.st_ino);
}

// Whatever stands in the window state's place (a number the reader cannot hold, a file over the cap, a
// sparse file of 64 GiB, a FIFO, a folder): the window starts as configured, a warning says so, and
// the loop's end saves the state again, which the next start reads.
TEST(WindowStateTest, ADamagedFileStartsWithTheConfiguredWindowAndIsSavedAgain) {
  auto cases = test::bad_stored_files(kStoredJsonCap, /*json=*/true);
  cases.push_back({"a number beyond a double",
                   [](const std::filesystem::path& p) {
                     test::write_file(p, R"({"main":{"width":1e400,"height":700,"x":1,"y":2}})");
                     return nullptr;
                   },
                   [](const std::filesystem::path& p) { return std::filesystem::is_regular_file(p); }});
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.what);
    test::TempDir d;
    const auto roaming = AppPaths::under(d.path(), config::kIdentifier).roaming;
    std::filesystem::create_directories(roaming);
    auto watchdog = bad.make(roaming / ".window-state.json");
    ScopedLogCapture logs;
    {
      AppBuilder b;
      b.module(std::make_shared<WindowStateModule>());
      Running r(std::move(b), d.path().string());
      // The start has read the state: a reader that waited on a FIFO would have held it until now.
      if (watchdog) {
        EXPECT_FALSE(watchdog->fired()) << "the reader waited on the FIFO";
      }
      auto st = r.rt().window_state("main");
      ASSERT_TRUE(st);
      EXPECT_EQ(st->size.width, 1280);
      EXPECT_EQ(st->size.height, 800);
      ASSERT_TRUE(r.app().window("main")->set_size({900, 600}));
    }
    EXPECT_TRUE(logs->contains(".window-state.json is damaged")) << "no warning was logged";
    const auto aside = test::names_starting(roaming, ".window-state.json.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(bad.is_it(aside[0]));
    // The loop's end wrote a sound file, which the next start reads.
    ASSERT_TRUE(std::filesystem::is_regular_file(roaming / ".window-state.json"));
    AppBuilder b;
    b.module(std::make_shared<WindowStateModule>());
    Running r(std::move(b), d.path().string());
    EXPECT_EQ(r.rt().window_state("main")->size.width, 900);
  }
}

// The stand-in screens: the primary one of 1920 x 1080 at the origin, whose bottom 40 pixels a panel
// takes, and one of 1280 x 1024 at its left, at double scale (640 x 512 in the windows' units).
HeadlessRuntime::Options two_screens() {
  HeadlessRuntime::Options screens;
  screens.monitors = {{"primary", 0, 0, 1920, 1080, 1, 0, 0, 1920, 1040}, {"left", -1280, 0, 1280, 1024, 2}};
  return screens;
}

// A remembered size and position come back held to the work area of the screen the window was on (the
// primary one when it is on none), never smaller than the main window's configured minimum of
// 900 x 600, and placed for that size.
TEST(WindowStateTest, TheRememberedPlaceIsHeldToTheScreensWorkArea) {
  struct Case {
    const char* what;
    std::string remembered;
    LogicalSize size;
    LogicalPosition position;
  };
  const Case cases[] = {
      {"as remembered", R"({"width":1000,"height":700,"x":40,"y":50})", {1000, 700}, {40, 50}},
      {"huge", R"({"width":100000,"height":100000,"x":0,"y":0})", {1920, 1040}, {0, 0}},
      {"32767 squared", R"({"width":32767,"height":32767,"x":10,"y":10})", {1920, 1040}, {0, 0}},
      {"negative, off every screen", R"({"width":1000,"height":700,"x":-50000,"y":-40})", {1000, 700}, {0, 0}},
      {"far off screen", R"({"width":1000,"height":700,"x":1e15,"y":1e15})", {1000, 700}, {920, 340}},
      {"under the panel", R"({"width":1000,"height":700,"x":100,"y":1000})", {1000, 700}, {100, 340}},
      {"tiny", R"({"width":1,"height":1,"x":5,"y":5})", {900, 600}, {5, 5}},
      {"tiny, far off screen", R"({"width":1,"height":1,"x":100000,"y":100000})", {900, 600}, {1020, 440}},
      {"smaller than the minimum, under the panel", R"({"width":800,"height":500,"x":100,"y":1000})", {900, 600}, {100, 440}},
      {"on the screen at the left", R"({"width":500,"height":400,"x":-600,"y":20})", {900, 600}, {-640, 0}},
      {"too large for the screen at the left", R"({"width":900,"height":900,"x":-630,"y":0})", {900, 600}, {-640, 0}},
  };
  const auto screens = two_screens();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir d;
    const auto roaming = AppPaths::under(d.path(), config::kIdentifier).roaming;
    std::filesystem::create_directories(roaming);
    test::write_file(roaming / ".window-state.json", R"({"main":)" + c.remembered + "}");
    AppBuilder b;
    b.module(std::make_shared<WindowStateModule>());
    Running r(std::move(b), d.path().string(), screens);
    auto st = r.rt().window_state("main");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size.width, c.size.width);
    EXPECT_EQ(st->size.height, c.size.height);
    EXPECT_EQ(st->position.x, c.position.x);
    EXPECT_EQ(st->position.y, c.position.y);
  }
  // A runtime that cannot tell its screens gives back no remembered size or position at all.
  test::TempDir d;
  const auto roaming = AppPaths::under(d.path(), config::kIdentifier).roaming;
  std::filesystem::create_directories(roaming);
  test::write_file(roaming / ".window-state.json", R"({"main":{"width":100000,"height":100000,"x":9,"y":9}})");
  HeadlessRuntime::Options none;
  none.monitors = {};
  AppBuilder b;
  b.module(std::make_shared<WindowStateModule>());
  Running r(std::move(b), d.path().string(), none);
  EXPECT_EQ(r.rt().window_state("main")->size.width, 1280);
  EXPECT_EQ(r.rt().window_state("main")->size.height, 800);
}

// What the page asks of its window's size and position is held to the screens as a remembered place
// is (screens of two_screens(); the page is given the grants to set them).
TEST(WindowStateTest, ThePagesSizeAndPositionAreHeldToTheScreensWorkArea) {
  struct Case {
    const char* what;
    Json size, position;  // what the page asks, in this order
    LogicalSize real_size;
    LogicalPosition real_position;
  };
  const Case cases[] = {
      {"as asked", Json{{"width", 1000}, {"height", 700}}, Json{{"x", 40}, {"y", 50}}, {1000, 700}, {40, 50}},
      {"huge", Json{{"Logical", {{"width", 100000}, {"height", 100000}}}}, Json{{"x", 0}, {"y", 0}}, {1920, 1040}, {0, 0}},
      {"tiny", Json{{"width", 1}, {"height", 1}}, Json{{"x", 5}, {"y", 5}}, {900, 600}, {5, 5}},
      {"far off screen", Json{{"width", 1000}, {"height", 700}}, Json{{"Physical", {{"x", 1e15}, {"y", -1e15}}}}, {1000, 700}, {920, 0}},
      {"under the panel", Json{{"width", 1000}, {"height", 700}}, Json{{"x", 100}, {"y", 1000}}, {1000, 700}, {100, 340}},
      // Moved mostly onto the screen at the left, it is held there, against its left edge: it is wider
      // than that screen.
      {"onto the screen at the left", Json{{"width", 1000}, {"height", 700}}, Json{{"x", -630}, {"y", 0}}, {1000, 700}, {-640, 0}},
  };
  config::Context granted = config::build_app_context({});
  auto table = std::make_shared<config::AccessTable>(*granted.access);
  for (const char* cmd : {"plugin:window|set_size", "plugin:window|set_position"})
    table->allowed[cmd] = table->allowed.at("plugin:window|title");
  granted.access = table;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppBuilder b;
    for (auto& m : core_modules()) b.module(std::move(m));
    Running r(std::move(b), "", two_screens(), granted);
    r.rt().play_navigation("main", std::string(build::kProductionOrigin) + "/");
    auto sized = wait(r.rt().invoke("main", "plugin:window|set_size", Json{{"value", c.size}}));
    ASSERT_FALSE(sized.is_error()) << sized.error;
    auto moved = wait(r.rt().invoke("main", "plugin:window|set_position", Json{{"value", c.position}}));
    ASSERT_FALSE(moved.is_error()) << moved.error;
    auto st = r.rt().window_state("main");
    EXPECT_EQ(st->size.width, c.real_size.width);
    EXPECT_EQ(st->size.height, c.real_size.height);
    EXPECT_EQ(st->position.x, c.real_position.x);
    EXPECT_EQ(st->position.y, c.real_position.y);
  }
}

TEST(WindowStateTest, MaximizedAndFullScreenComeBackOverTheSizeAndPositionFromBefore) {
  test::TempDir d;
  auto run = [&](const std::function<void(Window&)>& act) {
    AppBuilder b;
    b.module(std::make_shared<WindowStateModule>());
    Running r(std::move(b), d.path().string());
    auto w = r.app().window("main");
    auto st = r.rt().window_state("main");
    if (act) act(*w);
    return *st;
  };
  run([](Window& w) {
    ASSERT_TRUE(w.set_size({1000, 700}));
    ASSERT_TRUE(w.set_position({40, 50}));
  });
  // Maximized: the engine reports the screen's size; what comes back is the size from before.
  run([](Window& w) {
    ASSERT_TRUE(w.set_maximized(true));
    ASSERT_TRUE(w.set_size({1600, 1000}));
    ASSERT_TRUE(w.set_position({0, 0}));
  });
  auto restored = run([](Window& w) {
    ASSERT_TRUE(w.set_maximized(false));
    ASSERT_TRUE(w.set_fullscreen(true));
  });
  EXPECT_TRUE(restored.maximized);
  EXPECT_FALSE(restored.fullscreen);
  EXPECT_EQ(restored.size.width, 1000);
  EXPECT_EQ(restored.size.height, 700);
  EXPECT_EQ(restored.position.x, 40);
  EXPECT_EQ(restored.position.y, 50);
  auto full = run(nullptr);
  EXPECT_FALSE(full.maximized);
  EXPECT_TRUE(full.fullscreen);
}

}  // namespace
}  // namespace zeva::shell
