#include "celular/ligacoes.hpp"

#include <map>

#include "leitores_apoio.hpp"

namespace zeva::celular {
namespace {

using fixture::inserir;
using fixture::Nulo;

const std::string kDono = "5511900000000@s.whatsapp.net";

// One call event with its aggregate row (when the layout has one) and its participants.
struct Evento {
  db::Database& b;
  int grupo;  // the Z1CALLEVENTS value shared by the event, its aggregate and its participants
  void criar(std::initializer_list<std::pair<std::string_view, fixture::Valor>> colunas) {
    fixture::inserir_id(b, "ZWACDCALLEVENT", colunas);
    b.execute("UPDATE ZWACDCALLEVENT SET Z1CALLEVENTS = " + std::to_string(grupo) + " WHERE Z_PK = last_insert_rowid()")
        .value();
  }
  void agregado(fixture::Valor entrada, fixture::Valor video) {
    inserir(b, "ZWAAGGREGATECALLEVENT", {{"Z_PK", grupo}, {"ZINCOMING", entrada}, {"ZVIDEO", video}});
  }
  void participante(fixture::Valor jid) { inserir(b, "ZWACDCALLEVENTPARTICIPANT", {{"Z1PARTICIPANTS", grupo}, {"ZJIDSTRING", jid}}); }
};

TEST(LerLigacoes, OneToOneCallsWithDirectionOutcomeAndKeys) {
  test::TempDir dir;
  const auto arquivo = dir / "CallHistory.sqlite";
  {
    db::Database b = fixture::criar_ligacoes_whatsapp(arquivo);
    Evento e1{b, 1};  // the owner and one other party, answered, video
    e1.criar({{"ZDATE", 700000000}, {"ZDURATION", 30.0}, {"ZOUTCOME", 0}, {"ZCALLIDSTRING", " CALL-1 "}});
    e1.agregado(1, 1);
    e1.participante(kDono);
    e1.participante("5511988887777@s.whatsapp.net");
    Evento e2{b, 2};  // only the owner
    e2.criar({{"ZDATE", 1}, {"ZDURATION", 5.0}});
    e2.agregado(0, 0);
    e2.participante(kDono);
    Evento e3{b, 3};  // a group call
    e3.criar({{"ZDATE", 1}, {"ZGROUPJIDSTRING", "123@g.us"}});
    e3.agregado(0, 0);
    e3.participante("5511988887777@s.whatsapp.net");
    Evento e4{b, 4};  // refused, LID participant known to the map, no call id
    e4.criar({{"ZDATE", 700000000.75}, {"ZDURATION", 30.0}, {"ZOUTCOME", 4}});
    e4.agregado(0, 0);
    e4.participante("777@lid");
    Evento e5{b, 5};  // missed by outcome 2 and no duration
    e5.criar({{"ZDATE", 1}, {"ZDURATION", 0.0}, {"ZOUTCOME", 2}, {"ZCALLIDSTRING", "C5"}});
    e5.agregado(1, 0);
    e5.participante("5511977776666@s.whatsapp.net");
    Evento e6{b, 6};  // unknown LID: the empty participant leaves the call out
    e6.criar({{"ZDATE", 1}, {"ZCALLIDSTRING", "C6"}});
    e6.agregado(1, 0);
    e6.participante("999@lid");
    Evento e7{b, 7};  // no date: ignored
    e7.criar({{"ZCALLIDSTRING", "C7"}});
    e7.agregado(1, 0);
    e7.participante("5511977776666@s.whatsapp.net");
    Evento e8{b, 8};  // two other parties
    e8.criar({{"ZDATE", 1}, {"ZCALLIDSTRING", "C8"}});
    e8.agregado(1, 0);
    e8.participante("5511977776666@s.whatsapp.net");
    e8.participante("5511955554444@s.whatsapp.net");
    Evento e9{b, 9};  // no outcome, duration 12.5: answered
    e9.criar({{"ZDATE", 1}, {"ZDURATION", 12.5}, {"ZCALLIDSTRING", "C9"}});
    e9.agregado(Nulo{}, Nulo{});
    e9.participante("5511977776666@s.whatsapp.net");
  }
  db::Database b = reabrir(arquivo);
  const MapaDeLids lids = {{"777@lid", "+55 11 96666-5555"}};
  auto r = ler_ligacoes_whatsapp(b, lids, kDono);
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, LigacaoDoWhatsapp> m;
  for (const auto& x : *r) m[x.call_id] = x;
  ASSERT_EQ(r->size(), 3u);

  const LigacaoDoWhatsapp& c1 = m.at("CALL-1");
  EXPECT_EQ(c1.telefone, "5511988887777");
  EXPECT_EQ(c1.em, 1678307200000.0);
  EXPECT_EQ(c1.duracao, 30.0);
  EXPECT_TRUE(c1.video);
  EXPECT_TRUE(c1.entrada);
  EXPECT_EQ(c1.desfecho, "atendida");
  EXPECT_FALSE(c1.chave_reserva);

  const LigacaoDoWhatsapp& c4 = m.at("ios-700000000-5511966665555");
  EXPECT_TRUE(c4.chave_reserva);
  EXPECT_EQ(c4.desfecho, "recusada");
  EXPECT_FALSE(c4.entrada);

  EXPECT_EQ(m.at("C5").desfecho, "perdida");
  // e9 has no aggregate values and no creator: no direction, so it is left out.
  EXPECT_EQ(m.count("C9"), 0u);
  // Increasing event row number.
  EXPECT_EQ((*r)[0].call_id, "CALL-1");
}

TEST(LerLigacoes, WithoutTheAggregateTableDirectionComesFromTheCreator) {
  test::TempDir dir;
  const auto arquivo = dir / "CallHistory.sqlite";
  {
    db::Database b = fixture::criar_ligacoes_whatsapp(arquivo, fixture::Layout::Antigo);
    Evento a{b, 1};
    a.criar({{"ZDATE", 1}, {"ZDURATION", 12.5}, {"ZCALLIDSTRING", "A"},
             {"ZGROUPCALLCREATORUSERJIDSTRING", "5511977776666@s.whatsapp.net"}});
    a.participante("5511977776666@s.whatsapp.net");
    Evento s{b, 2};
    s.criar({{"ZDATE", 1}, {"ZCALLIDSTRING", "S"}, {"ZGROUPCALLCREATORUSERJIDSTRING", kDono}});
    s.participante("5511977776666@s.whatsapp.net");
    Evento sem{b, 3};
    sem.criar({{"ZDATE", 1}, {"ZCALLIDSTRING", "SEM"}});
    sem.participante("5511977776666@s.whatsapp.net");
  }
  db::Database b = reabrir(arquivo);
  auto r = ler_ligacoes_whatsapp(b, {}, kDono);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].call_id, "A");
  EXPECT_TRUE((*r)[0].entrada);
  EXPECT_EQ((*r)[0].desfecho, "atendida");
  EXPECT_EQ((*r)[1].call_id, "S");
  EXPECT_FALSE((*r)[1].entrada);
  EXPECT_EQ((*r)[1].desfecho, "perdida");
}

