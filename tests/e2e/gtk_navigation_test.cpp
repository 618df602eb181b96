// A window's navigations in the desktop runtime on a virtual display, raced against a refusal: the
// page leaves for an address the program refuses, or the server redirects there, or the program asks
// for it, while the program asks the same window for another page at the racy moments. Every
// navigation must be judged and reported as itself: the program's own is judged on its own address and
// loads, and every event names the address of the navigation whose id it carries.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "config/context.hpp"
#include "core/paths.hpp"
#include "e2e_support.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_runtime.hpp"
#include "support/test_support.hpp"

namespace zeva::shell::gtk {
namespace {

using namespace zeva::e2e;

// How the refused navigation begins.
enum class Leaves {
  ByScript,    // the page sets its location
  ByRedirect,  // the program asks for a page whose server redirects
  ByProgram,   // the program asks for the refused address itself
};
// When the program asks the window for the allowed page.
enum class Asks {
  OnRefusal,     // inside the navigation hook that refuses
  OnFirstEvent,  // inside the page-load hook, at the first event that names the refused address
  SameTurn,      // right after asking for the first page, before the engine reports anything
  AfterEnd,      // once the refused navigation has finished
};

struct Race {
  const char* what;
  Leaves leaves;
  Asks asks;
};

constexpr Race kRaces[] = {
    {"the page leaves; the program asks on the refusal", Leaves::ByScript, Asks::OnRefusal},
    {"the page leaves; the program asks when it is reported", Leaves::ByScript, Asks::OnFirstEvent},
    {"the page leaves; the program asks after it ended", Leaves::ByScript, Asks::AfterEnd},
    {"a redirect; the program asks on the refusal", Leaves::ByRedirect, Asks::OnRefusal},
    {"a redirect; the program asks when it is reported", Leaves::ByRedirect, Asks::OnFirstEvent},
    {"a redirect; the program asks for both at once", Leaves::ByRedirect, Asks::SameTurn},
    {"a redirect; the program asks after it ended", Leaves::ByRedirect, Asks::AfterEnd},
    {"the program asks for a refused address, then another on the refusal", Leaves::ByProgram, Asks::OnRefusal},
    {"the program asks for a refused address and another at once", Leaves::ByProgram, Asks::SameTurn},
};

const char* phase_name(LoadPhase p) {
  switch (p) {
    case LoadPhase::Started: return "started";
    case LoadPhase::Redirected: return "redirected";
    case LoadPhase::Committed: return "committed";
    case LoadPhase::Finished: return "finished";
  }
  return "?";
}

// What the program saw of one window.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PageLoadEvent> loads;
  std::vector<std::pair<NavigationRequest, bool>> asked;  // with the program's answer

