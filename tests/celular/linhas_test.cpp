// Schema probing, the row loop and its cell kinds, trimming and UTF-16, on real databases.
#include "celular/linhas.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "backup_fixture/backup_fixture.hpp"
#include "core/log.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace zeva::celular;
using zeva::Result;
using zeva::db::Database;
using zeva::test::make_database;
using zeva::test::TempDir;

namespace {

// Throws instead of returning an error, so a test that cannot open its database stops there. A
// file that is not a database still gets through, because SQLite looks at the content only on
// first use.
Database open(const fs::path& p) {
  auto d = Database::open_read_only(p);
  if (!d) throw std::runtime_error(d.error());
  return std::move(d).value();
}

}  // namespace

TEST(Probe, ColumnsOfATableOrNothing) {
  TempDir t;
  make_database(t / "a.db", "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT, \"odd name\" BLOB);");
  Database db = open(t / "a.db");
  EXPECT_EQ(colunas_da_tabela(db, "message"), (ConjuntoDeColunas{"ROWID", "text", "odd name"}));
  EXPECT_TRUE(colunas_da_tabela(db, "handle").empty());
  // A name carrying a quote and a second statement gives the same empty set as a table that does
  // not exist.
  EXPECT_TRUE(colunas_da_tabela(db, "message'); DROP TABLE message; --").empty());

  // There is no SQLite header in these bytes, so the failure appears when the columns are asked
  // for. It too comes back as an empty set: a caller cannot tell an unreadable file from a missing
  // table.
  zeva::test::write_bytes(t / "junk.db", std::string(3000, 'j'));
  Database junk = open(t / "junk.db");
  EXPECT_TRUE(colunas_da_tabela(junk, "message").empty());
}

// A missing column becomes the literal NULL, so a query built from these pieces stays valid on
// older layouts and its result columns keep their positions. An empty alias leaves out the dot as
// well.
TEST(Probe, ColumnOrNull) {
  ConjuntoDeColunas cols{"text", "date"};
  EXPECT_EQ(coluna_ou_null(cols, "m", "text"), "m.text");
  EXPECT_EQ(coluna_ou_null(cols, "", "text"), "text");
  EXPECT_EQ(coluna_ou_null(cols, "m", "subject"), "NULL");
  EXPECT_EQ(coluna_ou_null(cols, "", "subject"), "NULL");
  EXPECT_EQ(coluna_ou_null({}, "m", "text"), "NULL");
}

