// Phone data folders, udids, fileIDs, unique names and the start-up wipe, on real folders.
#include "celular/pastas.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <regex>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace zeva::celular;
using zeva::AppPaths;
using zeva::test::names_in;
using zeva::test::TempDir;
using zeva::test::write_file;

TEST(Udid, AcceptsOnlyHexDigitsAndHyphensUpTo64Bytes) {
  struct Case {
    std::string udid;
    bool ok;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true},
      {"00008030-001A2B3C4D5E6F70", true},
      {"0123456789abcdef-ABCDEF", true},
      {std::string(65, 'a'), false},
      {"", false},
      {"..", false},
      {"ab/cd", false},
      {"ab\\cd", false},
      {"ab cd", false},
      {"abcg", false},
      {"ab.cd", false},
      {"ab\xC3\xA9", false},
      {std::string("ab\0cd", 5), false},
  };
  for (const auto& c : cases) {
    auto r = validar_udid(c.udid);
    EXPECT_EQ(bool(r), c.ok) << c.udid;
    if (r) EXPECT_EQ(*r, c.udid);
    else EXPECT_EQ(r.error(), "aparelho inválido");
  }
}

TEST(Folders, PhoneFoldersHangFromTheRoamingFolder) {
  TempDir t;
  AppPaths p = AppPaths::under(t.path(), "com.zeva.crm");
  EXPECT_EQ(*pasta_do_celular(p), p.roaming / "celular");
  EXPECT_EQ(*pasta_do_udid(p, "abc-1"), p.roaming / "celular" / "abc-1");
  EXPECT_EQ(*pasta_do_aparelho(p, "abc-1"), p.roaming / "celular" / "abc-1" / "fotos");
  EXPECT_EQ(pasta_do_aparelho(p, "../x").error(), "aparelho inválido");
  EXPECT_FALSE(fs::exists(p.roaming / "celular"));  // nothing is created

  AppPaths unknown;
  EXPECT_FALSE(pasta_do_celular(unknown));
  EXPECT_EQ(pasta_do_aparelho(unknown, "abc").error(), pasta_do_celular(unknown).error());
}

// A phone's folder is a backup for the readers only with the marker that a finished run writes
// beside it; files alone, whatever they are, read like no backup at all.
TEST(Folders, OnlyAFolderWithItsMarkerIsABackup) {
  TempDir t;
  AppPaths p = AppPaths::under(t.path(), "com.zeva.crm");
  const fs::path pasta = p.roaming / "celular" / "abc-1";
  EXPECT_EQ(pasta_do_backup(p, "abc-1").error(), TEXTO_SEM_BACKUP);
  zeva::test::write_file(pasta / "Manifest.db", "x");
  EXPECT_EQ(pasta_do_backup(p, "abc-1").error(), TEXTO_SEM_BACKUP);

  ASSERT_TRUE(marcar_backup_completo(pasta));
  EXPECT_EQ(marcador_do_backup(pasta), p.roaming / "celular" / "abc-1.completo");
  EXPECT_EQ(*pasta_do_backup(p, "abc-1"), pasta);
  EXPECT_EQ(pasta_do_backup(p, "abc-2").error(), TEXTO_SEM_BACKUP);  // one phone's marker is only its own
  EXPECT_EQ(pasta_do_backup(p, "../abc-1").error(), "aparelho inválido");
  EXPECT_EQ(pasta_do_backup(AppPaths{}, "abc-1").error(), pasta_do_celular(AppPaths{}).error());

  ASSERT_TRUE(desmarcar_backup(pasta));
  EXPECT_EQ(pasta_do_backup(p, "abc-1").error(), TEXTO_SEM_BACKUP);
  EXPECT_TRUE(desmarcar_backup(pasta));  // nothing to remove is no failure
  EXPECT_TRUE(fs::exists(pasta / "Manifest.db"));

  // Only a regular file counts: not a link to one, not a folder. A folder that cannot go keeps
  // a new run from starting over a backup it could not unmark.
  zeva::test::write_file(t / "alvo", "");
  fs::create_symlink(t / "alvo", marcador_do_backup(pasta));
  EXPECT_FALSE(backup_completo(pasta));
  fs::remove(marcador_do_backup(pasta));
  zeva::test::write_file(marcador_do_backup(pasta) / "dentro", "");
  EXPECT_FALSE(backup_completo(pasta));
  auto r = desmarcar_backup(pasta);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), zeva::os_error_text(EISDIR));
}

