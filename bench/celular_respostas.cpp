// The phone commands with the largest answers, through the program's real dispatcher on the
// headless runtime (page call, access check, dispatch, blocking pool, answer): the SMS list of a
// phone with 500,000 and with 1,000,000 messages, the contacts of 20,000 people (40,000 numbers),
// 5,000 notes that each name a phone and an e-mail, and one WhatsApp page of 500 messages. Each
// beside its reader alone on the same database in the same run, and with its peak memory beside the
// size of its answer's text.
//
// Counters: comando_ms and leitor_ms (the mean over the rounds; the reader opens its database as the
// command does), comando_sobre_leitor (the median over the rounds of the command's time over the
// reader's, two runs that met the same load; goal: at most 1.5), resposta_MiB (the answer's JSON text),
// pico_MiB (how far the resident memory of a process of its own rose during one call, above where
// it stood before: the kernel's peak, VmHWM; celular_pico.cpp) and pico_sobre_resposta (goal: at
// most 3). For the SMS lists also pico_2a_MiB and pico_2a_sobre_resposta: the same for a second call
// in one process (goal: about 1.2 for both calls).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup_fixture/backup_fixture.hpp"
#include "bancos_grandes.hpp"
#include "celular/contatos.hpp"
#include "celular/notas.hpp"
#include "celular/paginas_do_whatsapp.hpp"
#include "celular/pastas.hpp"
#include "celular/sms.hpp"
#include "celular/chat_storage_apoio.hpp"
#include "celular/whatsapp.hpp"
#include "cftv/execucao_curta.hpp"
#include "config/context.hpp"
#include "core/fd.hpp"
#include "core/paths.hpp"
#include "headless_program.hpp"
#include "once.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace zeva;
using namespace zeva::celular;
using zeva::test::BackupFixture;

