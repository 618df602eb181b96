// The desktop runtime in this process, on a virtual display, under the shell's real router and access
// check: the test plays the program's command bodies, a page served on 127.0.0.1 plays the CRM.
#include "shell/gtk/gtk_runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "config/context.hpp"
#include "core/paths.hpp"
#include "e2e_support.hpp"
#include "shell/app.hpp"
#include "shell/modules/event.hpp"
#include "support/test_support.hpp"

namespace zeva::shell::gtk {
namespace {

using namespace zeva::e2e;

// A rolling sum, s * 31 + byte, wrapping at 32 bits: the bytes 1, 2 give 1 * 31 + 2 = 33. Order
// counts as well as content, so the checks compare it with the sums the page reports instead of
// sending whole buffers back.
uint32_t page_sum(const Bytes& b) {
  uint32_t s = 0;
  for (uint8_t c : b) s = s * 31 + c;
  return s;
}

// Repeatable bytes: pattern(4, 3) is 3, 10, 17, 24. The cast keeps the low 8 bits, and since 7 is
// odd all 256 values come up before the run repeats. The seed tells buffers of equal length apart.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed);
  return b;
}

TEST(GtkRuntime, NoDisplayMeansNoRuntime) {
  std::string why;
  zeva::test::ScopedEnv x("DISPLAY", std::nullopt), w("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(make_gtk_runtime_if_display(&why), nullptr);
  EXPECT_NE(why.find("no display"), std::string::npos) << why;
}

TEST(GtkRuntime, CarriesEveryKindOfMessageBetweenPageAndProgram) {
  if (process_display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start: the desktop runtime cannot be tested here";
  zeva::test::TempDir dir;
  // Declared after the directory they point into, so they are destroyed before it, and set before
  // the runtime is made.
  zeva::test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string()), cache("XDG_CACHE_HOME", (dir / "cache").string());

  // Port 0 leaves the choice of a free port to the system, so every address below is built from
  // origin().
  PageServer server(0);
  ASSERT_TRUE(server.ok());
  server.page("/harness", zeva::test::read_file(zeva::test::source_dir() / "tests/e2e/harness_page.html"));
  // A sign-in popup shares its opener's scripts and message handler (the engine's rule for related
  // views) but must not be able to speak for the window that opened it: the handler is out of its
  // page's reach, and its calls are refused at once.
  server.page("/popup", R"(<!doctype html><script>
    var handlers = window.webkit && window.webkit.messageHandlers;
    var seen = { opener: !!window.opener, handler: !!(handlers && handlers.zeva) };
    var call = window.__ZEVA__.invoke('get_app_version');
    Promise.race([call.then(function (v) { return 'answered ' + v; }, function (e) { return 'refused ' + e; }),
                  new Promise(function (r) { setTimeout(function () { r('no answer'); }, 1500); })])
      .then(function (outcome) {
        seen.call = outcome;
        fetch('/popup-report', { method: 'POST', body: JSON.stringify(seen) });
      });
  </script>)");

  std::string why;
  auto rt = make_gtk_runtime_if_display(&why);
  ASSERT_NE(rt, nullptr) << why;
  EXPECT_EQ(rt->name(), "gtk");

  config::Context ctx = config::build_app_context({});
  ctx.config.frontend_dist = {server.origin() + "/", true};
  ctx.config.windows.at(0).url = server.origin() + "/harness";
  ctx.config.windows.at(0).visible = true;

  // Guards what the callbacks below record, from loads to print_outcome, and udids. It is not
  // recursive: a callback lets go of it before it calls anything that can lead to another
  // callback.
  std::mutex mu;
  std::vector<PageLoadEvent> loads;
  std::vector<NewWindowRequest> popups;
  // Two layers: an empty optional means the callback never ran, an error inside means it ran and
  // failed. The final checks tell these apart.
  std::optional<Result<Json>> eval_result;
  bool runtime_window = false;
  std::optional<LogicalPosition> parked_at;
  std::optional<bool> parked_visible;
  std::optional<LogicalSize> parked_size;
  std::optional<Result<void>> print_outcome;
  AppHandle handle;
  std::vector<size_t> udids;  // the lengths of celular_contatos's udid, in the order the calls came

  const Bytes media = pattern(200000, 3);
  // An answer whose JSON text is longer than the page's messages carry (it travels in the block).
  Json notes = Json::array();
  // Each entry takes 25 bytes plus the digits of i in compact UTF-8, so the array comes to about
  // 88 kB. U+2028 is a line separator that JSON allows unescaped inside a string.
  for (int i = 0; i < 3000; ++i) notes.push_back(Json{{"i", i}, {"t", "olá ✓ \u2028"}});
  // The one-byte chunk sits between large ones, so a short message that overtook a long one would
  // show up in the order the page reports.
  std::vector<Bytes> chunks = {pattern(65536, 1), pattern(65536, 2), pattern(1, 9), pattern(65536, 4)};

  AppBuilder b;
  b.paths(AppPaths::under(dir.path(), ctx.config.identifier));
  b.module(std::make_shared<EventModule>());
  b.on_new_window([&](const AppHandle&, const NewWindowRequest& r) {
    std::lock_guard lk(mu);
    popups.push_back(r);
    return ends_with(r.url, "/popup") ? NewWindowDecision::Allow : NewWindowDecision::Deny;
  });
  b.on_page_load([&](const AppHandle& app, const PageLoadEvent& e) {
    {
      std::lock_guard lk(mu);
      loads.push_back(e);
    }
    // Only the navigation made after both page reports ends at /missing, so the steps below run
    // once the message checks are over. The 404 answer still arrives as a finished load.
    if (e.phase != LoadPhase::Finished || !ends_with(e.url, "/missing")) return;
    // Last step: a window made at run time, parked off screen and hidden.
    config::WindowConfig cfg;
    cfg.label = "scraper_parked";
    cfg.url = "about:blank";
    cfg.x = -32000;
    cfg.y = -32000;
    cfg.visible = false;
    cfg.skip_taskbar = true;
    cfg.resizable = false;
    cfg.incognito = true;
    cfg.width = 816;
    cfg.height = 1056;
    auto w = app.create_window(cfg);
    {
      std::lock_guard lk(mu);
      runtime_window = w.has_value();
      if (w) {
        // A getter that fails leaves its optional empty, which the checks after the loop report.
        if (auto p = w->position()) parked_at = *p;
        if (auto v = w->is_visible()) parked_visible = *v;
        if (auto sz = w->size()) parked_size = *sz;
      }
    }
    // Printing without a dialog: a printer that does not exist fails through the callback.
    PrintSettings ps;
    ps.printer = "zeva-no-such-printer";
    // The callback outlives this page-load call, so it holds its own copy of app. The test's
    // locals are captured by reference and stay alive because run() returns first.
    app.window("main")->print_async(ps, [&, app](Result<void> r) {
      {
        std::lock_guard lk(mu);
        print_outcome = std::move(r);
      }
      // The normal end of the run. Code 0 sets it apart from 3, no main window, and 99, the
      // watchdog.
      app.exit(0);
    });
  });
  // True means the command was taken and its responder used or handed on; false leaves an unknown
  // command to the caller.
  b.invoke_handler([&](const AppHandle& app, IncomingCall& call) -> bool {
    const std::string& c = call.command;
    if (c == "get_app_version") {
      call.responder.answer(IpcAnswer::ok(app.package().version.to_string()));
    } else if (c == "celular_whatsapp_midia") {
      call.responder.answer(IpcAnswer::bytes(media));
    } else if (c == "celular_sms") {
      // The comma expression sends the error and then returns true: a refused argument is still a
      // handled command.
      if (!call.body.is_bytes) return call.responder.answer(IpcAnswer::err("expected bytes")), true;
      call.responder.answer(IpcAnswer::ok(Json{{"bytes", call.body.bytes.size()}, {"last", call.body.bytes.back()}}));
    } else if (c == "celular_notas") {
      // The task may run after this handler has returned, so it takes copies of the responder and
      // of the notes.
      app.runtime().spawn([r = call.responder, notes] { r.answer(IpcAnswer::ok(notes)); });
    } else if (c == "celular_estado") {
      call.responder.answer(IpcAnswer::err("Nenhum iPhone conectado."));
    } else if (c == "celular_contatos") {
      ArgReader a(c, call.body);
      auto udid = a.text("udid");
      if (udid) {
        std::lock_guard lk(mu);
        udids.push_back(udid->size());
      }
      // Answered as text already written, as the phone's lists are: the page reads the same value.
      call.responder.answer(udid ? IpcAnswer::json_text(JsonText{json_dump(Json{{"udid", *udid}})}) : IpcAnswer::err(udid.error()));
    } else if (c == "monitor_assinar") {
      ArgReader a(c, call.body);
      auto id = a.channel("canal");
      if (!id) return call.responder.answer(IpcAnswer::err(id.error())), true;
      Channel ch = app.channel(call.caller.webview, *id);
      Responder r = call.responder;
      // From another thread, as a command task would: the answer first, then the messages.
      app.runtime().spawn([r, ch, chunks] {
        r.answer(IpcAnswer::ok(42));
        // Each chunk is preceded by its index, so the page should log answer:42, 0, raw:65536:sum,
        // 1 and so on: nine entries for four chunks.
        for (size_t i = 0; i < chunks.size(); ++i) {
          ch.send(Json(i));
          ch.send_raw(chunks[i]);
        }
      });
    } else {
      return false;
    }
    return true;
  });
  std::optional<Result<void>> tray_made, tooltip_set, menu_set;
  b.setup([&](const AppHandle& app) -> Result<void> {
    handle = app;
    TraySpec tray{"zeva-tray", config::default_window_icon(), "ZEVA CRM",
                  {{"open", "Abrir ZEVA CRM"}, {"", "", true, true}, {"quit", "Sair"}}, "Mostrar/ocultar"};
    // The tray results are kept and setup succeeds regardless, so a tray failure is reported by
    // the checks at the end and the message tests still run.
    tray_made = app.tray_create(tray, [](const TrayEvent&) {});
    tooltip_set = app.tray_set_tooltip("zeva-tray", "ZEVA CRM — 3 não lidas");
    menu_set = app.tray_set_menu("zeva-tray", {{"quit", "Sair"}});
    return {};
  });
  // Context and runtime are moved away here; whatever needs ctx, such as the identifier in the
  // paths, has to be read earlier.
  auto app = b.build(std::move(ctx), std::move(rt));
  ASSERT_TRUE(app) << app.error();

  std::atomic<int> reports{0};
  server.on_post([&](const std::string& path, const std::string&) {
    if (path != "/report" && path != "/popup-report") return;
    // The page and the popup may report in either order. The atomic count lets exactly one post,
    // the second, go on to the next step.
    if (++reports != 2) return;
    handle.run_on_ui([&] {
      auto main = handle.window("main");
      if (!main) return handle.exit(3);
      // The script should give the page's title and 3, as in "runtime harness:3". Its callback
      // records that and then navigates to /missing, which sets off the last step.
      main->eval_with_result_async("document.title + ':' + (1 + 2)", [&, main](Result<Json> r) {
        {
          std::lock_guard lk(mu);
          eval_result = std::move(r);
        }
        (void)main->navigate(server.origin() + "/missing");
      });
    });
  });
  // Watchdog: the loop ends even when the page never reports.
  std::atomic<bool> done{false};
  // 3000 waits of 10 ms give the run at least 30 s. The done flag cuts the wait short after a
  // normal end.
  std::thread watchdog([&] {
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(10ms);
    if (!done && handle) handle.exit(99);
  });
  auto code = app->run();
  done = true;
  // Joined before the first assertion below: a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the process.
  watchdog.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << "99: the watchdog ended the loop";

  // The loop has ended, so the report is either here already or will not come; a token wait is
  // enough.
  auto report_text = server.wait_post("/report", 1ms);
  if (!report_text) {
    std::lock_guard lk(mu);
    for (const auto& e : loads)
      ADD_FAILURE() << "load " << (e.phase == LoadPhase::Started ? "started " : "finished ") << e.webview << " " << e.url
                    << " status " << e.http_status.value_or(0) << " " << e.error_text;
  }
  ASSERT_TRUE(report_text);
  Json r = Json::parse(*report_text);
  // Adds the whole report to the message of each later failure in this test.
  SCOPED_TRACE(r.dump(2));
  EXPECT_EQ(r["api"], true);
  EXPECT_EQ(r["version"]["ok"], "1.0.52124");
  EXPECT_EQ(r["raw"]["ok"], (Json{{"isBuffer", true}, {"length", media.size()}, {"sum", page_sum(media)}}));
  EXPECT_EQ(r["bytes_call"]["ok"], (Json{{"bytes", 4}, {"last", 250}}));
  EXPECT_EQ(r["long"]["ok"], (Json{{"n", 3000}, {"last", notes.back()}, {"rawLength", media.size()}, {"rawSum", page_sum(media)}}));
  EXPECT_EQ(r["error"]["err"], "Nenhum iPhone conectado.");
  EXPECT_EQ(r["acl"]["err"], "Command plugin:log|log not allowed by ACL");
  // Quotes, U+2028 and a closing script tag are the characters that would break a value pasted
  // into script text unescaped.
  EXPECT_EQ(r["unicode"]["ok"]["udid"], "olá \u2028 \"aspas\" </script>");
  EXPECT_EQ(r["long_arguments"]["ok"], Json::array({1 << 20, "s"}));
  Json order = Json::array({"answer:42"});
  for (size_t i = 0; i < chunks.size(); ++i) {
    order.push_back(i);
    order.push_back(fmt::format("raw:{}:{}", chunks[i].size(), page_sum(chunks[i])));
  }
  EXPECT_EQ(r["channel"]["ok"], order);
  EXPECT_EQ(r["event"]["ok"], (Json{{"n", 1}}));
  EXPECT_EQ(r["unlisten"]["ok"], (Json{{"seen", {1}}, {"marker", "end"}}));
  EXPECT_EQ(r["popup"], "opened");
  auto popup = server.wait_post("/popup-report", 1ms);
  ASSERT_TRUE(popup);
  EXPECT_EQ(Json::parse(*popup),
            (Json{{"opener", true}, {"handler", false}, {"call", "refused a popup window cannot call the program"}}));

  ASSERT_TRUE(tray_made && tooltip_set && menu_set);
  EXPECT_TRUE(*tray_made) << tray_made->error();
  EXPECT_TRUE(*tooltip_set) << tooltip_set->error();
  EXPECT_TRUE(*menu_set) << menu_set->error();

  std::lock_guard lk(mu);
  // Length in UTF-8 bytes, not characters: 26 for these 23 characters, as á takes two bytes and
  // U+2028 three.
  const size_t unicode = std::string("olá \u2028 \"aspas\" </script>").size();
  // The one-byte argument was sent after the one of 1048576 bytes and must not arrive ahead of it.
  EXPECT_EQ(udids, (std::vector<size_t>{unicode, 1 << 20, 1})) << "the calls did not come in the order they were sent";
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].opener, "main");
  EXPECT_EQ(popups[0].url, server.origin() + "/popup");

