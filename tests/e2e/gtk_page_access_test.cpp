// Who can reach the program from a real web view, what outlives a run, and what a new document must
// never receive. Two loopback page servers on different ports are two origins: the program's own and
// a stranger's.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "config/context.hpp"
#include "core/paths.hpp"
#include "e2e_support.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_runtime.hpp"
#include "shell/modules/event.hpp"
#include "support/test_support.hpp"

namespace zeva::shell::gtk {
namespace {

using namespace zeva::e2e;

#define SKIP_WITHOUT_DISPLAY()                                                                          \
  if (process_display().empty())                                                                       \
  GTEST_SKIP() << "Xvfb is not installed or did not start: the desktop runtime cannot be tested here"

// One run of the program's shell on the real runtime: main shows `url`, the loop ends when `stop`
// returns true for a page's POST (or after 30 s), and the profile lives in `profile`.
struct ShellRun {
  AppBuilder builder;
  config::Context ctx = config::build_app_context({});
  AppHandle handle;
  WindowRuntime* runtime = nullptr;

  ShellRun(const zeva::test::TempDir& dir, const PageServer& crm, const std::string& path) {
    ctx.config.frontend_dist = {crm.origin() + "/", true};
    ctx.config.windows.at(0).url = crm.origin() + path;
    ctx.config.windows.at(0).visible = true;
    builder.paths(AppPaths::under(dir.path(), ctx.config.identifier));
    builder.module(std::make_shared<EventModule>());
  }

  // Runs until end() or the watchdog; the loop's exit code.
  int run(const std::filesystem::path& profile, std::function<Result<void>(const AppHandle&)> setup = {}) {
    std::string why;
    auto rt = make_gtk_runtime_if_display(&why, profile);
    if (!rt) {
      ADD_FAILURE() << why;
      return -1;
    }
    runtime = rt.get();
    builder.setup([this, setup](const AppHandle& app) -> Result<void> {
      handle = app;
      return setup ? setup(app) : Result<void>{};
    });
    auto app = builder.build(std::move(ctx), std::move(rt));
    if (!app) {
      ADD_FAILURE() << app.error();
      return -1;
    }
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(10ms);
      if (!done && handle) handle.exit(99);
    });
    auto code = app->run();
    done = true;
    watchdog.join();
    if (!code) {
      ADD_FAILURE() << code.error();
      return -1;
    }
    return *code;
  }
};

