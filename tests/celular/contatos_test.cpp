/*
 * Writes small address books through the fixture, reads them back with ler_contatos and checks the
 * contacts that come out. Each database is filled inside an inner scope, so the writing connection
 * is gone before reabrir opens the same path for reading. The reader yields one Contato per usable
 * phone value, repeating the person's name, e-mail, birthday and title on each, so the tests look
 * records up by phone or by name. The last test works one level lower: it runs the text from
 * sql_de_contatos directly and compares its rows with those of a simpler reference query.
 */
#include "celular/contatos.hpp"

#include <map>
#include <set>

#include "leitores_apoio.hpp"
#include "support/desktop_locale.hpp"

namespace zeva::celular {
namespace {

using fixture::inserir;
using fixture::inserir_id;
using fixture::Nulo;

// These select the phone and e-mail rows of ABMultiValue. The reference query in the last test
// spells out the same 3 and 4, so they have to change together.
constexpr int kTelefone = 3;
constexpr int kEmail = 4;

// Leaves UID out, which suits rows whose rank among a person's values does not matter. Where the
// first e-mail is at stake, the test inserts the UID itself.
void valor(db::Database& b, int64_t pessoa, int propriedade, fixture::Valor v) {
  inserir(b, "ABMultiValue", {{"record_id", pessoa}, {"property", propriedade}, {"value", v}});
}

TEST(LerContatos, OneRecordPerPhoneWithNameEmailBirthdayAndTitle) {
  test::TempDir dir;
  const auto arquivo = dir / "AddressBook.sqlitedb";
  {
    db::Database b = fixture::criar_contatos(arquivo);
    // The stray spaces are the point: "Souza " must not leave a space at the end of the name, and
    // the padded birthday text must still parse as 12345.5.
    const int64_t ana = inserir_id(b, "ABPerson", {{"First", "Ana"}, {"Last", "Souza "}, {"Birthday", " 12345.5 "},
                                                   {"JobTitle", " Gerente "}});
    // The e-mail of the smaller UID wins, whatever the insertion order.
    inserir(b, "ABMultiValue", {{"UID", 50}, {"record_id", ana}, {"property", kEmail}, {"value", "segundo@x.com"}});
    inserir(b, "ABMultiValue", {{"UID", 10}, {"record_id", ana}, {"property", kEmail}, {"value", " primeiro@x.com "}});
    valor(b, ana, kTelefone, " +55 11 98765-4321 ");
    valor(b, ana, kTelefone, "11 3333-4444");
    valor(b, ana, kTelefone, Nulo{});
    // With no first or last name, the organization becomes the contact's name. A birthday that is
    // not a number and a title of spaces come back as absent, and the record is kept.
    const int64_t empresa = inserir_id(b, "ABPerson", {{"Organization", "  Padaria Central "}, {"Birthday", "ontem"},
                                                       {"JobTitle", "   "}});
    valor(b, empresa, kTelefone, "3222-1111");
    // A blank first name and no organization leave nothing to call this person, so even a good
    // phone number yields no record.
    const int64_t ninguem = inserir_id(b, "ABPerson", {{"First", " "}});
    valor(b, ninguem, kTelefone, "999999999");
    const int64_t so_espacos = inserir_id(b, "ABPerson", {{"First", "Bia"}, {"Birthday", 700000000}});
    valor(b, so_espacos, kTelefone, "   ");
    valor(b, so_espacos, kTelefone, "98888-7777");
  }
  db::Database b = reabrir(arquivo);
  auto r = ler_contatos(b);
  ASSERT_TRUE(r) << r.error();
  // Two records for Ana, one for the company and one for Bia. The null phone, the phone of spaces
  // and the nameless person's phone add nothing and raise no error.
  ASSERT_EQ(r->size(), 4u);
  // Keying by phone loses nothing here because the four numbers differ; at() throws if an expected
  // number is missing, which fails the test.
  std::map<std::string, Contato> m;
  for (const auto& c : *r) m[c.telefone] = c;

  const Contato& a1 = m.at("+55 11 98765-4321");
  EXPECT_EQ(a1.nome, "Ana Souza");
  EXPECT_EQ(a1.email, "primeiro@x.com");
  EXPECT_EQ(a1.aniversario, 12345.5);
  EXPECT_EQ(a1.cargo, "Gerente");
  EXPECT_EQ(m.at("11 3333-4444").email, "primeiro@x.com");

  const Contato& p = m.at("3222-1111");
  EXPECT_EQ(p.nome, "Padaria Central");
  EXPECT_EQ(p.aniversario, std::nullopt);
  EXPECT_EQ(p.cargo, std::nullopt);
  EXPECT_EQ(p.email, std::nullopt);

  EXPECT_EQ(m.at("98888-7777").aniversario, 700000000.0);
}

TEST(LerContatos, PhonesLoseBidirectionalMarksBeforeTheyAreTrimmed) {
  test::TempDir dir;
  const auto arquivo = dir / "ab.db";
  {
    db::Database b = fixture::criar_contatos(arquivo);
    const int64_t x = inserir_id(b, "ABPerson", {{"First", "X"}});
    valor(b, x, kTelefone, " \u2066+55 11 3333-4444\u2069 ");
    // This value depends on the order of the two steps. Trimming first would find no space at
    // either end, and dropping the marks afterwards would leave " ", which is not empty and would
    // pass as a phone.
    valor(b, x, kTelefone, "\u200E \u200F");  // marks and a space: no number at all
  }
  db::Database b = reabrir(arquivo);
  auto r = ler_contatos(b);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].telefone, "+55 11 3333-4444");
}

