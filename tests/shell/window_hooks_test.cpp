// One window's own hooks: page-load and new-window subscriptions by label, the phases of a navigation
// under one id, centring and the taskbar at run time, and a restart into a named program.
#include <gtest/gtest.h>

#include <thread>

#include "shell/app.hpp"
#include "shell/headless/headless_runtime.hpp"
#include "support/test_support.hpp"

namespace zeva::shell {
namespace {

// An application on the headless runtime, its loop on a thread of the test.
class RunningHooks {
 public:
  explicit RunningHooks(AppBuilder b = AppBuilder()) {
    auto rt = std::make_unique<HeadlessRuntime>();
    // Kept before the runtime is moved into the application, so that the tests can go on playing
    // events into it. The pointer is valid only as long as `app_` holds the runtime.
    rt_ = rt.get();
    b.paths(AppPaths::under(dir_.path(), config::kIdentifier));
    auto app = b.build(config::build_app_context({}), std::move(rt));
    // A constructor cannot use ASSERT, which returns from the function, so a failed build is
    // thrown and fails the test that way.
    if (!app) throw std::runtime_error(app.error());
    app_.emplace(std::move(app).value());
    // Started only once `app_` is filled, because the thread uses it at once. Waiting for the loop
    // to start then lets a test use the handle as soon as it has the object.
    thread_ = std::thread([this] { result_ = app_->run(); });
    rt_->wait_started();
  }
  // Needed even when a test returns early on a failed ASSERT: destroying a thread that is still
  // joinable terminates the process.
  ~RunningHooks() { (void)stop(); }
  // Can be called more than once: after the first join there is nothing to stop, and the stored
  // result is returned. Reading `result_` after the join keeps it from racing with the loop's
  // thread.
  Result<int> stop() {
    if (thread_.joinable()) {
      app_->handle().exit(0);
      thread_.join();
    }
    return result_;
  }
  // Waits for a loop that ends by itself, as after a restart, and does not ask it to exit. Call it
  // once; a second join throws. The destructor then finds nothing left to stop.
  void join() { thread_.join(); }
  HeadlessRuntime& rt() { return *rt_; }
  AppHandle app() { return app_->handle(); }
  App& application() { return *app_; }
  // The loop's thread writes this value, so read it only after `join()` or `stop()`.
  const Result<int>& result() const { return result_; }