// Column v has no declared type, so SQLite stores each value exactly as given and every kind of
// cell can be tried against the six storage cases.
TEST(RowKinds, EachKindAcceptsOnlyItsStoredTypes) {
  TempDir t;
  // One row per stored type: integer, real, text, blob, null, text that is not UTF-8.
  make_database(t / "a.db",
                "CREATE TABLE c(v); INSERT INTO c VALUES (7), (2.5), ('txt'), (X'0A0B'), (NULL), (CAST(X'FF' AS TEXT));");
  Database db = open(t / "a.db");
  using Kind = std::function<bool(const Linha&)>;
  struct Case {
    const char* kind;
    Kind read;
    // Indexed by row, so this order must match the INSERT above.
    std::array<bool, 6> accepts;  // integer, real, text, blob, null, bad text
  };
  const Case cases[] = {
      {"required text", [](const Linha& l) { return bool(l.texto(0)); }, {false, false, true, false, false, false}},
      {"optional text", [](const Linha& l) { return bool(l.texto_opcional(0)); }, {false, false, true, false, true, false}},
      {"optional bytes", [](const Linha& l) { return bool(l.bytes_opcionais(0)); }, {false, false, false, true, true, false}},
      {"optional real", [](const Linha& l) { return bool(l.real_opcional(0)); }, {true, true, false, false, true, false}},
      {"optional integer", [](const Linha& l) { return bool(l.inteiro_opcional(0)); }, {true, false, false, false, true, false}},
      {"required integer", [](const Linha& l) { return bool(l.inteiro(0)); }, {true, false, false, false, false, false}},
      {"required real", [](const Linha& l) { return bool(l.real(0)); }, {true, true, false, false, false, false}},
  };
  for (const auto& c : cases) {
    // A fresh statement for each kind starts again at the first row; the ORDER BY ties row numbers
    // to the positions in accepts.
    auto st = db.prepare("SELECT v FROM c ORDER BY rowid");
    ASSERT_TRUE(st);
    for (size_t row = 0; row < 6; ++row) {
      ASSERT_TRUE(*st->step());
      EXPECT_EQ(c.read(Linha(*st)), c.accepts[row]) << c.kind << ", row " << row;
    }
  }
  // Values, not just acceptance.
  auto st = db.prepare("SELECT v FROM c ORDER BY rowid");
  // From here the statement moves one row at a time, and each check depends on the steps before
  // it: integer, real, text, blob, null.
  ASSERT_TRUE(*st->step());
  // A stored integer is widened when a real is asked for; the reverse is refused, as the 2.5 row
  // shows above.
  EXPECT_EQ(*Linha(*st).real(0), 7.0);
  // Two dereferences: the outer one for the Result, the inner one for the optional value.
  EXPECT_EQ(**Linha(*st).inteiro_opcional(0), 7);
  ASSERT_TRUE(*st->step());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(**Linha(*st).texto_opcional(0), "txt");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(**Linha(*st).bytes_opcionais(0), (std::vector<uint8_t>{0x0A, 0x0B}));
  ASSERT_TRUE(*st->step());
  // One dereference only: the read succeeded and holds an empty optional, which is how NULL
  // differs from a refused type.
  EXPECT_FALSE(*Linha(*st).texto_opcional(0));
  EXPECT_FALSE(*Linha(*st).real_opcional(0));
}

namespace {

struct Sms {
  std::string guid;
  std::optional<double> date;
};

// Reads cells by position, so the query must select guid first and date second. TRY returns at the
// first cell of the wrong type, which refuses the whole row.
Result<Sms> converter(const Linha& l) {
  Sms s;
  s.guid = TRY(l.texto(0));
  s.date = TRY(l.real_opcional(1));
  return s;
}

// The default query orders by ROWID because the tests check rows by index. A statement that cannot
// be prepared is returned as an error before any row is read.
Result<std::vector<Sms>> read_all(Database& db, const char* sql = "SELECT guid, date FROM message ORDER BY ROWID") {
  auto st = db.prepare(sql);
  if (!st) return zeva::fail(st.error());
  return ler_linhas(*st, "as mensagens", converter);
}

}  // namespace

// A NULL guid fails the required text, so all three rows are refused. With nothing read, the loop
// returns an error instead of an empty list.
TEST(RowLoop, EveryRowRefusedGivesTheRefusalText) {
  TempDir t;
  make_database(t / "a.db", "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, guid, date);"
                            "INSERT INTO message(guid, date) VALUES (NULL, 1), (NULL, 2), (NULL, 3);");
  Database db = open(t / "a.db");
  auto r = read_all(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "as mensagens: as 3 linha(s) deste banco vieram num formato que o zeva ainda não lê");
}

// Of seven rows, 42 is refused as a guid and 'x' as a date. That leaves a, b, d, e and f, so index
// 1 is b with 2.5 and index 2 is d, whose NULL date is accepted.
TEST(RowLoop, SomeRowsRefusedAreLoggedAndTheRestKept) {
  TempDir t;
  make_database(t / "a.db", "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, guid, date);"
                            "INSERT INTO message(guid, date) VALUES ('a', 1), (42, 2), ('b', 2.5), ('c', 'x'),"
                            " ('d', NULL), ('e', 3), ('f', 4);");
  Database db = open(t / "a.db");
  zeva::ScopedLogCapture log;
  auto r = read_all(db);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].guid, "a");
  EXPECT_EQ((*r)[1].date, 2.5);
  EXPECT_FALSE((*r)[2].date);
  auto recs = log->records();
  // One record sums up both refusals; there is no record per row.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, zeva::Level::Warn);
  EXPECT_EQ(recs[0].target, "zeva_crm_lib::celular_whatsapp");
  EXPECT_EQ(recs[0].message, "[celular] as mensagens: 2 linha(s) recusada(s) pelo tipo, 5 lida(s)");
}

