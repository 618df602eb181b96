// Page -> program -> page round trips through the real web view (GTK runtime, WebKitGTK, the shell's
// router and access check), on a virtual display when none is set. The page times its own calls
// (performance.now) and posts the time; each benchmark iteration is one batch of calls.
//
//   small call:     get_app_version, one at a time (goal: a round trip under 0.2 ms, and at most 1.1
//                   times the bare relay below, measured in the same run)
//   bare relay:     the floor of a small call: a page script hands a text to a script of another world
//                   in the same page, which posts it to a message handler whose reply comes back the
//                   same way, with nothing of the program's in between (a web view of its own, made
//                   by this benchmark; its page is served by the same server)
//   held relay:     the same floor in a page that keeps one message of its own waiting for a reply, as
//                   every page of the program that listens for events keeps its pull of the inbox
//                   waiting (the small call's page does: it listens for the benchmark's requests)
//   raw 64 KiB:     a raw answer of 65,536 bytes (the size of a live-video chunk)
//   raw 8 MiB:      a raw answer of 8 MiB (a phone's media file; goal: 500 MB/s or more)
//   channel 64 KiB: raw channel messages of 65,536 bytes, page -> program asks once, program pushes
//   UI while 256 MiB raw / 32 MiB JSON: one answer of 256 MiB of bytes, or of a JSON text of 32 MiB,
//                   answered from a pool thread as a whole-file read is, while the page keeps making
//                   small calls: the longest wait of a small call meanwhile (ui_wait_ms), and the
//                   large call's own time (total_ms)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "config/context.hpp"
#include "core/paths.hpp"
#include "e2e_support.hpp"
#include "once.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_runtime.hpp"
#include "shell/modules/event.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

using namespace zeva;
using namespace zeva::e2e;

constexpr const char* kPage = R"(<!doctype html><html><body><script>
var Z = window.__ZEVA__;
function post(ms, n) { return fetch('/result', { method: 'POST', body: JSON.stringify({ ms: ms, n: n }) }); }
async function small(n) {
  var t0 = performance.now();
  for (var i = 0; i < n; i++) await Z.invoke('get_app_version');
  return performance.now() - t0;
}
async function raw(n, cmd, size) {
  var t0 = performance.now();
  for (var i = 0; i < n; i++) { var b = await Z.invoke(cmd, { udid: 'u', qual: 'q', id: 'm', caminho: 'c' }); if (b.byteLength !== size) throw 'size'; }
  return performance.now() - t0;
}
function channel(n) {
  return new Promise(function (resolve, reject) {
    var got = 0, t0 = performance.now();
    var ch = new Z.Channel(function (m) { if (++got === n) resolve(performance.now() - t0); });
    Z.invoke('monitor_assinar', { canal: ch, intervaloMs: n, detalhe: false }).catch(reject);
  });
}
async function during(cmd) {
  var longest = 0, done = false, t0 = performance.now();
  var large = Z.invoke(cmd, { udid: 'u', qual: 'q', id: 'm', caminho: 'c' }).then(function (v) { done = true; return v; });
  while (!done) {
    var s = performance.now();
    await Z.invoke('get_app_version');
    longest = Math.max(longest, performance.now() - s);
    await new Promise(function (r) { setTimeout(r, 1); });
  }
  var v = await large;
  if (cmd === 'celular_notas' ? v.length !== 32 * 1024 * 1024 : v.byteLength !== 256 * 1024 * 1024) throw 'size';
  return { wait: longest, total: performance.now() - t0 };
}
Z.listen('bench-go', function (ev) {
  var k = ev.payload.kind, n = ev.payload.n;
  if (k === 'big' || k === 'long') {
    during(k === 'big' ? 'celular_foto_do_album' : 'celular_notas').then(function (r) { post(r.wait, r.total); },
      function (e) { post(-1, String(e)); });
    return;
  }
  (k === 'small' ? small(n) : k === 'raw' ? raw(n, 'celular_whatsapp_midia', 65536)
     : k === 'raw8m' ? raw(n, 'celular_whatsapp_foto', 8388608) : channel(n)).then(function (ms) { post(ms, n); },
    function (e) { post(-1, String(e)); });
}).then(function () { return fetch('/ready', { method: 'POST', body: 'ready' }); });
</script></body></html>)";

