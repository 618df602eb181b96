// Lookups in a large backup index: a category's databases (arquivos_da_categoria) and the file map
// of one app's domain, on Manifest.db files of 50,000 and 500,000 rows. A category lookup is timed
// as commands meet it (its fileIDs kept from an earlier call, only the files' presence asked of the
// disk) and as the first call after a backup (read from the index); the domain map's reading from the
// index shows how that grows with the index.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>

#include "backup_fixture/backup_fixture.hpp"
#include "celular/categorias.hpp"
#include "celular/manifesto.hpp"
#include "core/paths.hpp"

namespace fs = std::filesystem;
using namespace zeva::celular;
using zeva::test::BackupFixture;
using zeva::test::ManifestRow;

namespace {

const std::string kWhatsapp = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";

// A phone's index of `rows` rows: a fifth in the WhatsApp domain, a fifth in HomeDomain (where the
// category patterns look), the rest spread over other app domains; folders among them; the SMS and
// reminders databases present with their companions.
struct Index {
  fs::path root;
  std::unique_ptr<BackupFixture> backup;

  explicit Index(int64_t rows) {
    root = *zeva::make_private_dir(fs::temp_directory_path(), "zeva-bench-manifest-");
    backup = std::make_unique<BackupFixture>(root / "udid");
    std::vector<ManifestRow> batch;
    batch.reserve(rows);
    for (int64_t i = 0; i < rows; ++i) {
      std::string domain, path;
      switch (i % 5) {
        case 0: domain = kWhatsapp; path = "Message/Media/" + std::to_string(i % 97) + "/" + std::to_string(i) + ".jpg"; break;
        case 1: domain = "HomeDomain"; path = "Library/Caches/com.apple.x/" + std::to_string(i); break;
        default: domain = "AppDomain-com.example.app" + std::to_string(i % 40); path = "Documents/" + std::to_string(i); break;
      }
      int64_t flags = (i % 11 == 0) ? 2 : 1;
      batch.push_back(ManifestRow{BackupFixture::file_id(domain, path), domain, path, flags});
    }
    backup->add_rows(batch);
    for (const char* p : {"Library/SMS/sms.db", "Library/SMS/sms.db-wal", "Library/SMS/sms.db-shm",
                          "Library/Reminders/Container_v1/Stores/Data-1.sqlite"})
      backup->add_file("HomeDomain", p, "x");
    backup->add_file(kWhatsapp, "ChatStorage.sqlite", "x");
  }
  ~Index() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Index& index_of(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<Index>> made;
  auto& slot = made[rows];
  if (!slot) slot = std::make_unique<Index>(rows);
  return *slot;
}

void BM_ArquivosDaCategoria(benchmark::State& state, std::string_view id) {
  Index& idx = index_of(state.range(0));
  const CategoriaDoBackup& categoria = *categoria_por_id(id);
  (void)arquivos_da_categoria(idx.backup->folder(), categoria);
  for (auto _ : state) {
    auto r = arquivos_da_categoria(idx.backup->folder(), categoria);
    if (!r || r->size() != 1) state.SkipWithError("unexpected category answer");
    benchmark::DoNotOptimize(r);
  }
}

// The first lookup after a backup: what the phone's reservation dropped is read from the index.
void BM_ArquivosDaCategoriaDepoisDoBackup(benchmark::State& state, std::string_view id) {
  Index& idx = index_of(state.range(0));
  const CategoriaDoBackup& categoria = *categoria_por_id(id);
  for (auto _ : state) {
    esquecer_indice_do_aparelho("udid");
    auto r = arquivos_da_categoria(idx.backup->folder(), categoria);
    if (!r || r->size() != 1) state.SkipWithError("unexpected category answer");
    benchmark::DoNotOptimize(r);
  }
}

void BM_ArquivosDoDominio(benchmark::State& state) {
  Index& idx = index_of(state.range(0));
  size_t n = 0;
  for (auto _ : state) {
    auto r = arquivos_do_dominio(idx.backup->folder(), kWhatsapp);
    if (!r) state.SkipWithError("domain map failed");
    n = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["arquivos"] = static_cast<double>(n);
}

}  // namespace

BENCHMARK_CAPTURE(BM_ArquivosDaCategoria, sms, "sms")->Arg(50'000)->Arg(500'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ArquivosDaCategoria, lembretes, "lembretes")->Arg(50'000)->Arg(500'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ArquivosDaCategoriaDepoisDoBackup, sms, "sms")->Arg(50'000)->Arg(500'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArquivosDoDominio)->Arg(50'000)->Arg(500'000)->Unit(benchmark::kMillisecond);