// An aggregate table that cannot be joined (no Z_PK) gives no direction or kind: its columns read as
// NULL and the direction comes from the creator, as without the table.
TEST(LerLigacoes, AggregateWithoutItsKeyReadsAsNull) {
  test::TempDir dir;
  const auto arquivo = dir / "CallHistory.sqlite";
  {
    db::Database b = fixture::criar_ligacoes_whatsapp(arquivo, fixture::Layout::Antigo);
    b.execute("CREATE TABLE ZWAAGGREGATECALLEVENT (ZINCOMING INTEGER, ZVIDEO INTEGER)").value();
    inserir(b, "ZWAAGGREGATECALLEVENT", {{"ZINCOMING", 0}, {"ZVIDEO", 1}});
    Evento a{b, 1};
    a.criar({{"ZDATE", 1}, {"ZDURATION", 12.5}, {"ZCALLIDSTRING", "A"},
             {"ZGROUPCALLCREATORUSERJIDSTRING", "5511977776666@s.whatsapp.net"}});
    a.participante("5511977776666@s.whatsapp.net");
  }
  db::Database b = reabrir(arquivo);
  auto r = ler_ligacoes_whatsapp(b, {}, kDono);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].entrada);
  EXPECT_FALSE((*r)[0].video);
}

TEST(LerLigacoes, FormatMessageAndRefusedRows) {
  test::TempDir dir;
  {
    db::Database b = reabrir(arquivo_que_nao_e_banco(dir));
    EXPECT_EQ(ler_ligacoes_whatsapp(b, {}, std::nullopt).error(), TEXTO_FORMATO_LIGACOES);
  }
  {
    fixture::criar_ligacoes_whatsapp(dir / "sem_jid.sqlite")
        .execute("ALTER TABLE ZWACDCALLEVENTPARTICIPANT DROP COLUMN ZJIDSTRING")
        .value();
    db::Database b = reabrir(dir / "sem_jid.sqlite");
    EXPECT_EQ(ler_ligacoes_whatsapp(b, {}, std::nullopt).error(), TEXTO_FORMATO_LIGACOES);
  }
  {
    db::Database b = fixture::criar_ligacoes_whatsapp(dir / "ruins.sqlite");
    Evento e{b, 1};
    e.criar({{"ZDATE", "ontem"}});
    e.participante("1@s.whatsapp.net");
    e.participante("2@s.whatsapp.net");
  }
  db::Database b = reabrir(dir / "ruins.sqlite");
  EXPECT_EQ(ler_ligacoes_whatsapp(b, {}, std::nullopt).error(),
            "as ligações: as 2 linha(s) deste banco vieram num formato que o zeva ainda não lê");
}

}  // namespace
}  // namespace zeva::celular