TEST(LerContatos, LenientBirthdayAndTitleCellsNeverRefuseTheRow) {
  test::TempDir dir;
  const auto arquivo = dir / "ab.db";
  {
    db::Database b = fixture::criar_contatos(arquivo);
    // Column affinity would turn these into text; a blob and a number stay what they are.
    const int64_t x = inserir_id(b, "ABPerson", {{"First", "X"}, {"Birthday", std::vector<uint8_t>{1}},
                                                 {"JobTitle", std::vector<uint8_t>{2}}});
    valor(b, x, kTelefone, "12345678");
    // "inf" is accepted by many number parsers, but a birthday has to be finite; the byte FF is
    // not valid UTF-8. Both cells become absent while the phone and name survive.
    const int64_t y = inserir_id(b, "ABPerson", {{"First", "Y"}, {"Birthday", "inf"}, {"JobTitle", std::string("\xFF")}});
    valor(b, y, kTelefone, "87654321");
  }
  db::Database b = reabrir(arquivo);
  auto r = ler_contatos(b);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  for (const Contato& c : *r) {
    EXPECT_EQ(c.aniversario, std::nullopt) << c.nome;
    EXPECT_EQ(c.cargo, std::nullopt) << c.nome;
  }
}

// The GTK runtime sets LC_NUMERIC to the user's locale; a birthday written "599616000.5" must not be
// lost on a desktop whose decimal separator is a comma.
TEST(LerContatos, BirthdayTextIsReadAloneOfTheLocale) {
  test::TempDir dir;
  const auto arquivo = dir / "ab.db";
  {
    db::Database b = fixture::criar_contatos(arquivo);
    const int64_t x = inserir_id(b, "ABPerson", {{"First", "X"}, {"Birthday", " 599616000.5 "}});
    valor(b, x, kTelefone, "12345678");
    const int64_t y = inserir_id(b, "ABPerson", {{"First", "Y"}, {"Birthday", "599616000,5"}});
    valor(b, y, kTelefone, "87654321");
  }
  // Installed after the database is written and alive until the test ends, so the birthday text is
  // parsed under the comma locale. The check on problem() stops the test if that locale could not
  // be set up, since a point locale would prove nothing.
  test::DesktopNumericLocale virgula;
  ASSERT_EQ(virgula.problem(), "");
  db::Database b = reabrir(arquivo);
  auto r = ler_contatos(b);
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, Contato> m;
  for (const auto& c : *r) m[c.nome] = c;
  EXPECT_EQ(m.at("X").aniversario, 599616000.5);
  EXPECT_EQ(m.at("Y").aniversario, std::nullopt);  // the phone writes a point: a comma is no number
}

TEST(LerContatos, OlderLayoutAndErrors) {
  test::TempDir dir;
  {
    // The older layout must still give the contact, with an absent birthday instead of an error.
    db::Database b = fixture::criar_contatos(dir / "antigo.db", fixture::Layout::Antigo);
    const int64_t x = inserir_id(b, "ABPerson", {{"First", "X"}});
    valor(b, x, kTelefone, "12345678");
  }
  {
    db::Database b = reabrir(dir / "antigo.db");
    auto r = ler_contatos(b);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].aniversario, std::nullopt);
  }
  {
    // No format message for contacts: a file that is not a database fails with SQLite's text.
    db::Database b = reabrir(arquivo_que_nao_e_banco(dir));
    auto r = ler_contatos(b);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not a database"), std::string::npos) << r.error();
  }
  {
    // A phone value stored as a number (the multi-value table has no affinity for it here) is refused.
    db::Database b = fixture::criar_contatos(dir / "numeros.db");
    b.execute("DROP TABLE ABMultiValue; CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, "
              "property INTEGER, identifier INTEGER, label INTEGER, value, guid TEXT)").value();
    const int64_t x = inserir_id(b, "ABPerson", {{"First", "X"}});
    valor(b, x, kTelefone, int64_t{11987654321});
  }
  db::Database b = reabrir(dir / "numeros.db");
  // A null phone is skipped in silence, but one of the wrong type is counted as refused. Here it
  // is the only row, so the whole read fails instead of returning an empty list.
  EXPECT_EQ(ler_contatos(b).error(), "a agenda: as 1 linha(s) deste banco vieram num formato que o zeva ainda não lê");
}

}  // namespace
}  // namespace zeva::celular

