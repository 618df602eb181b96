// Reader timings on databases the size of a heavy phone. Run with scripts/bench or directly:
//   build/<dir>/bench/celular_readers_bench
// The databases are made once per run in a private temporary folder, removed when the run ends.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bancos_grandes.hpp"
#include "celular/contatos.hpp"
#include "celular/sms.hpp"
#include "celular/texto_livre.hpp"

namespace fs = std::filesystem;
using namespace zeva;
using zeva::bench::contatos_db;
using zeva::bench::heap_em_uso;
using zeva::bench::sms_db;

namespace {

// "MiB_resposta": the heap the answer holds once read (the reading keeps nothing else).
void BM_LerSms(benchmark::State& state) {
  const fs::path arquivo = sms_db(static_cast<int>(state.range(0)), state.range(1) != 0);
  size_t lidas = 0, bytes = 0;
  {
    const size_t antes = heap_em_uso();
    auto b = db::Database::open_read_only(arquivo).value();
    auto r = celular::ler_sms(b);
    (void)b.close();
    bytes = heap_em_uso() - antes;
  }
  for (auto _ : state) {
    auto b = db::Database::open_read_only(arquivo).value();
    auto r = celular::ler_sms(b);
    if (!r) state.SkipWithError(r.error().c_str());
    else lidas = r->size();
  }
  state.counters["respostas"] = static_cast<double>(lidas);
  state.counters["MiB_resposta"] = static_cast<double>(bytes) / (1 << 20);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LerSms)->ArgNames({"mensagens", "indice"})
    ->Args({10000, 1})->Args({100000, 1})->Args({500000, 1})
    ->Args({10000, 0})->Args({100000, 0})->Args({500000, 0})
    ->Unit(benchmark::kMillisecond);

void BM_LerContatos(benchmark::State& state) {
  const fs::path arquivo = contatos_db(static_cast<int>(state.range(0)), state.range(1) != 0);
  size_t lidos = 0;
  for (auto _ : state) {
    auto b = db::Database::open_read_only(arquivo).value();
    auto r = celular::ler_contatos(b);
    if (!r) state.SkipWithError(r.error().c_str());
    else lidos = r->size();
  }
  state.counters["contatos"] = static_cast<double>(lidos);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LerContatos)->ArgNames({"pessoas", "indice"})
    ->Args({5000, 1})->Args({10000, 1})->Args({20000, 1})
    ->Args({2000, 0})->Args({5000, 0})->Args({10000, 0})
    ->Unit(benchmark::kMillisecond);

// A megabyte of note-like text (words, phones, e-mails, dates, document numbers) and a megabyte of
// nothing but digits and phone punctuation.
std::string texto_de_notas() {
  const std::string trecho =
      "Reunião com Ana (11) 98765-4321 sobre o contrato; CPF 123.456.789-09, vencimento 15/03/2024.\n"
      "Mandar proposta para ana.souza@empresa.com.br e cc <financeiro@empresa.com>. Fixo 11 3333-4444 "
      "ou +55 21 99876-5432 21 3456-7890.\n";
  std::string t;
  while (t.size() < (1u << 20)) t += trecho;
  return t;
}

std::string so_digitos() {
  const std::string trecho = "11 98765-4321 (21) 9.8765-43 21 +5 12.34.5678 - 1 1 ";
  std::string t;
  while (t.size() < (1u << 20)) t += trecho;
  return t;
}

void BM_ScannerNotas(benchmark::State& state) {
  const std::string t = texto_de_notas();
  for (auto _ : state) benchmark::DoNotOptimize(celular::extrair_telefones_e_emails(t));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_ScannerNotas)->Unit(benchmark::kMillisecond);

void BM_ScannerDigitos(benchmark::State& state) {
  const std::string t = so_digitos();
  for (auto _ : state) benchmark::DoNotOptimize(celular::extrair_telefones_e_emails(t));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_ScannerDigitos)->Unit(benchmark::kMillisecond);

}  // namespace