// The bare relay's page: the page's script and, in a world of its own, the script that reaches the
// handler; they talk through events on the document, as the page library and its relay do.
constexpr const char* kBarePage = R"(<!doctype html><html><body><script>
var waiting = null;
document.addEventListener('bare-in', function (e) { var w = waiting; waiting = null; w(e.detail); });
function ask(text) {
  return new Promise(function (resolve) { waiting = resolve; document.dispatchEvent(new CustomEvent('bare-out', { detail: text })); });
}
async function runBare(n) {
  var t0 = performance.now();
  for (var i = 0; i < n; i++) await ask('i' + (i + 1) + ':["get_app_version",{}]');
  var ms = performance.now() - t0;
  fetch('/result', { method: 'POST', body: JSON.stringify({ ms: ms, n: n }) });
}
fetch(location.pathname + '-ready', { method: 'POST', body: 'ready' });
</script></body></html>)";

// The held relay's page first posts a message that is never answered while the page lives.
constexpr const char* kBareRelay = R"((function () {
  var h = window.webkit.messageHandlers.bare;
  if (window.__bareHold) h.postMessage('hold');
  document.addEventListener('bare-out', function (e) {
    h.postMessage(e.detail).then(function (r) {
      document.dispatchEvent(new CustomEvent('bare-in', { detail: r }));
    });
  });
})();)";

// Replies held by the held relay's view, given back when the benchmark ends (UI thread only).
std::vector<WebKitScriptMessageReply*> g_held;

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer held) {
  static const char kAnswer[] = R"([null,["a",1,0,"1.0.52124"]])";
  if (held && g_held.empty()) {
    g_held.push_back(webkit_script_message_reply_ref(reply));
    return TRUE;
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(v), kAnswer);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// A visible window with a web view of its own, on the UI thread. Its engine keeps nothing on disk: the
// engine's default context would make its data and cache folders in the user's home.
WebKitWebView* make_bare_view(const std::string& url, bool held) {
  static WebKitWebContext* const bare_context = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string relay = std::string(held ? "window.__bareHold = true;" : "") + kBareRelay;
  WebKitUserScript* us = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "bare", nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_bare_message), held ? &g_held : nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", "bare");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", bare_context, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 400, 300);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(view, url.c_str());
  return view;
}

struct Harness {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<double> ms;
  double n = 0;  // what the page posted beside its time (the large call's time, for "big" and "long")
  uint64_t results = 0;
  shell::AppHandle app;
  PageServer* server = nullptr;
  WebKitWebView* bare = nullptr;       // UI thread only
  WebKitWebView* bare_held = nullptr;  // UI thread only

  // Asks the page for one batch and waits for its own timing, in seconds.
  std::optional<double> batch(const std::string& kind, int n) {
    std::unique_lock lk(mu);
    uint64_t before = results;
    if (kind == "bare" || kind == "bare-held") {
      app.run_on_ui([this, n, view = kind == "bare" ? bare : bare_held] {
        std::string script = "runBare(" + std::to_string(n) + ")";
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      });
    } else {
      app.emit("bench-go", Json{{"kind", kind}, {"n", n}});
    }
    if (!cv.wait_for(lk, 60s, [&] { return results != before; })) return std::nullopt;
    if (!ms || *ms < 0) return std::nullopt;
    return *ms / 1000.0;
  }
};

Harness* g_harness = nullptr;