namespace zeva::celular {
namespace {

// The reader takes each person's first e-mail through a window instead of a subquery per row; on a
// varied address book both forms give the same rows.
TEST(LerContatos, FirstEmailByWindowMatchesTheSubqueryPerRow) {
  test::TempDir dir;
  const auto arquivo = dir / "ab.db";
  {
    db::Database b = fixture::criar_contatos(arquivo);
    // No affinity on value, so numbers and blobs stay what they are.
    b.execute("DROP TABLE ABMultiValue; CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, "
              "property INTEGER, identifier INTEGER, label INTEGER, value, guid TEXT)").value();
    // A fixed seed gives the same address book on every run, so a mismatch can be reproduced. The
    // unsigned arithmetic wraps by definition, and the shift drops the low bits, which repeat
    // quickly in this kind of generator.
    uint32_t semente = 12345;
    auto aleatorio = [&](uint32_t n) {
      semente = semente * 1103515245u + 12345u;
      return (semente >> 8) % n;
    };
    // Enough for the largest book: 300 people with at most 7 values each use 2100 UIDs, so the
    // bound in the inner loop does not cut anyone short.
    std::vector<int64_t> uids(3000);
    for (size_t i = 0; i < uids.size(); ++i) uids[i] = static_cast<int64_t>(i + 1);
    // Shuffles the UIDs so that insertion order and UID order disagree; otherwise a query that
    // simply took the first e-mail inserted would pass too.
    for (size_t i = uids.size(); i > 1; --i) std::swap(uids[i - 1], uids[aleatorio(static_cast<uint32_t>(i))]);
    size_t proximo = 0;
    for (int p = 1; p <= 300; ++p) {
      fixture::inserir(b, "ABPerson", {{"ROWID", p}, {"First", "P" + std::to_string(p)}});
      const uint32_t valores = aleatorio(8);
      for (uint32_t k = 0; k < valores && proximo < uids.size(); ++k) {
        // About one value in three is a phone and the rest are e-mails, so many people have
        // several e-mails to choose among.
        const int propriedade = aleatorio(3) == 0 ? kTelefone : kEmail;
        fixture::Valor v = fixture::Nulo{};
        // One draw in five each for null, integer and blob, and two in five for text. The running
        // number makes every text unique, so choosing the wrong text e-mail changes the compared
        // row.
        switch (aleatorio(5)) {
          case 0: break;
          case 1: v = int64_t{42}; break;
          case 2: v = std::vector<uint8_t>{7}; break;
          default: v = "v" + std::to_string(proximo); break;
        }
        // Owner 999 is beyond the last ROWID, 300, so these values must neither join a person nor
        // upset the choice of anyone's first e-mail.
        const int64_t dono = aleatorio(10) == 0 ? 999 : p;  // some values belong to nobody
        fixture::inserir(b, "ABMultiValue", {{"UID", uids[proximo++]}, {"record_id", dono}, {"property", propriedade}, {"value", v}});
      }
    }
  }
  db::Database b = reabrir(arquivo);
  // The plain form that serves as reference: for each non-null phone, the non-null e-mail with the
  // smallest UID. Both queries must return the same six columns in the same order, because linhas
  // reads them by position.
  const std::string por_linha =
      "SELECT trim(coalesce(p.First, '') || ' ' || coalesce(p.Last, '')), coalesce(p.Organization, ''), v.value,\n"
      "                (SELECT e.value FROM ABMultiValue e WHERE e.record_id = p.ROWID AND e.property = 4 AND e.value IS NOT NULL\n"
      "                  ORDER BY e.UID LIMIT 1),\n"
      "                p.Birthday, p.JobTitle\n"
      "           FROM ABPerson p JOIN ABMultiValue v ON v.record_id = p.ROWID AND v.property = 3\n"
      "          WHERE v.value IS NOT NULL";
  auto linhas = [&](const std::string& sql) {
    // A multiset, because the reference query fixes no row order and repeated rows must count: a
    // person with two phones stored as 42 gives two identical rows.
    std::multiset<std::vector<std::string>> out;
    auto st = b.prepare(sql).value();
    while (*st.step()) {
      std::vector<std::string> linha;
      for (int i = 0; i < 6; ++i) {
        const auto tipo = st.column_type(i);
        // The type name goes in front so that the integer 42 and the text "42" do not compare as
        // equal.
        linha.push_back(std::string(db::column_type_name(tipo)) + ":" +
                        (tipo == db::ColumnType::Null ? "" : st.raw_text(i).value_or(st.number(i) ? std::to_string(*st.number(i)) : "blob")));
      }
      out.insert(linha);
    }
    return out;
  };
  const auto esperado = linhas(por_linha);
  // Guards against an empty success: two queries that both found nothing would also be equal.
  EXPECT_GT(esperado.size(), 100u);
  EXPECT_EQ(linhas(sql_de_contatos(colunas_da_tabela(b, "ABPerson"))), esperado);
}

}  // namespace
}  // namespace zeva::celular
