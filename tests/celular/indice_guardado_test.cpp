// What is kept from a backup's index between commands: served again only while Manifest.db (and its
// log) stay as they were, read again after any change, and dropped by the phone's backup reservation.
#include "celular/indice_guardado.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "backup_fixture/backup_fixture.hpp"
#include "celular/backups_em_andamento.hpp"
#include "celular/manifesto.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace zeva;
using namespace zeva::celular;
using zeva::test::BackupFixture;
using zeva::test::TempDir;

namespace {

constexpr std::string_view kUdidDoIndice = "00008030-00AA11BB22CC";

// Counts the readings of the index that `obter` asked for.
struct Leituras {
  int n = 0;
  bool guardar = true;
  std::optional<std::string> erro;
  IndiceGuardado<int>::Fazer fazer() {
    return [this]() -> Result<IndiceGuardado<int>::Lido> {
      ++n;
      if (erro) return fail(*erro);
      return IndiceGuardado<int>::Lido{n, guardar};
    };
  }
};

TEST(IndiceGuardado, ServedAgainOnlyWhileTheIndexOnDiskIsTheSame) {
  struct Caso {
    const char* nome;
    std::function<void(BackupFixture&)> mudar;
  };
  const Caso casos[] = {
      {"a committed write", [](BackupFixture& f) { f.add_row("HomeDomain", "Library/x"); }},
      // Same bytes, but another file put in place (as a new backup does).
      {"the file replaced",
       [](BackupFixture& f) {
         fs::copy_file(f.manifest(), f.folder() / "novo.db");
         fs::rename(f.folder() / "novo.db", f.manifest());
       }},
      {"its log appears", [](BackupFixture& f) { test::write_file(fs::path(f.manifest().native() + "-wal"), "w"); }},
      {"modified at another time",
       [](BackupFixture& f) {
         fs::last_write_time(f.manifest(), fs::last_write_time(f.manifest()) - std::chrono::hours(1));
       }},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    TempDir t;
    BackupFixture f(t / std::string(kUdidDoIndice));
    IndiceGuardado<int> guardado(4);
    Leituras leituras;
    EXPECT_EQ(**guardado.obter(f.folder(), "k", leituras.fazer()), 1);
    EXPECT_EQ(**guardado.obter(f.folder(), "k", leituras.fazer()), 1);
    EXPECT_EQ(**guardado.obter(f.folder(), "outra", leituras.fazer()), 2);
    caso.mudar(f);
    EXPECT_EQ(**guardado.obter(f.folder(), "k", leituras.fazer()), 3);
    EXPECT_EQ(**guardado.obter(f.folder(), "k", leituras.fazer()), 3);
    EXPECT_EQ(guardado.tamanho(), 2u);
  }
}

TEST(IndiceGuardado, FailuresIncompleteReadingsAndMissingIndexesAreNotKept) {
  TempDir t;
  BackupFixture f(t / std::string(kUdidDoIndice));
  IndiceGuardado<int> guardado(2);
  Leituras leituras;

  leituras.erro = "file is not a database";
  EXPECT_EQ(guardado.obter(f.folder(), "k", leituras.fazer()).error(), "file is not a database");
  leituras.erro.reset();
  leituras.guardar = false;  // a step failed midway: answered, not kept
  EXPECT_EQ(**guardado.obter(f.folder(), "k", leituras.fazer()), 2);
  leituras.guardar = true;
  EXPECT_EQ(**guardado.obter(f.folder(), "k", leituras.fazer()), 3);
  EXPECT_EQ(**guardado.obter(f.folder(), "k", leituras.fazer()), 3);

  // No Manifest.db (or not a file): the reading answers for itself every time.
  fs::create_directories(t / "sem-indice");
  EXPECT_EQ(**guardado.obter(t / "sem-indice", "k", leituras.fazer()), 4);
  EXPECT_EQ(**guardado.obter(t / "sem-indice", "k", leituras.fazer()), 5);
  fs::create_directories(t / "pasta-no-lugar" / "Manifest.db");
  EXPECT_EQ(**guardado.obter(t / "pasta-no-lugar", "k", leituras.fazer()), 6);
  EXPECT_EQ(guardado.tamanho(), 1u);
}

TEST(IndiceGuardado, TheLeastRecentlyUsedGoesFirstAndForgettingIsPerPhone) {
  TempDir t;
  BackupFixture a(t / "raiz1" / std::string(kUdidDoIndice));
  BackupFixture b(t / "raiz2" / std::string(kUdidDoIndice));
  BackupFixture outro(t / "raiz1" / "FFFF");
  IndiceGuardado<int> guardado(2);
  Leituras leituras;
  EXPECT_EQ(**guardado.obter(a.folder(), "k", leituras.fazer()), 1);
  EXPECT_EQ(**guardado.obter(b.folder(), "k", leituras.fazer()), 2);
  EXPECT_EQ(**guardado.obter(a.folder(), "k", leituras.fazer()), 1);  // a is now the most recent
  EXPECT_EQ(**guardado.obter(outro.folder(), "k", leituras.fazer()), 3);  // b goes
  EXPECT_EQ(**guardado.obter(a.folder(), "k", leituras.fazer()), 1);
  EXPECT_EQ(**guardado.obter(b.folder(), "k", leituras.fazer()), 4);  // outro goes

  guardado.esquecer(kUdidDoIndice);  // both folders of that phone, under any root
  EXPECT_EQ(guardado.tamanho(), 0u);
  EXPECT_EQ(**guardado.obter(outro.folder(), "k", leituras.fazer()), 5);
  guardado.esquecer("ABCD");
  EXPECT_EQ(guardado.tamanho(), 1u);
}

TEST(IndiceGuardado, ManyCallersAtOnceGetOneReading) {
  TempDir t;
  BackupFixture f(t / std::string(kUdidDoIndice));
  IndiceGuardado<int> guardado(2);
  std::atomic<int> leituras = 0;
  auto fazer = [&]() -> Result<IndiceGuardado<int>::Lido> { return IndiceGuardado<int>::Lido{++leituras}; };
  std::vector<std::thread> threads;
  std::vector<int> vistos(8, 0);
  for (size_t i = 0; i < vistos.size(); ++i)
    threads.emplace_back([&, i] { vistos[i] = **guardado.obter(f.folder(), "k", fazer); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(leituras.load(), 1);
  for (int v : vistos) EXPECT_EQ(v, 1);
}

// The phone's backup reservation (a backup, the removal of its data) drops the kept file maps when
// taken and again when released, even where the index on disk looks the same.
TEST(IndiceGuardado, TheBackupReservationDropsThePhonesKeptMaps) {
  TempDir t;
  BackupFixture f(t / std::string(kUdidDoIndice));
  const std::string wa = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
  f.add_row(wa, "ChatStorage.sqlite");
  auto primeiro = arquivos_do_dominio_guardados(f.folder(), wa);
  ASSERT_TRUE(primeiro) << primeiro.error();
  EXPECT_EQ(*arquivos_do_dominio_guardados(f.folder(), wa), *primeiro);
  std::shared_ptr<const ArquivosDoDominio> durante;
  {
    auto reserva = BackupEmAndamento::reservar(kUdidDoIndice);
    ASSERT_TRUE(reserva);
    durante = *arquivos_do_dominio_guardados(f.folder(), wa);
    EXPECT_NE(durante, *primeiro);
  }
  auto depois = *arquivos_do_dominio_guardados(f.folder(), wa);
  EXPECT_NE(depois, durante);
  EXPECT_EQ((*depois).file_id("ChatStorage.sqlite"), BackupFixture::file_id(wa, "ChatStorage.sqlite"));
}

}  // namespace
