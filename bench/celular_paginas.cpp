// The WhatsApp commands on a heavy phone, through the program's real dispatcher (page call, access
// check, dispatch, blocking pool, answer): a page of 500 messages of a chat of 1,000,000 messages at
// its start, middle and end, one message's media and one profile picture, with a Manifest.db of
// 200,000 rows (half of them in the WhatsApp domain). Goal: each at most 5 ms, the first page after
// a new backup as well as the ones after it. Beside them, for the ratios: the first page when nothing
// was read ahead (what every first command after a backup paid before the backup read its lookups as
// its last step), that last step alone, the page alone (the reader on an open database) and the
// map's reading alone. The phone's folder is made once per run in a private temporary folder, which
// goes when the run ends, also when the setup failed.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "backup_fixture/backup_fixture.hpp"
#include "celular/backups_em_andamento.hpp"
#include "celular/manifesto.hpp"
#include "celular/paginas_do_whatsapp.hpp"
#include "celular/pastas.hpp"
#include "celular/whatsapp.hpp"
#include "config/context.hpp"
#include "core/paths.hpp"
#include "headless_program.hpp"

namespace fs = std::filesystem;
using namespace zeva;
using namespace zeva::celular;
using zeva::test::BackupFixture;
using zeva::test::ManifestRow;

namespace {

const std::string kWhatsapp = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";
constexpr int64_t kMensagens = 1'000'000;
constexpr int64_t kLinhasDoIndice = 200'000;

size_t heap_em_uso() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The private folder of the run, removed whatever way the run ends short of a crash.
struct PastaDaRodada {
  fs::path caminho;
  ~PastaDaRodada() {
    std::error_code ec;
    if (!caminho.empty()) fs::remove_all(caminho, ec);
  }
};

// The program on the headless runtime with its whole command table, its phone-data root holding one
// phone's finished backup. A setup that fails leaves its reason in `erro` (every benchmark then
// skips with it) and nothing on the disk.
struct Programa {
  PastaDaRodada raiz;  // first: removed last
  AppPaths paths;
  fs::path pasta;
  std::string erro;
  std::optional<zeva::bench::HeadlessProgram> programa;

  Programa() {
    try {
      montar();
    } catch (const std::exception& e) {
      erro = e.what();
    }
  }

  void montar() {
    auto feita = make_private_dir(fs::temp_directory_path(), "zeva-bench-paginas-");
    if (!feita) {
      erro = feita.error();
      return;
    }
    raiz.caminho = *feita;
    paths = AppPaths::under(raiz.caminho, config::kIdentifier);
    auto do_udid = pasta_do_udid(paths, kUdid);
    if (!do_udid) {
      erro = do_udid.error();
      return;
    }
    pasta = *do_udid;
    BackupFixture backup(pasta);
    std::vector<ManifestRow> rows;
    rows.reserve(kLinhasDoIndice);
    for (int64_t i = 0; i < kLinhasDoIndice; ++i) {
      const std::string domain = i % 2 ? kWhatsapp : "AppDomain-com.example.app" + std::to_string(i % 40);
      const std::string path = "Message/Media/" + std::to_string(i % 97) + "/" + std::to_string(i) + ".jpg";
      rows.push_back(ManifestRow{BackupFixture::file_id(domain, path), domain, path, 1});
    }
    backup.add_rows(rows);
    backup.add_file(kWhatsapp, "Message/Media/foto.jpg", std::string(64 * 1024, 'j'));
    backup.add_file(kWhatsapp, "Media/Profile/5511999990000-1.thumb", std::string(8 * 1024, 't'));
    // The app's database indexes the stanza id, by which the media command finds its message.
    backup.add_database(kWhatsapp, "ChatStorage.sqlite", fmt::format(R"(
      CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZCONTACTJID VARCHAR);
      CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, ZMEMBERJID VARCHAR);
      CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, ZMEDIALOCALPATH VARCHAR, ZFILESIZE INTEGER, ZTITLE VARCHAR,
        ZMOVIEDURATION FLOAT, ZLATITUDE FLOAT, ZLONGITUDE FLOAT, ZVCARDNAME VARCHAR, ZVCARDSTRING VARCHAR);
      CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZGROUPMEMBER INTEGER, ZMEDIAITEM INTEGER,
        ZISFROMME INTEGER, ZMESSAGETYPE INTEGER, ZMESSAGEDATE TIMESTAMP, ZSTANZAID VARCHAR, ZTEXT VARCHAR);
      CREATE INDEX ZWAMESSAGE_ZSTANZAID_INDEX ON ZWAMESSAGE (ZSTANZAID);
      INSERT INTO ZWACHATSESSION VALUES (1, '5511999990000@s.whatsapp.net');
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})
      INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZISFROMME, ZMESSAGETYPE, ZMESSAGEDATE, ZSTANZAID, ZTEXT)
        SELECT i, 1, i % 2, 0, 700000000 + i, 'M' || i, 'uma mensagem de texto comum ' || i FROM n;
      INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH, ZFILESIZE) VALUES (1, 'Media/foto.jpg', 65536);
      UPDATE ZWAMESSAGE SET ZMEDIAITEM = 1 WHERE Z_PK = {};
    )", kMensagens, kMensagens / 2));
    // A finished backup, as the backup's run leaves it: only then do the commands read it.
    if (auto marcado = marcar_backup_completo(pasta); !marcado) {
      erro = marcado.error().texto;
      return;
    }
    programa.emplace(raiz.caminho, nullptr, false);  // the folder is raiz's to remove
  }
};

