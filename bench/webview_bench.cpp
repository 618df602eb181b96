// Page -> program -> page round trips through the real web view (GTK runtime, WebKitGTK, the shell's
// router and access check), on a virtual display when none is set. The page times its own calls
// (performance.now) and posts the time; each benchmark iteration is one batch of calls.
//
//   small call:     get_app_version, one at a time (goal: a round trip under 0.2 ms)
//   raw 64 KiB:     a raw answer of 65,536 bytes (the size of a live-video chunk)
//   raw 8 MiB:      a raw answer of 8 MiB (a phone's media file; goal: 500 MB/s or more)
//   channel 64 KiB: raw channel messages of 65,536 bytes, page -> program asks once, program pushes
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "config/context.hpp"
#include "core/paths.hpp"
#include "e2e_support.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_runtime.hpp"
#include "shell/modules/event.hpp"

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
Z.listen('bench-go', function (ev) {
  var k = ev.payload.kind, n = ev.payload.n;
  (k === 'small' ? small(n) : k === 'raw' ? raw(n, 'celular_whatsapp_midia', 65536)
     : k === 'raw8m' ? raw(n, 'celular_whatsapp_foto', 8388608) : channel(n)).then(function (ms) { post(ms, n); },
    function (e) { post(-1, String(e)); });
}).then(function () { return fetch('/ready', { method: 'POST', body: 'ready' }); });
</script></body></html>)";

struct Harness {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<double> ms;
  uint64_t results = 0;
  shell::AppHandle app;
  PageServer* server = nullptr;

  // Asks the page for one batch and waits for its own timing, in seconds.
  std::optional<double> batch(const std::string& kind, int n) {
    std::unique_lock lk(mu);
    uint64_t before = results;
    app.emit("bench-go", Json{{"kind", kind}, {"n", n}});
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
void BM_RoundTripRaw64KiB(benchmark::State& s) { run_batches(s, "raw", 100, 65536); }
void BM_RoundTripRaw8MiB(benchmark::State& s) { run_batches(s, "raw8m", 10, 8u << 20); }
void BM_ChannelRaw64KiB(benchmark::State& s) { run_batches(s, "channel", 200, 65536); }
BENCHMARK(BM_RoundTripSmallCall)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripRaw64KiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripRaw8MiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelRaw64KiB)->UseManualTime()->Unit(benchmark::kMillisecond);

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
  char tmpl[] = "/tmp/zeva-webview-bench-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);

  std::string why;
  auto rt = shell::gtk::make_gtk_runtime_if_display(&why, root / "webview");
  if (!rt) {
    std::fprintf(stderr, "GTK runtime unavailable: %s\n", why.c_str());
    return 1;
  }
  PageServer server(0);
  server.page("/", kPage);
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
    runner = std::thread([&] {
      if (server.wait_post("/ready", 60s)) benchmark::RunSpecifiedBenchmarks();
      else std::fprintf(stderr, "the page never became ready\n");
      h.app.exit(0);
    });
    return {};
  });
  server.on_post([&](const std::string& path, const std::string& body) {
    if (path != "/result") return;
    Json j = Json::parse(body, nullptr, false);
    std::lock_guard lk(h.mu);
    h.ms = j.is_object() && j["ms"].is_number() ? std::optional<double>(j["ms"].get<double>()) : std::nullopt;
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
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  benchmark::Shutdown();
  return code && *code == 0 ? 0 : 1;
}
