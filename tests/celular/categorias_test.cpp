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

// Fixes the table's order and its ids. The lookup returns a pointer to the table's own entry,
// compared here by address.
TEST(CategoryTable, RowsInOrderAndExactLookup) {
  auto tabela = categorias_do_backup();
  ASSERT_EQ(tabela.size(), 5u);
  const char* ids[] = {"contatos", "calendario", "sms", "notas", "lembretes"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(tabela[i].id, ids[i]);
    EXPECT_EQ(categoria_por_id(ids[i]), &tabela[i]);
  }
  // No folding of case and no trimming: an id that differs by a capital or a trailing space is
  // unknown, as is an empty one.
  EXPECT_EQ(categoria_por_id("Contatos"), nullptr);
  EXPECT_EQ(categoria_por_id("sms "), nullptr);
  EXPECT_EQ(categoria_por_id(""), nullptr);
  const auto& l = *categoria_por_id("lembretes");
  ASSERT_EQ(l.dominios.size(), 2u);
  EXPECT_EQ(l.dominios[0], "HomeDomain");
  EXPECT_EQ(l.dominios[1], "AppDomainGroup-group.com.apple.reminders");
  // The leading % lets one pattern serve both domains: the stores lie under "Library/Reminders/"
  // in HomeDomain and directly under "Container_v1/" in the group's domain.
  EXPECT_EQ(l.padrao, "%Container_v1/Stores/Data-%.sqlite");
  EXPECT_EQ(categoria_por_id("notas")->contagem, "SELECT count(*) FROM ZICNOTEDATA");
}

namespace {

constexpr std::string_view kUdidDasCategorias = "00008030-001A2B3C";
constexpr std::string_view kFormatoLembretes = "os Lembretes deste iPhone têm um formato que o zeva ainda não lê";

// A small reader with the shape of the real ones: probe, format message, row loop.
Result<std::vector<std::string>> ler_titulos(zeva::db::Database& banco) {
  // A table that does not exist gives no columns, so a database of another kind ends in the format
  // message and not in an SQL error.
  auto cols = colunas_da_tabela(banco, "ZREMCDREMINDER");
  if (!cols.count("ZTITLE")) return zeva::fail(std::string(kFormatoLembretes));
  // Ordering by the primary key makes the lists comparable with the order of insertion.
  auto st = TRY(banco.prepare("SELECT ZTITLE FROM ZREMCDREMINDER ORDER BY Z_PK"));
  return ler_linhas(st, "os Lembretes", [](const Linha& l) { return l.texto(0); });
}

// The same titles handed over one at a time; a NULL title fails the reading after the titles before
// it were handed over, as a reader whose walk breaks part way would.
Result<void> ler_titulos_um_a_um(zeva::db::Database& banco, const ParaCadaRegistro<std::string>& cada) {
  // Has no column probe, so a missing table already fails in prepare, with a different text from
  // that of ler_titulos.
  auto st = TRY(banco.prepare("SELECT ZTITLE FROM ZREMCDREMINDER ORDER BY Z_PK"));
  for (;;) {
    // step() answering false is the normal end of the rows; a failure inside it leaves through
    // TRY.
    if (!TRY(st.step())) return {};
    if (st.is_null(0)) return zeva::fail(std::string(kFormatoLembretes));
    cada(TRY(st.text(0)));
  }
}

// A temporary home for the app with one phone's backup in it. The members depend on each other in
// order: paths needs t, and backup needs paths.
struct Phone {
  TempDir t;
  zeva::AppPaths paths = zeva::AppPaths::under(t.path(), "com.zeva.crm");
  BackupFixture backup = [&] {
    BackupFixture f(*pasta_do_udid(paths, kUdidDasCategorias));
    // Marks the backup as complete so that the tests read it as a finished one.
    EXPECT_TRUE(marcar_backup_completo(f.folder()));
    return f;
  }();

  void store(std::string_view domain, std::string_view path, std::string_view sql) { backup.add_database(domain, path, sql); }
};

// The two names differ in one digit, and the tests that use both count on Data-1 being read first.
constexpr std::string_view kStore1 = "Library/Reminders/Container_v1/Stores/Data-1.sqlite";
constexpr std::string_view kStore2 = "Library/Reminders/Container_v1/Stores/Data-2.sqlite";
constexpr const char* kReminders =
    "CREATE TABLE ZREMCDREMINDER(Z_PK INTEGER PRIMARY KEY, ZTITLE VARCHAR);"
    "INSERT INTO ZREMCDREMINDER(ZTITLE) VALUES ('ligar 11 99999-0000'), ('comprar');";

}  // namespace

// A backup without the category's database means there is nothing to show, which is a success and
// not an error.
TEST(CategoryRead, MissingDatabaseGivesAnEmptyList) {
  Phone p;
  auto r = ler_categoria(p.paths, kUdidDasCategorias, "sms", ler_titulos);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

// A store that cannot be read costs one warning but does not hide the titles of the other store.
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
  // Both stores hold the same two titles, so merging duplicates would give 2 and not 4.
  EXPECT_EQ(r->size(), 4u);
}

TEST(CategoryRead, EveryStoreFailingGivesTheFirstFailure) {
  Phone p;
  // The column exists, so the probe passes and the failure comes from the row loop: the sole row
  // is refused for its NULL title.
  p.store("HomeDomain", kStore1, "CREATE TABLE ZREMCDREMINDER(Z_PK INTEGER PRIMARY KEY, ZTITLE);"
                                 "INSERT INTO ZREMCDREMINDER(ZTITLE) VALUES (NULL);");
  p.backup.add_file("HomeDomain", kStore2, std::string(4096, 'j'));  // not a database
  zeva::ScopedLogCapture log;
  auto r = ler_categoria(p.paths, kUdidDasCategorias, "lembretes", ler_titulos);
  ASSERT_FALSE(r);
  // The error is that of the first store, but both failures are logged, hence the two records
  // below.
  EXPECT_EQ(r.error(), "os Lembretes: as 1 linha(s) deste banco vieram num formato que o zeva ainda não lê");
  EXPECT_EQ(log->records().size(), 2u);
}