  ASSERT_TRUE(eval_result.has_value());
  ASSERT_TRUE(*eval_result) << eval_result->error();
  EXPECT_EQ(**eval_result, "runtime harness:3");

  // Gives the first matching load of the main window, or null. Other windows' loads are recorded
  // too, hence the label test. The pointer goes into loads and holds while the lock keeps the
  // vector unchanged.
  auto find_load = [&](std::string_view suffix, LoadPhase phase) -> const PageLoadEvent* {
    for (const auto& e : loads)
      if (e.webview == "main" && ends_with(e.url, suffix) && e.phase == phase) return &e;
    return nullptr;
  };
  const PageLoadEvent* started = find_load("/harness", LoadPhase::Started);
  const PageLoadEvent* finished = find_load("/harness", LoadPhase::Finished);
  ASSERT_TRUE(started && finished);
  EXPECT_EQ(finished->http_status, 200);
  EXPECT_EQ(finished->error, LoadError::None);
  const PageLoadEvent* missing = find_load("/missing", LoadPhase::Finished);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->http_status, 404);
  EXPECT_EQ(missing->error, LoadError::Http);

  EXPECT_TRUE(runtime_window);
  ASSERT_TRUE(parked_at.has_value());
  EXPECT_EQ(parked_at->x, -32000);
  EXPECT_EQ(parked_at->y, -32000);
  // An empty optional does not equal false, so this also fails when visibility could not be read.
  EXPECT_EQ(parked_visible, false);
  ASSERT_TRUE(print_outcome.has_value());
  EXPECT_FALSE(*print_outcome);
  ASSERT_TRUE(parked_size.has_value());
  EXPECT_EQ(parked_size->width, 816);
  EXPECT_EQ(parked_size->height, 1056);
}

}  // namespace
}  // namespace zeva::shell::gtk