TEST(Folders, BackupFileOfAFileIdNeedsThreeHexDigitsOrMore) {
  fs::path pasta = "/b";
  std::string id40 = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
  EXPECT_EQ(*arquivo_do_backup(pasta, id40), pasta / "3d" / id40);
  EXPECT_EQ(*arquivo_do_backup(pasta, "ABC"), pasta / "AB" / "ABC");
  for (std::string_view bad : {"", "ab", "abg", "ab-c", "../x", "ab/cd"}) EXPECT_FALSE(arquivo_do_backup(pasta, bad)) << bad;
}

TEST(UniqueName, IsAVersion4ShapedUpperCaseUuid) {
  using namespace std::chrono;
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  auto t0 = system_clock::time_point(seconds(1'700'000'000));
  std::string a = nome_unico_de(t0, 42);
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_EQ(a, nome_unico_de(t0, 42));
  EXPECT_NE(a, nome_unico_de(t0 + microseconds(1), 42));
  EXPECT_NE(a, nome_unico_de(t0, 43));
  // Before 1970 counts as 0.
  EXPECT_EQ(nome_unico_de(system_clock::time_point(seconds(-5)), 7), nome_unico_de(system_clock::time_point(), 7));
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(nome_unico(), shape));
}

namespace {

// Runs the wipe and waits for its thread to finish its walk.
void wipe_and_wait(const AppPaths& p, const std::function<void()>& after_move = {}) {
  std::promise<void> done;
  auto fut = done.get_future();
  apagar_dados_do_celular(p, [&done] { done.set_value(); });
  if (after_move) after_move();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace

TEST(Wipe, SetsTheRootAsideAndRemovesItWhileANewRootStartsClean) {
  TempDir t;
  AppPaths p = AppPaths::under(t.path(), "com.zeva.crm");
  fs::path raiz = p.roaming / "celular";
  write_file(raiz / "00008030-AAAA" / "Manifest.db", "old");
  write_file(raiz / "00008030-AAAA" / "fotos" / "Photos.sqlite", "old");

  wipe_and_wait(p, [&] {
    // The root is gone the moment the call returns; a command may start a new one at once.
    EXPECT_FALSE(fs::exists(raiz));
    write_file(raiz / "novo" / "Manifest.db", "new");
  });
  EXPECT_EQ(names_in(p.roaming), (std::vector<std::string>{"celular"}));
  EXPECT_EQ(zeva::test::read_file(raiz / "novo" / "Manifest.db"), "new");
}

TEST(Wipe, WithoutARootStillRemovesOnlyEarlierSetAsideFolders) {
  TempDir t;
  AppPaths p = AppPaths::under(t.path(), "com.zeva.crm");
  fs::path outside = t / "outside";
  write_file(outside / "keep.txt", "keep");
  write_file(p.roaming / "celular.apagando-1234" / "a" / "b.txt", "x");
  write_file(p.roaming / "celular.apagando-" / "c.txt", "x");  // the bare prefix matches too
  write_file(p.roaming / "celular.apagando" / "keep.txt", "x");
  write_file(p.roaming / "celular-apagando-x" / "keep.txt", "x");
  write_file(p.roaming / "settings.json", "{}");
  // A link inside a set-aside folder, and a set-aside name that is itself a link: only the links go.
  fs::create_directory_symlink(outside, p.roaming / "celular.apagando-1234" / "link");
  fs::create_directory_symlink(outside, p.roaming / "celular.apagando-link");

  wipe_and_wait(p);
  EXPECT_EQ(names_in(p.roaming), (std::vector<std::string>{"celular-apagando-x", "celular.apagando", "settings.json"}));
  EXPECT_EQ(zeva::test::read_file(outside / "keep.txt"), "keep");
}

TEST(Wipe, AnUnknownRoamingFolderDoesNothing) {
  AppPaths unknown;
  apagar_dados_do_celular(unknown, [] { ADD_FAILURE() << "no thread expected"; });
}

TEST(Wipe, RootThatIsALinkIsSetAsideAsALink) {
  TempDir t;
  AppPaths p = AppPaths::under(t.path(), "com.zeva.crm");
  fs::path elsewhere = t / "elsewhere";
  write_file(elsewhere / "keep.txt", "keep");
  fs::create_directories(p.roaming);
  fs::create_directory_symlink(elsewhere, p.roaming / "celular");
  wipe_and_wait(p);
  EXPECT_TRUE(names_in(p.roaming).empty());
  EXPECT_EQ(zeva::test::read_file(elsewhere / "keep.txt"), "keep");
}