 private:
  // Declared first and so destroyed last: the folder outlives the application that keeps its files
  // there.
  test::TempDir dir_;
  HeadlessRuntime* rt_;
  std::optional<App> app_;
  std::thread thread_;
  Result<int> result_ = fail("not run");
};

// The size and the address matter to the tests: 800 by 600 enters the centring sums, and
// about:blank is what a window still shows when no navigation was committed.
config::WindowConfig window(std::string label) {
  config::WindowConfig c;
  c.label = std::move(label);
  c.url = "about:blank";
  c.width = 800;
  c.height = 600;
  return c;
}

// Hooks given this way go in with create_window itself, so they belong to the window from its
// start, unlike those subscribed later by label.
WindowHooks own_load(PageLoadHook h) {
  WindowHooks w;
  w.page_load = std::move(h);
  return w;
}
WindowHooks own_popups(NewWindowHook h) {
  WindowHooks w;
  w.new_window = std::move(h);
  return w;
}

// What one hook saw: "<tag> <phase> <navigation> <url>", in order (the UI thread writes, the test
// reads after the play has returned, which waits for the UI thread).
struct Seen {
  std::vector<std::string> lines;
  // The hook keeps a pointer to this object, so a Seen must be declared before the RunningHooks
  // that uses it, to be destroyed after it.
  PageLoadHook hook(std::string tag) {
    return [this, tag](const AppHandle&, const PageLoadEvent& e) {
      // Indexed by the numeric value of the phase, so the order must follow the enumeration:
      // finished comes second, ahead of redirected and committed.
      static const char* names[] = {"started", "finished", "redirected", "committed"};
      lines.push_back(tag + " " + names[int(e.phase)] + " " + std::to_string(e.navigation) + " " + e.url);
    };
  }
};

TEST(WindowHooks, ANavigationReportsItsPhasesUnderOneIdToTheApplicationAndThenToTheWindowsHooks) {
  Seen seen;
  AppBuilder b;
  b.on_page_load(seen.hook("app"));
  RunningHooks r(std::move(b));
  auto app = r.app();
  ASSERT_TRUE(app.create_window(window("janela"), {}, own_load(seen.hook("own"))));
  app.subscribe_page_load("janela", seen.hook("late"));
  app.subscribe_page_load("outra", seen.hook("other"));  // waits for a window that never comes

  // Without an id, play_load begins a new navigation and returns its id; the later phases pass
  // that id back to stay in the same navigation.
  uint64_t id = r.rt().play_load("janela", LoadPhase::Started, "https://a.example/");
  r.rt().play_load("janela", LoadPhase::Redirected, "https://b.example/", id);
  r.rt().play_load("janela", LoadPhase::Committed, "https://b.example/", id);
  r.rt().play_load("janela", LoadPhase::Finished, "https://b.example/", id, 200);
  uint64_t next = r.rt().play_load("janela", LoadPhase::Started, "https://c.example/");
  EXPECT_NE(next, id);

  const std::string n = std::to_string(id);
  std::vector<std::string> expected;
  for (const char* step : {"started a", "redirected b", "committed b", "finished b"}) {
    std::string s(step);
    std::string phase = s.substr(0, s.find(' ')), host = s.substr(s.find(' ') + 1);
    for (const char* tag : {"app", "own", "late"})
      expected.push_back(std::string(tag) + " " + phase + " " + n + " https://" + host + ".example/");
  }
  for (const char* tag : {"app", "own", "late"})
    expected.push_back(std::string(tag) + " started " + std::to_string(next) + " https://c.example/");
  EXPECT_EQ(seen.lines, expected);
  // The navigation to c.example has only started, so the window still has the address of the last
  // commit.
  EXPECT_EQ(r.rt().window_state("janela")->url, "https://b.example/") << "the committed address";
}

TEST(WindowHooks, SubscriptionsEndWithTheirWindowAndOnUnsubscribe) {
  Seen seen;
  RunningHooks r;
  auto app = r.app();
  ASSERT_TRUE(app.create_window(window("janela"), {}, own_load(seen.hook("own"))));
  SubscriptionId late = app.subscribe_page_load("janela", seen.hook("late"));
  EXPECT_NE(late, 0u);
  // Removes just the subscribed hook; the one given at creation has to go on reporting.
  app.unsubscribe(late);
  r.rt().play_navigation("janela", "https://a.example/");
  ASSERT_EQ(seen.lines.size(), 3u);  // started, committed, finished: the own hook only
  for (const auto& l : seen.lines) EXPECT_EQ(l.rfind("own ", 0), 0u) << l;

  // A window that takes the label later does not inherit the closed window's hooks.
  ASSERT_TRUE(app.window("janela")->close());
  // Hooks are found by label, so reusing the label shows whether closing the window really dropped
  // them.
  ASSERT_TRUE(app.create_window(window("janela")));
  seen.lines.clear();
  r.rt().play_navigation("janela", "https://b.example/");
  // The message after << is evaluated only when the check fails, so `front()` is never called on
  // an empty list.
  EXPECT_TRUE(seen.lines.empty()) << seen.lines.front();
}

TEST(WindowHooks, TheOpenersLatestNewWindowHookDecidesElseTheApplicationsElseDeny) {
  AppBuilder b;
  b.on_new_window([](const AppHandle&, const NewWindowRequest&) { return NewWindowDecision::Allow; });
  RunningHooks r(std::move(b));
  auto app = r.app();
  std::vector<std::string> asked;
  // Makes a hook that records who asked and gives a fixed answer, so the test can see both the
  // decision and which hooks were consulted.
  auto decide = [&asked](NewWindowDecision d) -> NewWindowHook {
    return [&asked, d](const AppHandle&, const NewWindowRequest& q) {
      asked.push_back(q.opener + " " + q.url);
      return d;
    };
  };
  ASSERT_TRUE(app.create_window(window("janela"), {}, own_popups(decide(NewWindowDecision::Deny))));
  EXPECT_EQ(r.rt().play_new_window("janela", "https://x.example/"), NewWindowDecision::Deny);
  auto later = app.subscribe_new_window("janela", decide(NewWindowDecision::OpenInOpener));
  EXPECT_EQ(r.rt().play_new_window("janela", "https://y.example/"), NewWindowDecision::OpenInOpener);
  EXPECT_EQ(r.rt().play_new_window("main", "https://z.example/"), NewWindowDecision::Allow) << "not janela's hooks";
  app.unsubscribe(later);
  EXPECT_EQ(r.rt().play_new_window("janela", "https://w.example/"), NewWindowDecision::Deny);
  // Three entries for the five requests so far to come would be wrong: one entry per request from
  // janela means that the later hook was asked alone for y.example, without the own hook also
  // running. The request from main went to the application's hook, which records nothing.
  EXPECT_EQ(asked, (std::vector<std::string>{"janela https://x.example/", "janela https://y.example/",
                                             "janela https://w.example/"}));
  ASSERT_TRUE(app.window("janela")->close());
  ASSERT_TRUE(app.create_window(window("janela")));
  EXPECT_EQ(r.rt().play_new_window("janela", "https://v.example/"), NewWindowDecision::Allow);
}

TEST(WindowHooks, EveryNavigationHookOfTheWindowMustAgreeOrTheNavigationIsCancelled) {
  Seen seen;
  RunningHooks r;
  auto app = r.app();
  std::vector<std::string> asked;
  WindowHooks hooks;
  hooks.page_load = seen.hook("own");
  hooks.navigation = [&asked](const AppHandle&, const NavigationRequest& q) {
    asked.push_back((q.redirect ? "redirect " : "start ") + q.url);
    // Refuses any address containing "fora", whether it comes as a start or as a redirect.
    return q.url.find("fora") == std::string::npos;
  };
  ASSERT_TRUE(app.create_window(window("janela"), {}, hooks));
  // Refuses everything, but for another label; if it were consulted here, even a.example would be
  // stopped.
  app.subscribe_navigation("outra", [](const AppHandle&, const NavigationRequest&) { return false; });

  uint64_t a = r.rt().play_load("janela", LoadPhase::Started, "https://a.example/");
  r.rt().play_load("janela", LoadPhase::Redirected, "https://fora.example/", a);
  uint64_t b = r.rt().play_load("janela", LoadPhase::Started, "https://fora.example/");
  EXPECT_EQ(asked, (std::vector<std::string>{"start https://a.example/", "redirect https://fora.example/",
                                             "start https://fora.example/"}));
  const std::string na = std::to_string(a), nb = std::to_string(b);
  // A refused step is still reported, and a finished phase under the same id and address closes it
  // at once. Navigation a is allowed to start and stopped at its redirect; b is stopped at its
  // start. Neither reports a commit.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"own started " + na + " https://a.example/",
                                                  "own redirected " + na + " https://fora.example/",
                                                  "own finished " + na + " https://fora.example/",
                                                  "own started " + nb + " https://fora.example/",
                                                  "own finished " + nb + " https://fora.example/"}));
  // Plays a commit for a navigation that was already stopped; it must change neither the address
  // nor the list of reports.
  r.rt().play_load("janela", LoadPhase::Committed, "https://fora.example/", b);
  EXPECT_EQ(r.rt().window_state("janela")->url, "about:blank") << "nothing refused was committed";
  EXPECT_EQ(seen.lines.size(), 5u) << "a stopped navigation reports nothing more";
  // Navigation ids run on across windows, so the next one, in main, follows b directly.
  EXPECT_EQ(r.rt().play_load("main", LoadPhase::Started, "https://fora.example/"), b + 1) << "other windows are free";
}