  std::string dump() const {  // with mu held
    std::string s;
    for (const auto& e : loads)
      s += "\n  load " + std::to_string(e.navigation) + " " + phase_name(e.phase) + " " + e.url +
           (e.error != LoadError::None ? " (" + e.error_text + ")" : "");
    for (const auto& [q, ok] : asked)
      s += "\n  asked " + std::to_string(q.navigation) + (q.redirect ? " redirect " : " ") + q.url +
           (ok ? " allowed" : " refused");
    return s;
  }
};

TEST(GtkNavigation, ARefusedNavigationNeverStopsAnotherAndEventsNameTheirOwnNavigation) {
  if (process_display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start: the desktop runtime cannot be tested here";
  // Time limit: 30 s for each race, 5 min for the whole table (the watchdog below).
  constexpr auto kRaceLimit = std::chrono::seconds(30);
  zeva::test::TempDir dir;
  zeva::test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string()), cache("XDG_CACHE_HOME", (dir / "cache").string());

  // Home is allowed; the same kind of server reached as "localhost" stands for an outside site.
  PageServer home(0), outside(0);
  ASSERT_TRUE(home.ok() && outside.ok());
  const std::string h = home.origin();
  const std::string fora = "http://localhost:" + outside.origin().substr(outside.origin().rfind(':') + 1) + "/fora";
  home.page("/a", "<!doctype html><title>a</title><p>a");
  home.page("/b", "<!doctype html><title>b</title><p>b");
  home.page("/sai", "<!doctype html><title>sai</title><script>addEventListener('load', function () { "
                    "setTimeout(function () { location.href = '" + fora + "'; }, 0); });</script>");
  home.redirect("/redir", fora);
  outside.page("/fora", "<!doctype html><script>fetch('/chegou', { method: 'POST', body: location.href });</script>");

  std::string why;
  auto rt = make_gtk_runtime_if_display(&why, dir / "perfil");
  ASSERT_NE(rt, nullptr) << why;
  config::Context ctx = config::build_app_context({});
  ctx.config.frontend_dist = {h + "/", true};
  ctx.config.windows.at(0).url = h + "/a";

  AppHandle handle;
  std::mutex setup_mu;
  std::condition_variable setup_cv;
  AppBuilder b;
  b.paths(AppPaths::under(dir.path(), ctx.config.identifier));
  b.setup([&](const AppHandle& app) -> Result<void> {
    std::lock_guard lk(setup_mu);
    handle = app;
    setup_cv.notify_all();
    return {};
  });
  auto app = b.build(std::move(ctx), std::move(rt));
  ASSERT_TRUE(app) << app.error();

  std::vector<std::string> failures;
  std::thread script([&] {
    AppHandle a;
    {
      std::unique_lock lk(setup_mu);
      if (!setup_cv.wait_for(lk, 30s, [&] { return bool(handle); })) return failures.push_back("no setup");
      a = handle;
    }
    for (size_t i = 0; i < std::size(kRaces); ++i) {
      const Race& race = kRaces[i];
      const std::string label = "nav" + std::to_string(i);
      auto seen = std::make_shared<Seen>();
      auto asked_b = std::make_shared<std::atomic<bool>>(false);
      auto ask_b = [a, label, asked_b, b = h + "/b"] {
        if (!asked_b->exchange(true)) (void)a.window(label)->navigate(b);
      };
      auto fail = [&](std::string m) { failures.push_back(std::string(race.what) + ": " + m + seen->dump()); };

      WindowHooks hooks;
      hooks.navigation = [seen, race, ask_b, fora](const AppHandle&, const NavigationRequest& q) {
        bool ok = q.url != fora;
        {
          std::lock_guard lk(seen->mu);
          seen->asked.emplace_back(q, ok);
        }
        if (!ok && race.asks == Asks::OnRefusal) ask_b();
        return ok;
      };
      hooks.page_load = [seen, race, ask_b, fora](const AppHandle&, const PageLoadEvent& e) {
        {
          std::lock_guard lk(seen->mu);
          seen->loads.push_back(e);
        }
        seen->cv.notify_all();
        if (e.url == fora && race.asks == Asks::OnFirstEvent) ask_b();
      };
      auto wait_for = [&](auto pred) {
        std::unique_lock lk(seen->mu);
        return seen->cv.wait_for(lk, kRaceLimit, [&] { return pred(seen->loads); });
      };
      auto finished = [](const std::vector<PageLoadEvent>& loads, const std::string& url) {
        for (const auto& e : loads)
          if (e.phase == LoadPhase::Finished && e.url == url) return true;
        return false;
      };

      config::WindowConfig cfg;
      cfg.label = label;
      cfg.url = h + "/a";
      cfg.visible = false;
      if (auto w = a.create_window(cfg, {}, hooks); !w) {
        std::lock_guard lk(seen->mu);
        fail("no window: " + w.error());
        continue;
      }
      if (!wait_for([&](const auto& l) { return finished(l, h + "/a"); })) {
        std::lock_guard lk(seen->mu);
        fail("the first page did not load");
        continue;
      }
      const std::string first = race.leaves == Leaves::ByScript ? h + "/sai" : race.leaves == Leaves::ByRedirect ? h + "/redir" : fora;
      (void)a.run_on_ui_wait([&] {
        (void)a.window(label)->navigate(first);
        if (race.asks == Asks::SameTurn) ask_b();
      });
      if (race.asks == Asks::AfterEnd) {
        if (!wait_for([&](const auto& l) { return finished(l, fora); })) {
          std::lock_guard lk(seen->mu);
          fail("the refused navigation did not end");
          continue;
        }
        ask_b();
      }
      // Settled: the page asked for is there, and every navigation that started has ended.
      bool settled = wait_for([&](const std::vector<PageLoadEvent>& l) {
        std::set<uint64_t> open;
        for (const auto& e : l) {
          if (e.phase == LoadPhase::Started) open.insert(e.navigation);
          if (e.phase == LoadPhase::Finished) open.erase(e.navigation);
        }
        return open.empty() && finished(l, h + "/b");
      });
      std::lock_guard lk(seen->mu);
      if (!settled) {
        fail("the program's page did not load");
        continue;
      }
      // Each navigation is told in order, every event of it under its id.
      std::map<uint64_t, std::vector<const PageLoadEvent*>> by_id;
      for (const auto& e : seen->loads) by_id[e.navigation].push_back(&e);
      for (const auto& [id, events] : by_id) {
        std::string order;
        for (const auto* e : events) order += std::string(" ") + phase_name(e->phase);
        bool ok = id != 0 && events.front()->phase == LoadPhase::Started && events.back()->phase == LoadPhase::Finished;
        for (size_t k = 1; ok && k + 1 < events.size(); ++k)
          ok = events[k]->phase == LoadPhase::Redirected || events[k]->phase == LoadPhase::Committed;
        if (!ok) fail("navigation " + std::to_string(id) + " was told as" + order);
        // The program's page belongs to one navigation, which started as it and loaded it.
        bool names_b = false;
        for (const auto* e : events) names_b |= e->url == h + "/b";
        if (!names_b) continue;
        std::vector<std::string> urls;
        for (const auto* e : events) urls.push_back(std::string(phase_name(e->phase)) + " " + e->url);
        std::vector<std::string> want = {"started " + h + "/b", "committed " + h + "/b", "finished " + h + "/b"};
        if (urls != want) fail("the program's navigation " + std::to_string(id) + " was told otherwise");
        if (events.back()->error != LoadError::None || events.back()->http_status != 200)
          fail("the program's page did not load cleanly: " + events.back()->error_text);
      }
      size_t b_navigations = 0;
      for (const auto& [id, events] : by_id) b_navigations += events.front()->url == h + "/b";
      if (b_navigations != 1) fail(std::to_string(b_navigations) + " navigations started as the program's page");
      // The program was asked about every address under the id of the navigation that had it, and
      // only the refused address was refused.
      for (const auto& [q, ok] : seen->asked) {
        bool matched = false;
        for (const auto& e : seen->loads) matched |= e.navigation == q.navigation && e.url == q.url;
        if (!matched) fail("asked about " + q.url + " under id " + std::to_string(q.navigation) + ", which no event names");
        if (q.url == h + "/b" && (!ok || q.redirect)) fail("the program's page was not judged as its own navigation");
      }
      for (const auto& e : seen->loads)
        if (e.url == fora && e.phase == LoadPhase::Committed) fail("the refused page committed");
      if (auto u = a.window(label)->url(); !u || *u != h + "/b") fail("the window shows " + u.value_or("?"));
      (void)a.window(label)->close();
    }
    a.exit(0);
  });
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 30000 && !done; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lk(setup_mu);
    if (!done && handle) handle.exit(99);
  });
  auto code = app->run();
  done = true;
  script.join();
  watchdog.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << "99: the watchdog ended the loop";
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_FALSE(outside.wait_post("/chegou", 1ms)) << "a refused page ran its script";
}

}  // namespace
}  // namespace zeva::shell::gtk
