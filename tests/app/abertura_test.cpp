// The first reveal of "main" on the test's clock, and a second start's hand-over.
#include <gtest/gtest.h>

#include <thread>

#include "app/abertura.hpp"
#include "running_app.hpp"
#include "shell/app_core.hpp"
#include "shell/modules/deep_link.hpp"

namespace zeva {
namespace {

using test::RunningApp;

// Owns the manual clock that the app under test runs on, so a test decides when time passes. The
// options callback captures its own shared pointer to the clock and therefore does not depend on
// this object's lifetime.
struct Relogio {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RunningApp::Setup setup(std::vector<std::string> extra = {}) {
    RunningApp::Setup s;
    for (auto& a : extra) s.args.push_back(a);
    auto c = clock;
    s.options = [c](app::RunOptions& o) { o.clock = c; };
    return s;
  }
};

// Counts reveal lines in the log, of one reason or, with an empty motivo, of every reason. Target
// and level are checked on each reveal line found, even one whose reason is not being counted.
size_t reveal_lines(CaptureSink& logs, std::string_view motivo = "") {
  size_t n = 0;
  for (const auto& r : logs.records()) {
    if (r.message.rfind("[ZEVA Desktop] Janela mostrada (", 0) != 0) continue;
    EXPECT_EQ(r.target, "zeva_crm_lib::abertura");
    EXPECT_EQ(r.level, Level::Info);
    if (motivo.empty() || r.message == "[ZEVA Desktop] Janela mostrada (" + std::string(motivo) + ")") ++n;
  }
  return n;
}

bool visible(RunningApp& r) { return r.rt().window_state("main")->visible; }
// Works as a barrier: an empty task goes behind the UI work already queued, and callers rely on
// run_on_ui returning after it has run.
void flush_ui(RunningApp& r) { r.rt().run_on_ui([] {}); }

// The deadline thread parks on the clock; advancing past 18 s wakes it, and its reveal runs on the UI
// thread shortly after.
void pass_deadline(Relogio& t, RunningApp& r) {
  // The thread must be parked before the clock moves; a wait that began after the advance would
  // count its 18 s from the new time. A failed ASSERT leaves only this helper, not the test that
  // called it.
  ASSERT_TRUE(test::wait_until([&] { return t.clock->sleepers() >= 1; }));
  t.clock->advance(std::chrono::seconds(18));
  // No sleepers means that the thread has woken, not that its reveal has run, hence the flushes
  // that follow.
  ASSERT_TRUE(test::wait_until([&] { return t.clock->sleepers() == 0; }));
  flush_ui(r);
  flush_ui(r);
}

TEST(Abertura, PageFirstThenDeadline) {
  ScopedLogCapture logs;
  Relogio t;
  RunningApp r(t.setup());
  ASSERT_TRUE(r.started());
  r.rt().play_navigation("main", test::production_page("/"));
  EXPECT_TRUE(visible(r));
  EXPECT_TRUE(r.rt().window_state("main")->focused);
  EXPECT_EQ(reveal_lines(*logs, "pagina"), 1u);
  pass_deadline(t, r);
  // Counts every reason, so a second reveal logged under another reason would be caught too.
  EXPECT_EQ(reveal_lines(*logs), 1u) << "the deadline revealed again";
}

TEST(Abertura, DeadlineFirstThenPage) {
  ScopedLogCapture logs;
  Relogio t;
  RunningApp r(t.setup());
  ASSERT_TRUE(r.started());
  EXPECT_FALSE(visible(r));
  ASSERT_TRUE(test::wait_until([&] { return t.clock->sleepers() >= 1; }));
  // One millisecond short of the limit; the later advance by 1 ms makes exactly 18000.
  t.clock->advance(std::chrono::milliseconds(17999));
  flush_ui(r);
  EXPECT_FALSE(visible(r)) << "shown before 18 s";
  EXPECT_EQ(t.clock->sleepers(), 1);
  t.clock->advance(std::chrono::milliseconds(1));
  // Waits for the log line, since the reveal happens on another thread some time after the clock
  // has moved.
  ASSERT_TRUE(test::wait_until([&] { return reveal_lines(*logs, "prazo") == 1; }));
  EXPECT_TRUE(visible(r));
  // Hidden again by the user; a later real page shows nothing and logs nothing.
  r.rt().run_on_ui([&] { (void)r.rt().hide("main"); });
  r.rt().play_navigation("main", test::production_page("/outra"));
  EXPECT_FALSE(visible(r));
  EXPECT_EQ(reveal_lines(*logs), 1u);
}

// Either side may win the race, so the final count does not ask for a reason. Repeating it five
// times gives the threads a chance to interleave differently.
TEST(Abertura, PageAndDeadlineAtOnceRevealOnce) {
  for (int round = 0; round < 5; ++round) {
    ScopedLogCapture logs;
    Relogio t;
    RunningApp r(t.setup());
    ASSERT_TRUE(r.started());
    ASSERT_TRUE(test::wait_until([&] { return t.clock->sleepers() >= 1; }));
    // The clock moves on a second thread while this one plays the page, so both causes of a reveal
    // can reach the app together.
    std::thread deadline([&] { t.clock->advance(std::chrono::seconds(18)); });
    r.rt().play_navigation("main", test::production_page("/"));
    deadline.join();
    ASSERT_TRUE(test::wait_until([&] { return t.clock->sleepers() == 0; }));
    flush_ui(r);
    flush_ui(r);
    EXPECT_TRUE(visible(r));
    EXPECT_EQ(reveal_lines(*logs), 1u);
  }
}

TEST(Abertura, LoadsThatNeverReveal) {
  ScopedLogCapture logs;
  Relogio t;
  RunningApp r(t.setup());
  ASSERT_TRUE(r.started());
  r.rt().play_navigation("main", "about:blank");
  // A started load alone, and any load of another window.
  r.rt().run_on_ui([&] {
    shell::PageLoadEvent started;
    started.webview = "main";
    started.url = test::production_page("/");
    started.phase = shell::LoadPhase::Started;
    // Handing the events straight to the core allows a Started phase with no Finished after it,
    // and a load from a window that was never opened here.
    r.app().core()->on_page_load(started);
    shell::PageLoadEvent other;
    other.webview = "scraper_x";
    other.url = "https://vagas.example/";
    other.phase = shell::LoadPhase::Finished;
    r.app().core()->on_page_load(other);
  });
  EXPECT_FALSE(visible(r));
  EXPECT_EQ(reveal_lines(*logs), 0u);
}

// The service cannot be reached: the engine ends the failed load with its address reset, and the
// offline page that replaces it has no address of its own. It is the first page shown: the window
// appears once it has loaded, long before the deadline; a hidden start stays hidden.
TEST(Abertura, TheOfflinePageIsTheFirstPageShown) {
  // Runs the same failure for a normal and a hidden start; only the normal one may show the
  // window.
  for (bool oculto : {false, true}) {
    ScopedLogCapture logs;
    Relogio t;
    RunningApp r(t.setup(oculto ? std::vector<std::string>{"--minimized"} : std::vector<std::string>{}));
    ASSERT_TRUE(r.started());
    // The id returned for the start is passed to the finish, marking both as phases of the same
    // load.
    const uint64_t id = r.rt().play_load("main", shell::LoadPhase::Started, test::production_page("/"));
    r.rt().play_load("main", shell::LoadPhase::Finished, "about:blank", id, std::nullopt,
                     shell::LoadError::CannotConnect);
    ASSERT_TRUE(test::wait_until([&] {
      return r.rt().window_state("main")->html.find("Sem conexão com o ZEVA") != std::string::npos;
    })) << "no offline page";
    EXPECT_FALSE(visible(r)) << "shown before the offline page was drawn";
    // The same address reveals nothing in LoadsThatNeverReveal. Here it follows a failed load
    // whose offline page is already in place, and that makes it count as the first page.
    r.rt().play_navigation("main", "about:blank");  // the offline page's own load
    EXPECT_EQ(visible(r), !oculto);
    EXPECT_EQ(reveal_lines(*logs, "sem_conexao"), oculto ? 0u : 1u);
    // Skipped for a hidden start, which has no deadline thread: the wait for a sleeper would time
    // out and fail.
    if (!oculto) pass_deadline(t, r);
    EXPECT_EQ(reveal_lines(*logs), oculto ? 0u : 1u) << "revealed again";
  }
}

TEST(Abertura, HiddenStartHasNoDeadlineAndNoReveal) {
  ScopedLogCapture logs;
  Relogio t;
  RunningApp r(t.setup({"--minimized"}));
  ASSERT_TRUE(r.started());
  flush_ui(r);
  EXPECT_EQ(t.clock->sleepers(), 0) << "a deadline thread exists for a hidden start";
  // Far beyond the 18 s limit, so a deadline kept by any other means would have passed as well.
  t.clock->advance(std::chrono::seconds(60));
  r.rt().play_navigation("main", test::production_page("/"));
  EXPECT_FALSE(visible(r));
  EXPECT_EQ(reveal_lines(*logs), 0u);
}

// Every row must bring the window forward, but a link is delivered only when exactly one argument
// follows the program path and it has the app's scheme. Two links, another scheme or a bare
// "rizized" deliver nothing.
TEST(SecondStart, ArgumentsTable) {
  struct Case {
    std::vector<std::string> args;
    bool event;
  };
  const Case cases[] = {
      {{"/usr/bin/zeva", "rizized://abrir?x=1"}, true},
      {{"/usr/bin/zeva", "RIZIZED://abrir"}, true},  // schemes compare in lower case, as URLs parse them
      {{"/usr/bin/zeva"}, false},
      {{"/usr/bin/zeva", "rizized://a", "rizized://b"}, false},
      {{"/usr/bin/zeva", "https://example.com/"}, false},
      {{"/usr/bin/zeva", "--minimized"}, false},
      {{"/usr/bin/zeva", "rizized"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    Relogio t;
    RunningApp r(t.setup({"--minimized"}));  // hidden: only the second start can bring it forward
    ASSERT_TRUE(r.started());
    r.rt().play_navigation("main", test::production_page("/"));
    // The page must be subscribed before the second start, as the deliveries counted below are
    // those made to this listener.
    auto listen = r.call("main", "plugin:event|listen", Json{{"event", "deep-link://new-url"}, {"handler", 7}});
    ASSERT_FALSE(listen.is_error()) << listen.error;
    // Hidden and now minimized as well, so the second start has to undo both states.
    r.rt().run_on_ui([&] { (void)r.rt().minimize("main"); });
    r.rt().run_on_ui([&] { app::on_second_instance(r.app(), c.args, "/tmp"); });
    auto w = r.rt().window_state("main");
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    EXPECT_FALSE(w->minimized);
    size_t events = 0;
    for (const auto& d : r.rt().deliveries("main")) {
      if (auto* e = std::get_if<shell::EventMessage>(&d); e && e->event == "deep-link://new-url") {
        ++events;
        // The link arrives exactly as given: the upper-case row expects its original spelling
        // although the scheme matched in lower case.
        EXPECT_EQ(e->payload, Json::array({c.args[1]}));
      }
    }
    EXPECT_EQ(events, c.event ? 1u : 0u);
    // The stored link has to agree with the event, and it stays null when the arguments were not
    // accepted as a link.
    auto current = r.call("main", "plugin:deep-link|get_current");
    EXPECT_EQ(current.json, c.event ? Json::array({c.args[1]}) : Json(nullptr));
  }
}

// Being shown by a second start does not use up the pending reveal. The window is visible with no
// reveal line logged, and the first real page still logs its own.
TEST(SecondStart, WhileTheRevealIsPendingTheRevealStillComesLater) {
  ScopedLogCapture logs;
  Relogio t;
  RunningApp r(t.setup());
  ASSERT_TRUE(r.started());
  r.rt().run_on_ui([&] { app::on_second_instance(r.app(), {"/usr/bin/zeva"}, "/"); });
  EXPECT_TRUE(visible(r));
  EXPECT_EQ(reveal_lines(*logs), 0u);
  r.rt().play_navigation("main", test::production_page("/"));
  EXPECT_EQ(reveal_lines(*logs, "pagina"), 1u);
}

// A link in the app's own arguments is stored at startup, so a page can ask for it after loading
// without having listened for an event.
TEST(DeepLink, TheStartsOwnLinkIsTheCurrentOne) {
  Relogio t;
  RunningApp::Setup s = t.setup({"rizized://entrar?token=abc"});
  RunningApp r(s);
  ASSERT_TRUE(r.started());
  r.rt().play_navigation("main", test::production_page("/"));
  EXPECT_EQ(r.call("main", "plugin:deep-link|get_current").json, Json::array({"rizized://entrar?token=abc"}));
}

}  // namespace
}  // namespace zeva