TEST(WindowHooks, AHookThatFailsToCreateItsWindowIsNotLeftBehind) {
  Seen seen;
  RunningHooks r;
  auto app = r.app();
  ASSERT_TRUE(app.create_window(window("janela")));
  // The label is taken, so creation fails. Since hooks are tied to labels, one left behind here
  // would start reporting the navigations of the existing window.
  EXPECT_FALSE(app.create_window(window("janela"), {}, own_load(seen.hook("intruder"))));
  r.rt().play_navigation("janela", "https://a.example/");
  EXPECT_TRUE(seen.lines.empty());
}

TEST(WindowHooks, CentreAndTaskbarAtRunTime) {
  RunningHooks r;
  auto app = r.app();
  auto cfg = window("estacionada");
  cfg.skip_taskbar = true;
  // Parks the window far off the screen, so that the position checked below can only come from
  // centring.
  cfg.x = -32000;
  cfg.y = -32000;
  auto w = app.create_window(cfg);
  ASSERT_TRUE(w);
  EXPECT_TRUE(r.rt().window_state("estacionada")->skip_taskbar);
  ASSERT_TRUE(w->set_skip_taskbar(false));
  ASSERT_TRUE(w->center());
  auto st = *r.rt().window_state("estacionada");
  EXPECT_FALSE(st.skip_taskbar);
  EXPECT_EQ(st.centered, 1);
  // On the 1920 by 1080 screen expected here, the free space is halved on each axis: (1920 - 800)
  // / 2 = 560 and (1080 - 600) / 2 = 240.
  EXPECT_EQ(st.position.x, (1920 - 800) / 2);
  EXPECT_EQ(st.position.y, (1080 - 600) / 2);
  // A Window can be made for a label that does not exist; the error comes only when it is used.
  EXPECT_EQ(Window(app.core(), "nada").center().error(), "window `nada` not found");
}

TEST(WindowHooks, ARestartIntoANamedProgramHandsThePathToTheCaller) {
  RunningHooks r;
  r.app().restart_into("/opt/zeva/nova-versao");
  // The restart itself ends the loop. Calling `stop()` here would ask for exit code 0 and could
  // compete with the restart's own code.
  r.join();
  EXPECT_EQ(r.result().value_or(0), kRestartExitCode);
  EXPECT_EQ(r.application().restart_program().value_or(""), "/opt/zeva/nova-versao");
}

TEST(WindowHooks, APlainRestartNamesNoProgram) {
  RunningHooks r;
  r.app().restart();
  r.join();
  EXPECT_EQ(r.result().value_or(0), kRestartExitCode);
  // The exit code is the same as for a named program, so the empty value is what tells the caller
  // which kind of restart was asked for.
  EXPECT_FALSE(r.application().restart_program());
}

}  // namespace
}  // namespace zeva::shell
