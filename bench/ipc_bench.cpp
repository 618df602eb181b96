// In-process IPC round trips: page call -> access check -> dispatch -> answer, on the headless
// runtime. Two roads: from a page thread through the UI queue and back (what a test sees), and the
// program's own part on the UI thread alone (what a call costs the program once the engine handed it
// over). The goal is below 10 microseconds per small call.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <future>
#include <string>

#include "headless_program.hpp"

namespace {

using namespace zeva;

struct Bench {
  zeva::bench::HeadlessProgram program{std::filesystem::temp_directory_path() /
                                       ("zeva-ipc-bench-" + std::to_string(::getpid()))};
  shell::HeadlessRuntime* rt = &program.runtime();
};

Bench& bench() {
  static Bench b;
  return b;
}

Json big_argument() {
  Json args = Json::object();
  args["texto"] = std::string(64 * 1024, 'a');
  return args;
}

// Page thread -> UI queue -> router -> dispatcher -> body -> answer -> page thread.
void BM_RoundTripFromPage(benchmark::State& st, Json args) {
  auto& b = bench();
  for (auto _ : st) {
    auto a = b.rt->invoke("main", "get_app_version", InvokeBody::from_json(args)).get();
    if (a.is_error()) st.SkipWithError(a.error.c_str());
    benchmark::DoNotOptimize(a);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK_CAPTURE(BM_RoundTripFromPage, get_app_version, Json::object())->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTripFromPage, arg_64KiB_json, big_argument())->UseRealTime();

// The program's part alone, on the UI thread: access check, dispatch, body, answer.
void BM_ProgramSideOnUiThread(benchmark::State& st, std::string text_args) {
  auto& b = bench();
  auto core = b.program.app().handle().core();
  const std::string key = b.rt->invoke_key_seen();
  const std::string url = std::string(build::kProductionOrigin) + "/";
  b.rt->run_on_ui([&] {
    for (auto _ : st) {
      shell::IncomingCall c;
      c.caller = shell::CallerIdentity{"main", "main", url};
      c.command = "get_app_version";
      // The engine hands the arguments over as text; parsing them is part of the call.
      auto parsed = json_parse(text_args);
      c.body = InvokeBody::from_json(std::move(parsed).value());
      c.invoke_key = key;
      shell::IpcAnswer out;
      c.responder = shell::Responder([&out](shell::IpcAnswer a) { out = std::move(a); });
      core->on_page_call(std::move(c));
      benchmark::DoNotOptimize(out);
    }
  });
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK_CAPTURE(BM_ProgramSideOnUiThread, get_app_version, std::string("{}"));
BENCHMARK_CAPTURE(BM_ProgramSideOnUiThread, arg_64KiB_json, json_dump(big_argument()));

}  // namespace
