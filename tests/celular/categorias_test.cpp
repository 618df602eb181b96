// The category table and the pipeline that joins a category's databases, on built backup folders.
#include "celular/categorias.hpp"

#include <gtest/gtest.h>

#include "backup_fixture/backup_fixture.hpp"
#include "celular/linhas.hpp"
#include "celular/pastas.hpp"
#include "core/log.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace zeva::celular;
using zeva::Result;
using zeva::test::BackupFixture;
using zeva::test::TempDir;

TEST(CategoryTable, RowsInOrderAndExactLookup) {
  auto tabela = categorias_do_backup();
  ASSERT_EQ(tabela.size(), 5u);
  const char* ids[] = {"contatos", "calendario", "sms", "notas", "lembretes"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(tabela[i].id, ids[i]);
    EXPECT_EQ(categoria_por_id(ids[i]), &tabela[i]);
  }
  EXPECT_EQ(categoria_por_id("Contatos"), nullptr);
  EXPECT_EQ(categoria_por_id("sms "), nullptr);
  EXPECT_EQ(categoria_por_id(""), nullptr);
  const auto& l = *categoria_por_id("lembretes");
  ASSERT_EQ(l.dominios.size(), 2u);
  EXPECT_EQ(l.dominios[0], "HomeDomain");
  EXPECT_EQ(l.dominios[1], "AppDomainGroup-group.com.apple.reminders");
  EXPECT_EQ(l.padrao, "%Container_v1/Stores/Data-%.sqlite");
  EXPECT_EQ(categoria_por_id("notas")->contagem, "SELECT count(*) FROM ZICNOTEDATA");
}

namespace {

constexpr std::string_view kUdidDasCategorias = "00008030-001A2B3C";
constexpr std::string_view kFormatoLembretes = "os Lembretes deste iPhone têm um formato que o zeva ainda não lê";

// A small reader with the shape of the real ones: probe, format message, row loop.
Result<std::vector<std::string>> ler_titulos(zeva::db::Database& banco) {
  auto cols = colunas_da_tabela(banco, "ZREMCDREMINDER");
  if (!cols.count("ZTITLE")) return zeva::fail(std::string(kFormatoLembretes));
  auto st = TRY(banco.prepare("SELECT ZTITLE FROM ZREMCDREMINDER ORDER BY Z_PK"));
  return ler_linhas(st, "os Lembretes", [](const Linha& l) { return l.texto(0); });
}

struct Phone {
  TempDir t;
  zeva::AppPaths paths = zeva::AppPaths::under(t.path(), "com.zeva.crm");
  BackupFixture backup = [&] {
    BackupFixture f(*pasta_do_udid(paths, kUdidDasCategorias));
    EXPECT_TRUE(marcar_backup_completo(f.folder()));
    return f;
  }();

  void store(std::string_view domain, std::string_view path, std::string_view sql) { backup.add_database(domain, path, sql); }
};

constexpr std::string_view kStore1 = "Library/Reminders/Container_v1/Stores/Data-1.sqlite";
constexpr std::string_view kStore2 = "Library/Reminders/Container_v1/Stores/Data-2.sqlite";
constexpr const char* kReminders =
    "CREATE TABLE ZREMCDREMINDER(Z_PK INTEGER PRIMARY KEY, ZTITLE VARCHAR);"
    "INSERT INTO ZREMCDREMINDER(ZTITLE) VALUES ('ligar 11 99999-0000'), ('comprar');";

}  // namespace

TEST(CategoryRead, MissingDatabaseGivesAnEmptyList) {
  Phone p;
  auto r = ler_categoria(p.paths, kUdidDasCategorias, "sms", ler_titulos);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

TEST(CategoryRead, OneBadStoreIsLoggedAndTheOtherAnswers) {
  Phone p;
  p.store("HomeDomain", kStore1, "CREATE TABLE ZOTHER(x);");
  p.store("HomeDomain", kStore2, kReminders);
  zeva::ScopedLogCapture log;
  auto r = ler_categoria(p.paths, kUdidDasCategorias, "lembretes", ler_titulos);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"ligar 11 99999-0000", "comprar"}));
  auto recs = log->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, zeva::Level::Warn);
  EXPECT_EQ(recs[0].message, "[celular] um banco da categoria ficou fora: " + std::string(kFormatoLembretes));
}

TEST(CategoryRead, StoresOfBothDomainsAreConcatenatedWithoutMerging) {
  Phone p;
  p.store("HomeDomain", kStore1, kReminders);
  p.store("AppDomainGroup-group.com.apple.reminders", "Container_v1/Stores/Data-X.sqlite", kReminders);
  auto r = ler_categoria(p.paths, kUdidDasCategorias, "lembretes", ler_titulos);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 4u);
}

TEST(CategoryRead, EveryStoreFailingGivesTheFirstFailure) {
  Phone p;
  p.store("HomeDomain", kStore1, "CREATE TABLE ZREMCDREMINDER(Z_PK INTEGER PRIMARY KEY, ZTITLE);"
                                 "INSERT INTO ZREMCDREMINDER(ZTITLE) VALUES (NULL);");
  p.backup.add_file("HomeDomain", kStore2, std::string(4096, 'j'));  // not a database
  zeva::ScopedLogCapture log;
  auto r = ler_categoria(p.paths, kUdidDasCategorias, "lembretes", ler_titulos);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "os Lembretes: as 1 linha(s) deste banco vieram num formato que o zeva ainda não lê");
  EXPECT_EQ(log->records().size(), 2u);
}

TEST(CategoryRead, AnEmptyFirstStoreCountsAsASuccess) {
  Phone p;
  p.store("HomeDomain", kStore1, "CREATE TABLE ZREMCDREMINDER(Z_PK INTEGER PRIMARY KEY, ZTITLE);");
  p.store("HomeDomain", kStore2, "CREATE TABLE ZOTHER(x);");
  auto r = ler_categoria(p.paths, kUdidDasCategorias, "lembretes", ler_titulos);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

TEST(CategoryRead, ArgumentErrorsComeInOrder) {
  Phone p;
  EXPECT_EQ(ler_categoria(p.paths, "../bad", "Sms", ler_titulos).error(), "categoria inválida");
  EXPECT_EQ(ler_categoria(p.paths, "../bad", "sms", ler_titulos).error(), "aparelho inválido");
  zeva::AppPaths unknown;
  EXPECT_EQ(ler_categoria(unknown, "../bad", "sms", ler_titulos).error(), pasta_do_celular(unknown).error());
  EXPECT_EQ(ler_categoria(p.paths, "abcdef", "sms", ler_titulos).error(), "unable to open database file");
}

TEST(CategoryJoin, DatabasesThatFailedToOpenAreSkipped) {
  std::vector<BancoDaCategoria> bancos;
  bancos.push_back(zeva::fail("unable to open database file"));
  zeva::ScopedLogCapture log;
  auto r = juntar_bancos_da_categoria(std::move(bancos), ler_titulos);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unable to open database file");
  EXPECT_TRUE(log->contains("[celular] um banco da categoria ficou fora: unable to open database file"));

  auto none = juntar_bancos_da_categoria({}, ler_titulos);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}
