// Reader timings on databases the size of a heavy phone. Run with scripts/bench or directly:
//   build/<dir>/bench/celular_readers_bench
// The databases are made once per run in a private temporary folder, removed when the run ends.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "celular/contatos.hpp"
#include "celular/sms.hpp"
#include "celular/texto_livre.hpp"
#include "core/paths.hpp"
#include "peers/phone_db/bancos_do_celular.hpp"

namespace fs = std::filesystem;
using namespace zeva;

namespace {

// The run's folder; its destructor, at the program's exit, takes the databases away.
struct PastaDaExecucao {
  fs::path caminho;
  PastaDaExecucao() {
    auto d = make_private_dir(fs::temp_directory_path(), "zeva-bench-leitores-");
    if (!d) {
      std::fprintf(stderr, "no private folder for the databases: %s\n", d.error().c_str());
      std::abort();
    }
    caminho = *d;
  }
  ~PastaDaExecucao() {
    std::error_code ec;
    fs::remove_all(caminho, ec);
  }
};

const fs::path& pasta() {
  static const PastaDaExecucao p;
  return p.caminho;
}

size_t heap_em_uso() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// sms.db with `n` messages spread over 500 one-to-one conversations and 50 group conversations;
// `com_indice` keeps the message_id index of chat_message_join that the phone's schema has.
fs::path sms_db(int n, bool com_indice) {
  const fs::path arquivo = pasta() / fmt::format("sms-{}-{}.db", n, com_indice);
  if (fs::exists(arquivo)) return arquivo;
  db::Database b = fixture::criar_sms(arquivo);
  (void)b.execute("BEGIN");
  for (int h = 1; h <= 600; ++h) fixture::inserir(b, "handle", {{"id", fmt::format("+55119{:08}", h)}, {"service", "SMS"}});
  for (int c = 1; c <= 550; ++c) {
    fixture::inserir(b, "chat", {{"guid", fmt::format("chat{}", c)}});
    fixture::inserir(b, "chat_handle_join", {{"chat_id", c}, {"handle_id", c}});
    if (c > 500) fixture::inserir(b, "chat_handle_join", {{"chat_id", c}, {"handle_id", c - 500}});
  }
  auto st = b.prepare("INSERT INTO message (guid, text, handle_id, date, is_from_me) VALUES (?1, ?2, ?3, ?4, ?5)").value();
  auto cmj = b.prepare("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?1, ?2)").value();
  for (int i = 1; i <= n; ++i) {
    const int chat = 1 + (i % 550);
    (void)st.bind_text(1, fmt::format("guid-{}", i));
    (void)st.bind_text(2, fmt::format("mensagem número {} com algum texto", i));
    (void)st.bind_int(3, chat > 500 ? 0 : chat);
    (void)st.bind_int(4, int64_t{600000000000000000} + i);
    (void)st.bind_int(5, i % 2);
    (void)st.step();
    (void)st.reset();
    (void)cmj.bind_int(1, chat);
    (void)cmj.bind_int(2, i);
    (void)cmj.step();
    (void)cmj.reset();
  }
  if (!com_indice) (void)b.execute("DROP INDEX chat_message_join_idx_message_id_only");
  (void)b.execute("COMMIT");
  return arquivo;
}

// AddressBook.sqlitedb with `n` people, two phones and two e-mails each; `com_indice` keeps the
// record_id index of ABMultiValue.
fs::path contatos_db(int n, bool com_indice) {
  const fs::path arquivo = pasta() / fmt::format("ab-{}-{}.db", n, com_indice);
  if (fs::exists(arquivo)) return arquivo;
  db::Database b = fixture::criar_contatos(arquivo);
  (void)b.execute("BEGIN");
  auto p = b.prepare("INSERT INTO ABPerson (ROWID, First, Last, Organization, Birthday, JobTitle) VALUES (?1, ?2, ?3, ?4, ?5, ?6)").value();
  auto v = b.prepare("INSERT INTO ABMultiValue (record_id, property, value) VALUES (?1, ?2, ?3)").value();
  for (int i = 1; i <= n; ++i) {
    (void)p.bind_int(1, i);
    (void)p.bind_text(2, fmt::format("Pessoa{}", i));
    (void)p.bind_text(3, "Souza");
    (void)p.bind_text(4, "Empresa");
    (void)p.bind_text(5, "123456.0");
    (void)p.bind_text(6, "Gerente");
    (void)p.step();
    (void)p.reset();
    const std::pair<int, std::string> valores[] = {{3, fmt::format("+55 11 9{:04}-{:04}", i % 10000, i / 10000)},
                                                   {3, fmt::format("11 3{:03}-{:04}", i % 1000, i % 10000)},
                                                   {4, fmt::format("p{}@x.com", i)},
                                                   {4, fmt::format("q{}@y.com", i)}};
    for (const auto& [prop, val] : valores) {
      (void)v.bind_int(1, i);
      (void)v.bind_int(2, prop);
      (void)v.bind_text(3, val);
      (void)v.step();
      (void)v.reset();
    }
  }
  if (!com_indice) (void)b.execute("DROP INDEX ABMultiValueRecord");
  (void)b.execute("COMMIT");
  return arquivo;
}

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