TEST(GtkPageAccess, OnlyTheTopPageOfOurWebViewsCanCall) {
  SKIP_WITHOUT_DISPLAY();
  zeva::test::TempDir dir;
  PageServer crm(0), stranger(0);
  ASSERT_TRUE(crm.ok() && stranger.ok());

  // The program's page, with a frame of the stranger's origin inside it.
  crm.page("/top", fmt::format(R"(<!doctype html><iframe src="{}/frame"></iframe><script>
    window.__ZEVA__.invoke('get_app_version').then(function (v) {{ return 'answered ' + v; }},
                                                   function (e) {{ return 'refused ' + e; }})
      .then(function (o) {{ fetch('/top-report', {{ method: 'POST', body: o }}); }});
  </script>)", stranger.origin()));
  // The stranger's page in a job-board window: it tries to catch whatever key the page library writes
  // into a message, and to find the message handler.
  stranger.page("/board", R"(<!doctype html><script>
    var stolen = [];
    Object.defineProperty(Object.prototype, 'k', { set: function (v) { stolen.push(String(v)); }, configurable: true });
    var handlers = window.webkit && window.webkit.messageHandlers;
    var seen = { handler: !!(handlers && handlers.zeva) };
    window.__ZEVA__.invoke('get_app_version').then(function (v) { return 'answered ' + v; },
                                                   function (e) { return 'refused ' + e; })
      .then(function (o) {
        seen.call = o;
        seen.stolen = stolen;
        fetch('/board-report', { method: 'POST', body: JSON.stringify(seen) });
      });
  </script>)");
  // The stranger's frame inside main: it waits for what the board caught, then tries every way to
  // call as main's page.
  stranger.page("/frame", R"(<!doctype html><script>
    var handlers = window.webkit && window.webkit.messageHandlers;
    var h = handlers && handlers.zeva;
    var seen = { handler: !!h, api: !!window.__ZEVA__ };
    try { parent.__ZEVA__.invoke('get_app_version'); seen.parent = 'reached'; } catch (e) { seen.parent = 'blocked'; }
    try { parent.document.dispatchEvent(new CustomEvent('__zeva_out', { detail: 'i7:["get_app_version",{}]' })); seen.parentDocument = 'reached'; } catch (e) { seen.parentDocument = 'blocked'; }
    function stolen() {
      return fetch('/stolen').then(function (r) {
        return r.ok ? r.json() : new Promise(function (res) { setTimeout(res, 50); }).then(stolen);
      });
    }
    stolen().then(function (keys) {
      keys.concat(['']).forEach(function (k, n) {
        if (!h) return;
        h.postMessage(k + 'i' + (900 + n) + ':["get_app_version",{}]').catch(function () {});
        h.postMessage({ k: k, t: 'i', i: 950 + n, d: '["get_app_version",{}]' }).catch(function () {});
      });
      return new Promise(function (res) { setTimeout(res, 500); });
    }).then(function () { fetch('/frame-report', { method: 'POST', body: JSON.stringify(seen) }); });
  </script>)");

  std::mutex mu;
  std::vector<CallerIdentity> callers;  // every get_app_version that reached the program
  ShellRun run(dir, crm, "/top");
  run.builder.invoke_handler([&](const AppHandle& app, IncomingCall& call) -> bool {
    if (call.command != "get_app_version") return false;
    {
      std::lock_guard lk(mu);
      callers.push_back(call.caller);
    }
    call.responder.answer(IpcAnswer::ok(app.package().version.to_string()));
    return true;
  });
  std::atomic<int> reports{0};
  auto on_report = [&](const std::string& path, const std::string& body) {
    if (path == "/board-report") {
      Json seen = Json::parse(body, nullptr, false);
      stranger.page("/stolen", seen.is_object() ? seen["stolen"].dump() : "[]");
    }
    if (ends_with(path, "-report") && ++reports == 3) run.handle.exit(0);
  };
  crm.on_post(on_report);
  stranger.on_post(on_report);
  int code = run.run(dir / "profile", [&](const AppHandle& app) -> Result<void> {
    config::WindowConfig board;
    board.label = "scraper_board";
    board.url = stranger.origin() + "/board";
    board.visible = false;
    TRY_VOID(app.create_window(board));
    return {};
  });
  EXPECT_EQ(code, 0) << "99: the watchdog ended the loop";

  auto top = crm.wait_post("/top-report", 1ms);
  auto board = stranger.wait_post("/board-report", 1ms);
  auto frame = stranger.wait_post("/frame-report", 1ms);
  ASSERT_TRUE(top && board && frame);
  EXPECT_EQ(*top, "answered 1.0.52124");
  EXPECT_EQ(Json::parse(*board), (Json{{"handler", false},
                                       {"call", "refused Command get_app_version not allowed by ACL"},
                                       {"stolen", Json::array()}}));
  EXPECT_EQ(Json::parse(*frame),
            (Json{{"handler", false}, {"api", false}, {"parent", "blocked"}, {"parentDocument", "blocked"}}));
  std::lock_guard lk(mu);
  ASSERT_EQ(callers.size(), 1u) << "only main's own page may call";
  EXPECT_EQ(callers[0].webview, "main");
  EXPECT_EQ(callers[0].url, crm.origin() + "/top");
}

TEST(GtkPageAccess, CookiesOutliveTheRun) {
  SKIP_WITHOUT_DISPLAY();
  zeva::test::TempDir dir;
  PageServer crm(0);
  ASSERT_TRUE(crm.ok());
  crm.page("/sign-in", R"(<!doctype html><script>
    document.cookie = 'sessao=abc123; max-age=3600; path=/';
    fetch('/report', { method: 'POST', body: document.cookie });
  </script>)");
  crm.page("/later", R"(<!doctype html><script>fetch('/report', { method: 'POST', body: document.cookie || 'none' });</script>)");

  auto one_run = [&](const std::string& path) -> std::optional<std::string> {
    ShellRun run(dir, crm, path);
    crm.on_post([&](const std::string& p, const std::string&) {
      if (p == "/report") run.handle.exit(0);
    });
    EXPECT_EQ(run.run(dir / "profile"), 0);
    auto body = crm.wait_post("/report", 1ms);
    crm.on_post({});
    return body;
  };
  EXPECT_EQ(one_run("/sign-in"), "sessao=abc123");
  EXPECT_EQ(one_run("/later"), "sessao=abc123") << "the sign-in must survive a restart";
}

TEST(GtkPageAccess, AChannelMessageForAnOlderDocumentNeverReachesTheNextOne) {
  SKIP_WITHOUT_DISPLAY();
  zeva::test::TempDir dir;
  PageServer crm(0);
  ASSERT_TRUE(crm.ok());
  crm.page("/first", R"(<!doctype html><script>location.replace('/second');</script>)");
  // The new document opens a channel of the same number as the old one had.
  crm.page("/second", R"(<!doctype html><script>
    var got = [];
    var ch = new window.__ZEVA__.Channel(function (m) { got.push(m); });
    window.__ZEVA__.invoke('monitor_assinar', { canal: ch, intervaloMs: 1, detalhe: false }).then(function () {
      setTimeout(function () { fetch('/report', { method: 'POST', body: JSON.stringify(got) }); }, 500);
    });
  </script>)");

  ShellRun run(dir, crm, "/first");
  uint64_t started = 0;  // main's load starts so far: the shell's number of its current document
  run.builder.on_page_load([&](const AppHandle&, const PageLoadEvent& e) {
    if (e.webview == "main" && e.phase == LoadPhase::Started) ++started;
  });
  run.builder.invoke_handler([&](const AppHandle&, IncomingCall& call) -> bool {
    if (call.command != "monitor_assinar") return false;
    ArgReader a(call.command, call.body);
    auto id = a.channel("canal");
    if (!id) return call.responder.answer(IpcAnswer::err(id.error())), true;
    // As if sent just before the navigation, handed over after it.
    for (auto [doc, text] : {std::pair{started - 1, "old page"}, std::pair{started, "this page"}}) {
      ChannelMessage m;
      m.channel = *id;
      m.document = doc;
      m.json = text;
      run.runtime->deliver("main", m);
    }
    call.responder.answer(IpcAnswer::ok(1));
    return true;
  });
  crm.on_post([&](const std::string& p, const std::string&) {
    if (p == "/report") run.handle.exit(0);
  });
  EXPECT_EQ(run.run(dir / "profile"), 0);
  auto got = crm.wait_post("/report", 1ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(started, 2u);
  EXPECT_EQ(Json::parse(*got), Json::array({"this page"}));
}

}  // namespace
}  // namespace zeva::shell::gtk
