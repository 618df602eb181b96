// One page of 500 messages of a chat of 1,000,000 messages, at its start, middle and end (the goal
// is under 5 ms, the same at every place: the page walks the row-number index from the cursor, never
// the rows before it), and the per-call cost of the app's file map from a Manifest.db of 200,000
// rows, which every WhatsApp command builds anew.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "backup_fixture/backup_fixture.hpp"
#include "celular/paginas_do_whatsapp.hpp"
#include "celular/whatsapp.hpp"
#include "core/paths.hpp"

namespace fs = std::filesystem;
using namespace zeva::celular;
using zeva::test::BackupFixture;
using zeva::test::ManifestRow;

namespace {

const std::string kWhatsapp = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
constexpr int64_t kMensagens = 1'000'000;

struct Backup {
  fs::path root;
  std::unique_ptr<BackupFixture> backup;
  MapaDoApp mapa;

  Backup() {
    root = *zeva::make_private_dir(fs::temp_directory_path(), "zeva-bench-paginas-");
    backup = std::make_unique<BackupFixture>(root / "udid");
    std::vector<ManifestRow> rows;
    rows.reserve(200'000);
    for (int64_t i = 0; i < 200'000; ++i) {
      const std::string domain = i % 2 ? kWhatsapp : "AppDomain-com.example.app" + std::to_string(i % 40);
      const std::string path = "Message/Media/" + std::to_string(i % 97) + "/" + std::to_string(i) + ".jpg";
      rows.push_back(ManifestRow{BackupFixture::file_id(domain, path), domain, path, 1});
    }
    backup->add_rows(rows);
    backup->add_database(kWhatsapp, "ChatStorage.sqlite", fmt::format(R"(
      CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZCONTACTJID VARCHAR);
      CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, ZMEMBERJID VARCHAR);
      CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, ZMEDIALOCALPATH VARCHAR, ZFILESIZE INTEGER, ZTITLE VARCHAR,
        ZMOVIEDURATION FLOAT, ZLATITUDE FLOAT, ZLONGITUDE FLOAT, ZVCARDNAME VARCHAR, ZVCARDSTRING VARCHAR);
      CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZGROUPMEMBER INTEGER, ZMEDIAITEM INTEGER,
        ZISFROMME INTEGER, ZMESSAGETYPE INTEGER, ZMESSAGEDATE TIMESTAMP, ZSTANZAID VARCHAR, ZTEXT VARCHAR);
      INSERT INTO ZWACHATSESSION VALUES (1, '5511999990000@s.whatsapp.net');
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})
      INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZISFROMME, ZMESSAGETYPE, ZMESSAGEDATE, ZSTANZAID, ZTEXT)
        SELECT i, 1, i % 2, 0, 700000000 + i, 'M' || i, 'uma mensagem de texto comum ' || i FROM n;
    )", kMensagens));
    mapa = *mapa_do_app_whatsapp_na_pasta(backup->folder(), "pessoal");
  }
  ~Backup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Backup& backup() {
  static Backup b;
  return b;
}

void BM_PaginaDeMensagens(benchmark::State& state) {
  Backup& b = backup();
  auto chat = abrir_chat_storage(b.mapa);
  if (!chat) {
    state.SkipWithError(chat.error().c_str());
    return;
  }
  const int64_t depois_de = state.range(0);
  for (auto _ : state) {
    auto pagina = pagina_de_mensagens(*chat, b.mapa, depois_de, TAMANHO_MAXIMO_DA_PAGINA);
    if (!pagina || pagina->linhas.size() != TAMANHO_MAXIMO_DA_PAGINA) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(pagina);
  }
}

void BM_MapaDoApp(benchmark::State& state) {
  Backup& b = backup();
  size_t n = 0;
  for (auto _ : state) {
    auto mapa = mapa_do_app_whatsapp_na_pasta(b.backup->folder(), "pessoal");
    if (!mapa) state.SkipWithError("map failed");
    n = mapa->arquivos.size();
    benchmark::DoNotOptimize(mapa);
  }
  state.counters["arquivos"] = static_cast<double>(n);
}

}  // namespace

// Start, middle and end of the chat.
BENCHMARK(BM_PaginaDeMensagens)->Arg(0)->Arg(kMensagens / 2)->Arg(kMensagens - 500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapaDoApp)->Unit(benchmark::kMillisecond);