// Made at the first benchmark that needs it and gone when the run ends.
Programa* programa(benchmark::State& state) {
  static Programa p;
  if (!p.erro.empty()) {
    state.SkipWithError(p.erro.c_str());
    return nullptr;
  }
  return &p;
}

// What a new backup of the phone does to what the commands keep: its reservation drops what was
// read from the old index, and, when `ultimo_passo`, its last step reads the new index's lookups.
void novo_backup(const Programa& p, bool ultimo_passo) {
  { auto reserva = BackupEmAndamento::reservar(kUdid); }
  if (ultimo_passo) guardar_mapas_do_whatsapp(p.pasta);
}

Json pagina(int64_t depois_de) {
  return Json{{"udid", kUdid}, {"qual", "pessoal"}, {"depoisDe", depois_de}, {"limite", TAMANHO_MAXIMO_DA_PAGINA}};
}

void conferir(benchmark::State& state, const shell::IpcAnswer& a, bool bytes) {
  if (a.is_error()) state.SkipWithError(a.error.c_str());
  else if (bytes != (a.kind == shell::IpcAnswer::Kind::Raw)) state.SkipWithError("unexpected answer kind");
}

// The page command at a place of the chat, with the file map kept from an earlier command.
void BM_ComandoDaPagina(benchmark::State& state) {
  Programa* p = programa(state);
  if (!p) return;
  const Json args = pagina(state.range(0));
  {
    // The page comes as its JSON text; it is read back once, outside the timing.
    auto a = p->programa->call("celular_whatsapp_linhas", args);
    conferir(state, a, false);
    auto j = json_parse(a.text);
    if (!j || (*j)["linhas"].size() != TAMANHO_MAXIMO_DA_PAGINA) state.SkipWithError("unexpected page");
  }
  for (auto _ : state) {
    auto a = p->programa->call("celular_whatsapp_linhas", args);
    if (a.is_error() || a.kind != shell::IpcAnswer::Kind::JsonText) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(a);
  }
}

void BM_ComandoDaMidia(benchmark::State& state) {
  Programa* p = programa(state);
  if (!p) return;
  const Json args = {{"udid", kUdid}, {"qual", "pessoal"}, {"id", fmt::format("M{}", kMensagens / 2)}};
  for (auto _ : state) {
    auto a = p->programa->call("celular_whatsapp_midia", args);
    conferir(state, a, true);
    benchmark::DoNotOptimize(a);
  }
}