// An empty table is a success: the error needs at least one refused row.
TEST(RowLoop, NoRowsIsAnEmptyList) {
  TempDir t;
  make_database(t / "a.db", "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, guid, date);");
  Database db = open(t / "a.db");
  auto r = read_all(db);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// Each guid is 120 hex digits, so a 1024-byte page holds only a few rows and the 300 rows spread
// over dozens of pages. The page size has to be set before the table is created to take effect.
TEST(RowLoop, StepFailureKeepsTheRowsReadAndCountsOneRefusal) {
  TempDir t;
  std::string sql = "PRAGMA page_size=1024; CREATE TABLE message(ROWID INTEGER PRIMARY KEY, guid, date); BEGIN;";
  for (int i = 0; i < 300; ++i) sql += "INSERT INTO message(guid, date) VALUES (hex(randomblob(60)), 1);";
  sql += "COMMIT;";
  make_database(t / "a.db", sql);
  {
    // Break a leaf page in the middle of the table.
    std::fstream f(t / "a.db", std::ios::in | std::ios::out | std::ios::binary);
    // Pages are 1024 bytes, so this offset is the start of the eleventh page. Overwriting it whole
    // also destroys the page's type byte, and the scan fails on reaching it.
    f.seekp(1024 * 10);
    std::string garbage(1024, '\x5A');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  Database db = open(t / "a.db");
  zeva::ScopedLogCapture log;
  auto r = read_all(db, "SELECT guid, date FROM message");
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(r->size(), 0u);
  EXPECT_LT(r->size(), 300u);
  // The count of rows read before the break depends on how SQLite filled the pages, so the
  // expected text takes it from the result. The failed step counts as one refusal, however many
  // rows lay beyond it.
  EXPECT_TRUE(log->contains(fmt::format("[celular] as mensagens: 1 linha(s) recusada(s) pelo tipo, {} lida(s)", r->size())));
}

// Text that is blank after trimming becomes no value. Trimming also covers the no-break space (C2
// A0) and the ideographic space (E3 80 80), not just ASCII blanks.
TEST(Texts, TrimmedOptionalText) {
  EXPECT_EQ(texto_aparado(std::nullopt), std::nullopt);
  EXPECT_EQ(texto_aparado(std::string("  \t")), std::nullopt);
  EXPECT_EQ(texto_aparado(std::string(" a b ")), "a b");
  EXPECT_EQ(texto_aparado(std::string("\xC2\xA0" "nota\xC2\xA0")), "nota");
  EXPECT_EQ(texto_aparado(std::string("\xE3\x80\x80x\r\n")), "x");
  EXPECT_EQ(texto_aparado(std::string("")), std::nullopt);
}

TEST(Texts, MessageTextsAndPhoneNumbers) {
  // EF BF BC is U+FFFC, the object replacement character. A text made only of these and blanks
  // gives no value, but beside real words the character is kept.
  const std::pair<const char*, std::optional<std::string>> mensagens[] = {
      {"oi", "oi"},
      {" \t oi  tudo\n", "oi  tudo"},
      {"\xEF\xBF\xBC", std::nullopt},
      {" \xEF\xBF\xBC\xC2\xA0\xEF\xBF\xBC ", std::nullopt},
      {"\xEF\xBF\xBC legenda ", "\xEF\xBF\xBC legenda"},
      {"   ", std::nullopt},
  };
  for (const auto& [texto, esperado] : mensagens) EXPECT_EQ(texto_de_mensagem(std::string(texto)), esperado) << texto;
  EXPECT_EQ(texto_de_mensagem(std::nullopt), std::nullopt);

  // The invisible direction marks are removed wherever they occur, even between digits. They share
  // the lead byte E2 with ordinary characters such as the euro sign, so the whole sequence has to
  // be matched.
  const std::pair<const char*, const char*> telefones[] = {
      {" +55 11 98765-4321 ", "+55 11 98765-4321"},
      {"\xE2\x80\xAA+55 11 98765-4321\xE2\x80\xAC", "+55 11 98765-4321"},
      {"\xE2\x80\x8E 11 9\xE2\x81\xA6" "8765\xE2\x80\x8F", "11 98765"},
      {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},  // E2 that begins no mark stays
      {"", ""},
  };
  for (const auto& [bruto, esperado] : telefones) EXPECT_EQ(telefone_limpo(bruto), esperado) << bruto;
}

// D83D DE00 is a surrogate pair for U+1F600 and becomes four UTF-8 bytes. A high half followed by
// something else, a low half alone or a high half at the end rejects the whole text; empty input
// gives an empty string.
TEST(Texts, StrictBigEndianUtf16) {
  auto dec = [](std::vector<uint8_t> b) { return utf16_be_para_utf8(b); };
  EXPECT_EQ(dec({0x00, 0x48, 0x00, 0x69}), "Hi");
  EXPECT_EQ(dec({0xD8, 0x3D, 0xDE, 0x00}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(dec({0xD8, 0x3D, 0x00, 0x41}), std::nullopt);
  EXPECT_EQ(dec({0xDE, 0x00}), std::nullopt);
  EXPECT_EQ(dec({0xD8, 0x3D}), std::nullopt);
  EXPECT_EQ(dec({0x00, 0xE7, 0x00, 0xE3}), "çã");
  EXPECT_EQ(dec({}), "");
  // Only joins bytes into units, high byte first: 12 34 becomes 0x1234.
  EXPECT_EQ(utf16_be_em_unidades(std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}), (std::vector<uint16_t>{0x1234, 0xABCD}));
}

TEST(Collector, KeepsTextsSkipsTheRest) {
  TempDir t;
  make_database(t / "a.db", "CREATE TABLE f(id); INSERT INTO f VALUES ('a'), (NULL), (3), ('b'), (X'00');");
  Database db = open(t / "a.db");
  auto st = db.prepare("SELECT id FROM f ORDER BY rowid");
  zeva::ScopedLogCapture log;
  EXPECT_EQ(coletar_textos(*st, "os ids"), (std::vector<std::string>{"a", "b"}));
  // A row skipped is said once, with the count.
  EXPECT_TRUE(log->contains("[celular] os ids: 3 linha(s) recusada(s) pelo tipo, 2 lida(s)"));
}

TEST(Collector, PairsOfTextsAndAStepFailureThatEndsTheList) {
  TempDir t;
  make_database(t / "p.db", "CREATE TABLE p(a, b); INSERT INTO p VALUES ('x', '1'), ('y', NULL), ('z', '3'), ('w', '4');");
  Database db = open(t / "p.db");
  // The third row's step fails (an integer overflow at run time): the list ends there.
  auto st = db.prepare("SELECT a, b FROM p WHERE CASE WHEN a = 'z' THEN abs(-9223372036854775807 - 1) ELSE 1 END "
                       "ORDER BY rowid");
  zeva::ScopedLogCapture log;
  // Row y is refused for its NULL and row z fails its step, which makes two refusals. Row w is
  // valid but never reached, since the list ends at the failure.
  EXPECT_EQ(coletar_pares_de_textos(*st, "os pares"), (std::vector<ParDeTextos>{{"x", "1"}}));
  EXPECT_TRUE(log->contains("[celular] os pares: 2 linha(s) recusada(s) pelo tipo, 1 lida(s)"));
}
