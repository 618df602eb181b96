// Log lines per second through the file sink (the size rule keeps a byte count; no stat per line),
// page-record JSON writes per second, and the parse of 4 MiB (four times the largest settings store the
// program reads) as one object of small keys, the worst shape for an object that keeps its keys in order;
// and an object of keys chosen to fall on the same slots of the standard string hash against one of as
// many ordinary keys of the same length.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "support/colliding_keys.hpp"

namespace fs = std::filesystem;
using namespace zeva;

static void BM_LogLineToFile(benchmark::State& state) {
  auto dir = *make_private_dir(fs::temp_directory_path(), "zeva-bench-");
  auto sink = std::shared_ptr<LogFileSink>(std::move(*LogFileSink::open(dir / "ZEVA CRM.log")));
  Logger::instance().clear_sinks();
  Logger::instance().add_sink(sink);
  for (auto _ : state) {
    log(Level::Info, "zeva_crm_lib::celular_whatsapp", "[celular] um banco da categoria ficou fora: database disk image is malformed");
  }
  Logger::instance().clear_sinks();
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_LogLineToFile);

static void BM_LogDroppedDebug(benchmark::State& state) {
  for (auto _ : state) log(Level::Debug, "zeva_crm_lib", "dropped");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDroppedDebug);

static void BM_JsonRecordWrite(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    Json m = Json::object();
    m["id"] = "3EB0C767D26A1D1B2C44";
    m["chat"] = "5511999990000@s.whatsapp.net";
    m["deMim"] = false;
    m["data"] = 1734567890123.0;
    m["tipo"] = 0;
    m["texto"] = "Olá, tudo bem? Segue o orçamento.";
    m["autor"] = nullptr;
    m["midia"] = nullptr;
    std::string s = json_dump(m);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonRecordWrite);

static void BM_JsonParseStoreOfManyKeys(benchmark::State& state) {
  std::string text = "{";
  for (size_t i = 0; text.size() < (size_t{4} << 20) - 32; ++i) text += "\"" + std::to_string(i) + "\":0,";
  text.back() = '}';
  for (auto _ : state) {
    auto j = json_parse(text);
    if (!j) state.SkipWithError(j.error().c_str());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParseStoreOfManyKeys)->Unit(benchmark::kMillisecond);

// Arguments: the number of keys, and 1 for keys chosen to collide (0: ordinary keys).
static void BM_JsonParseCollidingKeys(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  size_t slots = 64;
  while (slots < 2 * (count + 1)) slots *= 2;  // the key index's largest table for that many keys
  const std::string text = test::object_of_keys(state.range(1) ? test::colliding_keys(count, slots) : test::ordinary_keys(count));
  for (auto _ : state) {
    auto j = json_parse(text);
    if (!j) state.SkipWithError(j.error().c_str());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParseCollidingKeys)->Args({8000, 0})->Args({8000, 1})->Args({64000, 0})->Args({64000, 1})->Unit(benchmark::kMillisecond);
