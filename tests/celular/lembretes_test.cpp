/*
 * Checks how ler_lembretes turns rows of ZREMCDREMINDER into agenda items. Each database is
 * written through a fixture connection that closes with its scope, then opened again with reabrir
 * before it is read. The first test covers which rows are kept and how fields are converted; the
 * second covers the key made without an identifier and the two errors, one for an unusable layout
 * and one for rows that were all refused.
 */
#include "celular/lembretes.hpp"

#include <map>

#include "leitores_apoio.hpp"

namespace zeva::celular {
namespace {

using fixture::inserir;
using fixture::Nulo;

TEST(LerLembretes, RemindersThatMentionAPhoneOrEmail) {
  test::TempDir dir;
  const auto arquivo = dir / "Data-1.sqlite";
  {
    db::Database b = fixture::criar_lembretes(arquivo);
    inserir(b, "ZREMCDREMINDER", {{"ZTITLE", " Ligar Ana 11987654321 "}, {"ZCKIDENTIFIER", "CK-1"},
                                   {"ZDUEDATE", 700000000.0}, {"ZALLDAY", 2}, {"ZCOMPLETED", 1},
                                   {"ZCOMPLETIONDATE", 700000100.5}});
    inserir(b, "ZREMCDREMINDER", {{"ZTITLE", "Pelas notas"}, {"ZNOTES", " mandar para bia@x.com "},
                                   {"ZCOMPLETED", 0}, {"ZCOMPLETIONDATE", 1.0}, {"ZALLDAY", Nulo{}}});
    // Eight digits are enough to count as a phone, so this row is kept. Its ZCOMPLETED of 2 does
    // not read as done, while the ZALLDAY of 2 above does read as all day.
    inserir(b, "ZREMCDREMINDER", {{"ZTITLE", "Feito dois"}, {"ZNOTES", "12345678"}, {"ZCOMPLETED", 2},
                                   {"ZCOMPLETIONDATE", 1.0}});
    // A title that trims to nothing drops the row, even with a phone in the notes.
    inserir(b, "ZREMCDREMINDER", {{"ZTITLE", "   "}, {"ZNOTES", "11987654321"}});
    // Title and notes are searched apart: 1234 and 5678 must not join into an eight-digit number.
    inserir(b, "ZREMCDREMINDER", {{"ZTITLE", "Partido 1234"}, {"ZNOTES", "5678 fim"}});
    inserir(b, "ZREMCDREMINDER", {{"ZTITLE", "Apagado 11987654321"}, {"ZMARKEDFORDELETION", 1}});
    inserir(b, "ZREMCDREMINDER", {{"Z_PK", 77}, {"ZTITLE", "Sem chave 11987654321"}});
  }
  db::Database b = reabrir(arquivo);
  auto r = ler_lembretes(b);
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, ItemDaAgenda> m;
  for (const auto& x : *r) m[x.titulo] = x;
  ASSERT_EQ(m.size(), 4u);

  const ItemDaAgenda& ana = m.at("Ligar Ana 11987654321");
  EXPECT_EQ(ana.tipo, "task");
  EXPECT_EQ(ana.chave, "CK-1");
  // Stored seconds count from the start of 2001: 700000000 + 978307200 = 1678307200 seconds since
  // 1970, given in milliseconds.
  EXPECT_EQ(ana.prazo, 1678307200000.0);
  EXPECT_TRUE(ana.dia_inteiro);
  EXPECT_TRUE(ana.concluida);
  EXPECT_EQ(ana.concluida_em, (700000100.5 + 978307200.0) * 1000.0);
  EXPECT_EQ(ana.telefones, std::vector<std::string>{"11987654321"});
  EXPECT_EQ(ana.notas, std::nullopt);
  EXPECT_EQ(ana.inicio, std::nullopt);
  EXPECT_EQ(ana.fim, std::nullopt);
  EXPECT_EQ(ana.local, std::nullopt);

  const ItemDaAgenda& notas = m.at("Pelas notas");
  EXPECT_EQ(notas.notas, "mandar para bia@x.com");
  EXPECT_EQ(notas.emails, std::vector<std::string>{"bia@x.com"});
  EXPECT_FALSE(notas.concluida);
  EXPECT_EQ(notas.concluida_em, std::nullopt);  // a completion date on a reminder not done is not reported
  EXPECT_FALSE(notas.dia_inteiro);
  EXPECT_EQ(notas.prazo, std::nullopt);

  EXPECT_FALSE(m.at("Feito dois").concluida);
  // Without ZCKIDENTIFIER the key begins with Z_PK and the creation date, 0 when absent.
  EXPECT_EQ(m.at("Sem chave 11987654321").chave.rfind("77-0-", 0), 0u);
}

TEST(LerLembretes, OlderLayoutFormatMessageAndRefusedRows) {
  test::TempDir dir;
  {
    db::Database b = fixture::criar_lembretes(dir / "antigo.sqlite", fixture::Layout::Antigo);
    inserir(b, "ZREMCDREMINDER", {{"ZTITLE", "a 11987654321"}, {"ZCREATIONDATE", 5.7}});
  }
  {
    db::Database b = reabrir(dir / "antigo.sqlite");
    auto r = ler_lembretes(b);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    // Row 1 with creation date 5.7: the fraction is cut, giving 1-5-.
    EXPECT_EQ((*r)[0].chave.rfind("1-5-", 0), 0u) << (*r)[0].chave;
  }
  {
    fixture::criar_lembretes(dir / "sem_titulo.sqlite").execute("ALTER TABLE ZREMCDREMINDER DROP COLUMN ZTITLE").value();
    db::Database b = reabrir(dir / "sem_titulo.sqlite");
    EXPECT_EQ(ler_lembretes(b).error(), TEXTO_FORMATO_LEMBRETES);
  }
  {
    db::Database b = reabrir(arquivo_que_nao_e_banco(dir));
    EXPECT_EQ(ler_lembretes(b).error(), TEXTO_FORMATO_LEMBRETES);
  }
  {
    db::Database b = fixture::criar_lembretes(dir / "ruins.sqlite");
    // Each row has one cell of the wrong type, a text date here and a fractional flag below, so
    // none is left to return.
    inserir(b, "ZREMCDREMINDER", {{"ZTITLE", "a 11987654321"}, {"ZDUEDATE", "amanhã"}});
    inserir(b, "ZREMCDREMINDER", {{"ZTITLE", "b 11987654321"}, {"ZCOMPLETED", 1.5}});
  }
  db::Database b = reabrir(dir / "ruins.sqlite");
  EXPECT_EQ(ler_lembretes(b).error(), "os Lembretes: as 2 linha(s) deste banco vieram num formato que o zeva ainda não lê");
}

}  // namespace
}  // namespace zeva::celular