void run_batches(benchmark::State& state, const std::string& kind, int n, size_t bytes_each) {
  for (auto _ : state) {
    auto secs = g_harness->batch(kind, n);
    if (!secs) {
      state.SkipWithError("the page did not answer");
      break;
    }
    state.SetIterationTime(*secs);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  if (bytes_each) state.SetBytesProcessed(int64_t(state.iterations()) * n * int64_t(bytes_each));
}

void BM_RoundTripSmallCall(benchmark::State& s) { run_batches(s, "small", 200, 0); }
void BM_BareRelayFloor(benchmark::State& s) { run_batches(s, "bare", 200, 0); }

// The small call beside its floors: batches of each in turn, so that all see the same machine; the
// ratio of the medians is the figure ("ratio" over the bare relay, "ratio_held" over the held one).
void BM_SmallCallOverBareRelay(benchmark::State& state) {
  std::vector<double> ours, floor, held;
  for (auto _ : state) {
    auto a = g_harness->batch("small", 200);
    auto b = g_harness->batch("bare", 200);
    auto c = g_harness->batch("bare-held", 200);
    if (!a || !b || !c) {
      state.SkipWithError("the page did not answer");
      break;
    }
    ours.push_back(*a);
    floor.push_back(*b);
    held.push_back(*c);
    state.SetIterationTime(*a + *b + *c);
  }
  if (ours.empty()) return;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double m_ours = median(ours), m_floor = median(floor), m_held = median(held);
  state.counters["small_us"] = m_ours / 200 * 1e6;
  state.counters["bare_us"] = m_floor / 200 * 1e6;
  state.counters["held_us"] = m_held / 200 * 1e6;
  state.counters["ratio"] = m_ours / m_floor;
  state.counters["ratio_held"] = m_ours / m_held;
}
void BM_RoundTripRaw64KiB(benchmark::State& s) { run_batches(s, "raw", 100, 65536); }
void BM_RoundTripRaw8MiB(benchmark::State& s) { run_batches(s, "raw8m", 10, 8u << 20); }
void BM_ChannelRaw64KiB(benchmark::State& s) { run_batches(s, "channel", 200, 65536); }
// A large answer on its way while the page keeps calling: the longest wait of a small call.
// Beside the page's own figure, the program's UI thread is probed every few milliseconds with an
// empty task (ui_thread_ms: its longest wait), which tells a held UI thread from a page that handles
// its answers in order behind the large one.
void BM_UiWhileLargeAnswer(benchmark::State& state, std::string kind) {
  double longest = 0, total = 0;
  std::atomic<int64_t> thread_us{0};
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread probe([&] {
      while (!done) {
        auto t0 = std::chrono::steady_clock::now();
        (void)g_harness->app.run_on_ui_wait([] {});
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        if (us > thread_us) thread_us = us;
        std::this_thread::sleep_for(5ms);
      }
    });
    auto wait = g_harness->batch(kind, 1);
    done = true;
    probe.join();
    if (!wait) {
      state.SkipWithError("the page did not answer");
      break;
    }
    longest = std::max(longest, *wait);
    total = std::max(total, g_harness->n);
    state.SetIterationTime(g_harness->n / 1000);
  }
  state.counters["ui_wait_ms"] = longest * 1000;
  state.counters["ui_thread_ms"] = double(thread_us) / 1000;
  state.counters["total_ms"] = total;
}
BENCHMARK(BM_RoundTripSmallCall)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRelayFloor)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallCallOverBareRelay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(zeva::bench::iterations(30));
BENCHMARK(BM_RoundTripRaw64KiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripRaw8MiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelRaw64KiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UiWhileLargeAnswer, raw_256MiB, std::string("big"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(zeva::bench::iterations(3));
BENCHMARK_CAPTURE(BM_UiWhileLargeAnswer, json_32MiB, std::string("long"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(zeva::bench::iterations(3));

// The run's folder (the web view's data, the program's folders), removed however main returns.
struct RunFolder {
  std::filesystem::path path;
  RunFolder() {
    auto d = make_private_dir(std::filesystem::temp_directory_path(), "zeva-webview-bench-");
    if (!d) {
      std::fprintf(stderr, "no folder for the run: %s\n", d.error().c_str());
      std::exit(1);
    }
    path = *d;
  }
  ~RunFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::optional<VirtualDisplay> xvfb;
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) {
    auto bin = find_in_path("Xvfb");
    if (!bin) {
      std::fprintf(stderr, "no display and no Xvfb: the web-view benchmark cannot run\n");
      return 0;
    }
    xvfb.emplace(*bin);
    if (xvfb->name().empty()) return 1;
    ::setenv("DISPLAY", xvfb->name().c_str(), 1);
  }
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  // GTK's settings from memory and no shader cache of the GL library: the desktop's settings store and
  // the GL library would make their cache files in the home folder.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  const RunFolder folder;
  const std::filesystem::path& root = folder.path;

  std::string why;
  auto rt = shell::gtk::make_gtk_runtime_if_display(&why, root / "webview");
  if (!rt) {
    std::fprintf(stderr, "GTK runtime unavailable: %s\n", why.c_str());
    return 1;
  }
  PageServer server(0);
  server.page("/", kPage);
  server.page("/bare", kBarePage);
  server.page("/bare-held", kBarePage);
  Harness h;
  h.server = &server;
  g_harness = &h;

  config::Context ctx = config::build_app_context({});
  ctx.config.frontend_dist = {server.origin() + "/", true};
  ctx.config.windows.at(0).url = server.origin() + "/";
  ctx.config.windows.at(0).visible = true;  // hidden pages get throttled timers
  const Bytes chunk(65536, 0x42);
  const Bytes media(8u << 20, 0x43);

  shell::AppBuilder b;
  b.paths(AppPaths::under(root, ctx.config.identifier));
  b.module(std::make_shared<shell::EventModule>());
  b.invoke_handler([&](const shell::AppHandle& app, shell::IncomingCall& call) -> bool {
    if (call.command == "get_app_version") {
      call.responder.answer(shell::IpcAnswer::ok(app.package().version.to_string()));
    } else if (call.command == "celular_whatsapp_midia") {
      call.responder.answer(shell::IpcAnswer::bytes(chunk));
    } else if (call.command == "celular_whatsapp_foto") {
      call.responder.answer(shell::IpcAnswer::bytes(media));
    } else if (call.command == "celular_foto_do_album") {
      app.runtime().spawn([r = call.responder] { r.answer(shell::IpcAnswer::bytes(Bytes(256u << 20, 0x44))); });
    } else if (call.command == "celular_notas") {
      app.runtime().spawn([r = call.responder] { r.answer(shell::IpcAnswer::ok(std::string(32u << 20, 'n'))); });
    } else if (call.command == "monitor_assinar") {
      ArgReader a(call.command, call.body);
      auto id = a.channel("canal");
      auto n = a.u32("intervaloMs");
      if (!id || !n) return call.responder.answer(shell::IpcAnswer::err("bad args")), true;
      shell::Channel ch = app.channel(call.caller.webview, *id);
      call.responder.answer(shell::IpcAnswer::ok(1));
      app.runtime().spawn([ch, n = *n, &chunk] {
        for (uint32_t i = 0; i < n; ++i) ch.send_raw(chunk);
      });
    } else {
      return false;
    }
    return true;
  });
  std::thread runner;
  b.setup([&](const shell::AppHandle& app) -> Result<void> {
    h.app = app;
    h.bare = make_bare_view(server.origin() + "/bare", false);
    h.bare_held = make_bare_view(server.origin() + "/bare-held", true);
    runner = std::thread([&] {
      const bool ready = server.wait_post("/ready", 60s) && server.wait_post("/bare-ready", 60s) &&
                         server.wait_post("/bare-held-ready", 60s);
      if (ready) benchmark::RunSpecifiedBenchmarks();
      else std::fprintf(stderr, "the pages never became ready\n");
      h.app.run_on_ui([] {
        for (auto* r : g_held) webkit_script_message_reply_unref(r);
        g_held.clear();
      });
      h.app.exit(ready ? 0 : 1);
    });
    return {};
  });
  server.on_post([&](const std::string& path, const std::string& body) {
    if (path != "/result") return;
    Json j = Json::parse(body, nullptr, false);
    std::lock_guard lk(h.mu);
    h.ms = j.is_object() && j["ms"].is_number() ? std::optional<double>(j["ms"].get<double>()) : std::nullopt;
    h.n = j.is_object() && j["n"].is_number() ? j["n"].get<double>() : 0;
    ++h.results;
    h.cv.notify_all();
  });
  auto app = b.build(std::move(ctx), std::move(rt));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  auto code = app->run();
  if (runner.joinable()) runner.join();
  benchmark::Shutdown();
  return code && *code == 0 ? 0 : 1;
}