void BM_ComandoDaFoto(benchmark::State& state) {
  Programa* p = programa(state);
  if (!p) return;
  const Json args = {{"udid", kUdid}, {"qual", "pessoal"}, {"caminho", "Media/Profile/5511999990000-1"}};
  for (auto _ : state) {
    auto a = p->programa->call("celular_whatsapp_foto", args);
    conferir(state, a, true);
    benchmark::DoNotOptimize(a);
  }
}

// The page's first command after a new backup: with `ultimo_passo`, the backup read its index's
// lookups as its last step (out of the timing; BM_UltimoPassoDoBackup times it); without, nothing was
// read ahead and the command reads the map from the index, as every first command did before.
void BM_PrimeiraPagina(benchmark::State& state, bool ultimo_passo) {
  Programa* p = programa(state);
  if (!p) return;
  const Json args = pagina(0);
  for (auto _ : state) {
    state.PauseTiming();
    novo_backup(*p, ultimo_passo);
    state.ResumeTiming();
    auto a = p->programa->call("celular_whatsapp_linhas", args);
    conferir(state, a, false);
    benchmark::DoNotOptimize(a);
  }
}

// The backup's last step alone: both apps' maps read from the index (the page's wait moved into the
// backup's own time).
void BM_UltimoPassoDoBackup(benchmark::State& state) {
  Programa* p = programa(state);
  if (!p) return;
  for (auto _ : state) {
    state.PauseTiming();
    novo_backup(*p, false);
    state.ResumeTiming();
    guardar_mapas_do_whatsapp(p->pasta);
  }
}

// The page alone, on a database already open, for the ratio with the command.
void BM_PaginaDeMensagens(benchmark::State& state) {
  Programa* p = programa(state);
  if (!p) return;
  auto mapa = mapa_do_app_whatsapp(p->paths, kUdid, "pessoal");
  if (!mapa) {
    state.SkipWithError(mapa.error().c_str());
    return;
  }
  auto chat = abrir_chat_storage(*mapa);
  if (!chat) {
    state.SkipWithError(chat.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = pagina_de_mensagens(*chat, *mapa, state.range(0), TAMANHO_MAXIMO_DA_PAGINA);
    if (!r || r->linhas.size() != TAMANHO_MAXIMO_DA_PAGINA) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(r);
  }
}

// Reading the app's file map from Manifest.db (what every command did before the map was kept), and
// the heap the kept map holds.
void BM_LeituraDoMapaDoApp(benchmark::State& state) {
  Programa* p = programa(state);
  if (!p) return;
  size_t n = 0, bytes = 0;
  {
    const size_t antes = heap_em_uso();
    auto mapa = arquivos_do_dominio(p->pasta, kWhatsapp);
    bytes = heap_em_uso() - antes;
    n = mapa ? mapa->size() : 0;
  }
  for (auto _ : state) {
    auto mapa = arquivos_do_dominio(p->pasta, kWhatsapp);
    if (!mapa) state.SkipWithError(mapa.error().c_str());
    benchmark::DoNotOptimize(mapa);
  }
  state.counters["arquivos"] = static_cast<double>(n);
  state.counters["MiB_do_mapa"] = static_cast<double>(bytes) / (1 << 20);
}

}  // namespace

// Start, middle and end of the chat.
BENCHMARK(BM_ComandoDaPagina)->Arg(0)->Arg(kMensagens / 2)->Arg(kMensagens - 500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComandoDaMidia)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComandoDaFoto)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PrimeiraPagina, depois_do_backup, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PrimeiraPagina, sem_leitura_antecipada, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UltimoPassoDoBackup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PaginaDeMensagens)->Arg(0)->Arg(kMensagens / 2)->Arg(kMensagens - 500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeituraDoMapaDoApp)->Unit(benchmark::kMillisecond);