// The first store has the right table and no rows. That counts as an answer, so the failure of the
// second must not become the result, even though the list is empty.
TEST(CategoryRead, AnEmptyFirstStoreCountsAsASuccess) {
  Phone p;
  p.store("HomeDomain", kStore1, "CREATE TABLE ZREMCDREMINDER(Z_PK INTEGER PRIMARY KEY, ZTITLE);");
  p.store("HomeDomain", kStore2, "CREATE TABLE ZOTHER(x);");
  auto r = ler_categoria(p.paths, kUdidDasCategorias, "lembretes", ler_titulos);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

// With several arguments wrong, the first check decides: the category, then the phone folder, then
// the device id. "Sms" is wrong by its capital and wins over "../bad".
TEST(CategoryRead, ArgumentErrorsComeInOrder) {
  Phone p;
  EXPECT_EQ(ler_categoria(p.paths, "../bad", "Sms", ler_titulos).error(), "categoria inválida");
  EXPECT_EQ(ler_categoria(p.paths, "../bad", "sms", ler_titulos).error(), "aparelho inválido");
  // Default-made paths have no phone folder to offer, so that error comes before the one for the
  // bad device id.
  zeva::AppPaths unknown;
  EXPECT_EQ(ler_categoria(unknown, "../bad", "sms", ler_titulos).error(), pasta_do_celular(unknown).error());
  // The id is well formed but has no backup, so the failure comes from opening the database.
  EXPECT_EQ(ler_categoria(p.paths, "abcdef", "sms", ler_titulos).error(), "unable to open database file");
}

TEST(CategoryJoin, DatabasesThatFailedToOpenAreSkipped) {
  std::vector<BancoDaCategoria> bancos;
  // The element stands for a database that failed to open. The join never calls the reader for it,
  // yet reports its error when no other database succeeds.
  bancos.push_back(zeva::fail("unable to open database file"));
  zeva::ScopedLogCapture log;
  auto r = juntar_bancos_da_categoria(std::move(bancos), ler_titulos);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unable to open database file");
  EXPECT_TRUE(log->contains("[celular] um banco da categoria ficou fora: unable to open database file"));

  // No databases at all is a success with an empty list; an error needs at least one failure.
  auto none = juntar_bancos_da_categoria({}, ler_titulos);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The lists written straight into their answer's text hold what the lists of records hold, byte for
// byte; what a database's reader handed over before it failed is taken back out of the text.
TEST(CategoryRead, TheAnswerTextHoldsTheSameListAndLosesWhatAFailedReaderWrote) {
  // One row of the table: the stores to build, in reading order, and the text that must come out
  // of them.
  struct Caso {
    const char* nome;
    std::vector<std::pair<std::string_view, std::string>> lojas;  // path, SQL
    std::string texto;  // the answer's text, or the error
  };
  // Two titles are handed over before the NULL breaks the reading, so "antes 1" and "antes 2" are
  // already written when the reader fails.
  const std::string falha_no_meio = "CREATE TABLE ZREMCDREMINDER(Z_PK INTEGER PRIMARY KEY, ZTITLE);"
                                    "INSERT INTO ZREMCDREMINDER(ZTITLE) VALUES ('antes 1'), ('antes 2'), (NULL);";
  const Caso casos[] = {
      {"none", {}, "[]"},
      {"one", {{kStore1, kReminders}}, R"(["ligar 11 99999-0000","comprar"])"},
      {"two", {{kStore1, kReminders}, {kStore2, kReminders}},
       R"(["ligar 11 99999-0000","comprar","ligar 11 99999-0000","comprar"])"},
      {"failing first", {{kStore1, falha_no_meio}, {kStore2, kReminders}}, R"(["ligar 11 99999-0000","comprar"])"},
      {"failing last", {{kStore1, kReminders}, {kStore2, falha_no_meio}}, R"(["ligar 11 99999-0000","comprar"])"},
      {"all failing", {{kStore1, falha_no_meio}, {kStore2, "CREATE TABLE ZOTHER(x);"}}, std::string(kFormatoLembretes)},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    Phone p;
    for (const auto& [caminho, sql] : c.lojas) p.store("HomeDomain", caminho, sql);
    zeva::ScopedLogCapture log;
    auto r = ler_categoria_em_texto<std::string>(p.paths, kUdidDasCategorias, "lembretes", ler_titulos_um_a_um);
    // One comparison serves both outcomes: the text on success, the error otherwise. In "all
    // failing" that is the first store's format message.
    EXPECT_EQ(r ? r->text : r.error(), c.texto);
    // The cases "none" and "one" are also compared with the list version, dumped as JSON. Those
    // with two stores rest on the literal texts in the table.
    if (r && c.lojas.size() < 2) {
      auto lista = ler_categoria(p.paths, kUdidDasCategorias, "lembretes", ler_titulos);
      ASSERT_TRUE(lista);
      EXPECT_EQ(r->text, zeva::json_dump(zeva::json_value(*lista)));
    }
  }
  // A fresh phone, as those of the loop are gone; the version that writes text must refuse a bad
  // device id just as the list version does.
  Phone p;
  EXPECT_EQ(ler_categoria_em_texto<std::string>(p.paths, "../bad", "sms", ler_titulos_um_a_um).error(), "aparelho inválido");
}