namespace {

const std::string kWhatsapp = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";      // SMS of 500,000, and everything else
constexpr const char* kUdidMilhao = "00008101-000A1B2C3D4E5F61";  // SMS of 1,000,000
constexpr int kPessoas = 20'000;
constexpr int kNotas = 5'000;

using Clock = std::chrono::steady_clock;

double segundos_desde(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A database of the run put in a backup at its place (a link: the same file, no copy).
void pôr_no_backup(BackupFixture& backup, std::string_view dominio, std::string_view caminho, const fs::path& banco) {
  backup.add_row(dominio, caminho);
  const fs::path local = backup.local_path(BackupFixture::file_id(dominio, caminho));
  fs::create_directories(local.parent_path());
  fs::create_hard_link(banco, local);
}

// The program on the headless runtime with its whole command table, its phone-data root holding the
// two phones' finished backups.
struct Programa {
  fs::path raiz;
  AppPaths paths;
  std::optional<zeva::bench::HeadlessProgram> programa;

  Programa() {
    raiz = *make_private_dir(fs::temp_directory_path(), "zeva-bench-respostas-");
    paths = AppPaths::under(raiz, config::kIdentifier);
    {
      const fs::path pasta = *pasta_do_udid(paths, kUdid);
      BackupFixture backup(pasta);
      pôr_no_backup(backup, "HomeDomain", "Library/SMS/sms.db", zeva::bench::sms_db(500'000, true));
      pôr_no_backup(backup, "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb",
                    zeva::bench::contatos_db(kPessoas, true));
      pôr_no_backup(backup, "AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite", zeva::bench::notas_db(kNotas));
      // A chat whose messages are long and every fourth carries a located, titled media item.
      backup.add_database(kWhatsapp, "ChatStorage.sqlite", std::string(celular::testing::kEsquemaDoChat) + R"(
        INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID) VALUES (1, '5511999990000@s.whatsapp.net');
        INSERT INTO ZWAGROUPMEMBER (Z_PK, ZMEMBERJID) VALUES (1, '5511988880000@s.whatsapp.net');
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
        INSERT INTO ZWAMEDIAITEM SELECT i, 'Media/' || i || '.jpg', 1000 * i, 'foto da entrega ' || i, 1.5, -23.55, -46.63,
          NULL, NULL FROM n WHERE i % 4 = 0;
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
        INSERT INTO ZWAMESSAGE SELECT i, 1, 1, CASE WHEN i % 4 = 0 THEN i END, i % 2, 0, 700000000 + i, 'M' || i,
          'uma mensagem de texto comum, com "aspas", acentuação e uma quebra' || char(10) || 'de linha ' || i FROM n;
      )");
      (void)marcar_backup_completo(pasta);
    }
    programa.emplace(raiz);
  }

  // The phone of 1,000,000 messages, made when a benchmark first asks for it (a run that times only
  // the smaller one never waits for its database).
  void com_o_milhao() {
    if (milhao_feito) return;
    milhao_feito = true;
    const fs::path pasta = *pasta_do_udid(paths, kUdidMilhao);
    BackupFixture backup(pasta);
    pôr_no_backup(backup, "HomeDomain", "Library/SMS/sms.db", zeva::bench::sms_db(1'000'000, true));
    (void)marcar_backup_completo(pasta);
  }
  bool milhao_feito = false;
};

Programa& programa() {
  static Programa p;
  return p;
}

// What one call of the command takes, measured in a process of its own (celular_pico) over the same
// phone-data root: the answer's size and how far the resident memory rose above where it stood
// before the call, in bytes. Nothing when it could not be measured.
struct Pico {
  size_t resposta = 0;
  size_t pico = 0;
};
std::optional<Pico> pico_de(const fs::path& raiz, const std::string& comando, const Json& args, bool aquecido) {
  platform::Command c;
  c.program = ZEVA_CELULAR_PICO;
  c.args = {raiz.string(), comando, json_dump(args)};
  if (aquecido) c.args.push_back("warm");
  c.out = platform::Stdio::Pipe;
  c.err = platform::Stdio::Inherit;
  auto filho = platform::spawn(c);
  if (!filho) return std::nullopt;
  const UniqueFd saida = filho->take_stdout();
  const std::string texto = cftv::ler_ate_o_fim(saida.get());
  auto fim = filho->wait();
  size_t antes = 0, hwm = 0, resposta = 0;
  if (!fim || !fim->success() || std::sscanf(texto.c_str(), "%zu %zu %zu", &antes, &hwm, &resposta) != 3)
    return std::nullopt;
  return Pico{resposta, (hwm > antes ? hwm - antes : 0) * 1024};
}

// Which call of a process the peak is measured in: the first, a second (past what the first leaves
// kept), or both.
enum class Chamadas { Primeira, Segunda, AsDuas };

// One command beside its reader: `leitor` reads what the command reads (from opening its database
// on) and answers whether it read.
void comparar(benchmark::State& state, const std::string& comando, const Json& args, const std::function<bool()>& leitor,
              Chamadas chamadas = Chamadas::Primeira) {
  Programa& p = programa();
  const auto pico = pico_de(p.raiz, comando, args, chamadas == Chamadas::Segunda);
  std::optional<Pico> segunda;
  if (chamadas == Chamadas::AsDuas) segunda = pico_de(p.raiz, comando, args, true);
  if (!pico || (chamadas == Chamadas::AsDuas && !segunda)) return state.SkipWithError("the command's peak could not be measured");
  double comando_s = 0, leitor_s = 0;
  std::vector<double> razoes;  // of each round, whose two runs met the same load
  bool comando_primeiro = false;
  for (auto _ : state) {
    // The two take turns at going first, so that neither always meets the other's leftovers.
    comando_primeiro = !comando_primeiro;
    double c = 0, l = 0;
    for (int vez = 0; vez < 2; ++vez) {
      const auto t0 = Clock::now();
      if ((vez == 0) == comando_primeiro) {
        auto a = p.programa->call(comando, args);
        c = segundos_desde(t0);
        if (a.is_error()) return state.SkipWithError(a.error.c_str());
      } else {
        if (!leitor()) return state.SkipWithError("the reader failed");
        l = segundos_desde(t0);
      }
    }
    razoes.push_back(c / l);
    comando_s += c;
    leitor_s += l;
    state.SetIterationTime(c);
  }
  std::sort(razoes.begin(), razoes.end());
  const size_t meio = razoes.size() / 2;
  const double n = static_cast<double>(state.iterations());
  state.counters["comando_ms"] = 1e3 * comando_s / n;
  state.counters["leitor_ms"] = 1e3 * leitor_s / n;
  state.counters["comando_sobre_leitor"] = razoes.size() % 2 ? razoes[meio] : (razoes[meio - 1] + razoes[meio]) / 2;
  state.counters["resposta_MiB"] = static_cast<double>(pico->resposta) / (1 << 20);
  state.counters["pico_MiB"] = static_cast<double>(pico->pico) / (1 << 20);
  state.counters["pico_sobre_resposta"] = static_cast<double>(pico->pico) / static_cast<double>(pico->resposta);
  if (segunda) {
    state.counters["pico_2a_MiB"] = static_cast<double>(segunda->pico) / (1 << 20);
    state.counters["pico_2a_sobre_resposta"] = static_cast<double>(segunda->pico) / static_cast<double>(segunda->resposta);
  }
}

template <class F>
std::function<bool()> lendo(fs::path arquivo, F ler) {
  return [arquivo = std::move(arquivo), ler] {
    auto b = db::Database::open_read_only(arquivo).value();
    return static_cast<bool>(ler(b));
  };
}

void BM_ComandoSms(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (n == 1'000'000) programa().com_o_milhao();
  comparar(state, "celular_sms", Json{{"udid", n == 500'000 ? kUdid : kUdidMilhao}},
           lendo(zeva::bench::sms_db(n, true), [](db::Database& b) { return ler_sms(b); }), Chamadas::AsDuas);
}
BENCHMARK(BM_ComandoSms)->ArgName("mensagens")->Arg(500'000)->Arg(1'000'000)->Iterations(zeva::bench::iterations(5))->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ComandoContatos(benchmark::State& state) {
  comparar(state, "celular_contatos", Json{{"udid", kUdid}},
           lendo(zeva::bench::contatos_db(kPessoas, true), [](db::Database& b) { return ler_contatos(b); }));
}
BENCHMARK(BM_ComandoContatos)->MinTime(zeva::bench::min_time(2.0))->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ComandoNotas(benchmark::State& state) {
  comparar(state, "celular_notas", Json{{"udid", kUdid}},
           lendo(zeva::bench::notas_db(kNotas), [](db::Database& b) { return ler_notas(b); }));
}
BENCHMARK(BM_ComandoNotas)->MinTime(zeva::bench::min_time(2.0))->UseManualTime()->Unit(benchmark::kMillisecond);

// The reader here is the page alone on the open chat with the app's file map kept, as the command
// keeps it from an earlier call; the peak is likewise that of a call after the first (a page's answer
// is small beside what the first call keeps: the map, the database's caches).
void BM_ComandoPaginaDoWhatsapp(benchmark::State& state) {
  Programa& p = programa();
  const MapaDoApp mapa = mapa_do_app_whatsapp(p.paths, kUdid, "pessoal").value();
  comparar(state, "celular_whatsapp_linhas",
           Json{{"udid", kUdid}, {"qual", "pessoal"}, {"depoisDe", 0}, {"limite", TAMANHO_MAXIMO_DA_PAGINA}}, [&] {
             auto chat = abrir_chat_storage(mapa);
             return chat && pagina_de_mensagens(*chat, mapa, 0, TAMANHO_MAXIMO_DA_PAGINA).has_value();
           },
           Chamadas::Segunda);
}
BENCHMARK(BM_ComandoPaginaDoWhatsapp)->MinTime(zeva::bench::min_time(2.0))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
