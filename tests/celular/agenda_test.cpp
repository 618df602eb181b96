/*
 * Builds small calendar databases, reads them back through ler_calendario and checks the
 * ItemDaAgenda records or the error text that comes out. The databases are written in an inner
 * scope, so the writing connection is closed before reabrir opens the file for the reader. The
 * tests cover how an event's key, times, place and invitees are derived, and which events are left
 * out for want of a usable invitee address. The later ones remove columns or store wrong types, to
 * separate layouts that still read from those that end in an error.
 */
#include "celular/agenda.hpp"

#include <map>
#include <regex>

#include "leitores_apoio.hpp"

namespace zeva::celular {
namespace {

using fixture::inserir;
using fixture::inserir_id;
using fixture::Nulo;

// The entity_type whose participants count as invitees; a row with type 1 is ignored below.
constexpr int kPessoa = 7;

// Five events go in and three come out: those with at least one recognisable phone or e-mail
// address among their invitees.
TEST(LerCalendario, EventsWithInviteeAddresses) {
  test::TempDir dir;
  const auto arquivo = dir / "Calendar.sqlitedb";
  {
    db::Database b = fixture::criar_calendario(arquivo);
    // The spaces around the title are trimmed and the two parts joined, giving "Sala 1 — Rua A,
    // 10".
    const int64_t sala = inserir_id(b, "Location", {{"title", " Sala 1 "}, {"address", "Rua A, 10"}});
    // Title and address are equal once trimmed, so the place is written once, as "Centro".
    const int64_t igual = inserir_id(b, "Location", {{"title", "Centro"}, {"address", " Centro "}});
    const int64_t so_endereco = inserir_id(b, "Location", {{"address", "Rua B"}});
    const int64_t reuniao = inserir_id(b, "CalendarItem", {{"summary", " Reunião com cliente "},
        {"start_date", 700000000.9}, {"end_date", 700003600.0}, {"unique_identifier", " UID-1 "},
        {"location_id", sala}, {"description", " pauta "}, {"all_day", 0}});
    const int64_t id_tel = inserir_id(b, "Identity", {{"address", "tel:+55 11 98765-4321"}});
    const int64_t id_mail = inserir_id(b, "Identity", {{"address", " mailto:Ana@X.com "}});
    inserir(b, "Participant", {{"owner_id", reuniao}, {"entity_type", kPessoa}, {"identity_id", id_tel}});
    inserir(b, "Participant", {{"owner_id", reuniao}, {"entity_type", kPessoa}, {"identity_id", id_mail}});
    // The same address as the identity above once "mailto:" and the spaces are removed, so it must
    // not be listed twice.
    inserir(b, "Participant", {{"owner_id", reuniao}, {"entity_type", kPessoa}, {"email", "Ana@X.com"}});
    // A number without the "tel:" prefix is taken neither as a phone nor as an e-mail address, and
    // so it appears in neither list.
    inserir(b, "Participant", {{"owner_id", reuniao}, {"entity_type", kPessoa}, {"email", "11987654321"}});
    inserir(b, "Participant", {{"owner_id", reuniao}, {"entity_type", kPessoa}, {"email", "TEL:123"}});
    // Not a person by its type, so this address must be missing from the e-mails although it is
    // well formed.
    inserir(b, "Participant", {{"owner_id", reuniao}, {"entity_type", 1}, {"email", "sala@x.com"}});

    // An event with gaps: no summary gives the title "Reunião", UUID stands in for the missing
    // unique_identifier, and an all_day of 3 counts as true because it is not zero.
    const int64_t sem_titulo = inserir_id(b, "CalendarItem", {{"start_date", 0.0}, {"UUID", " U-2 "},
        {"location_id", igual}, {"all_day", 3}});
    inserir(b, "Participant", {{"owner_id", sem_titulo}, {"entity_type", kPessoa}, {"email", "mailto:bia@x.com"}});

    // Has neither unique_identifier nor UUID, so the reader must make up a key of its own.
    const int64_t sem_chave = inserir_id(b, "CalendarItem", {{"summary", "Só endereço"}, {"start_date", 10.0},
        {"location_id", so_endereco}});
    inserir(b, "Participant", {{"owner_id", sem_chave}, {"entity_type", kPessoa}, {"email", "c@x.com"}});

    // Without participants the event is left out, even though its title and date are good.
    inserir_id(b, "CalendarItem", {{"summary", "Aniversário"}, {"start_date", 10.0}});
    // Its one invitee is a bare number, which yields no address, so it is left out as if it had no
    // invitee.
    const int64_t so_fone_sem_prefixo = inserir_id(b, "CalendarItem", {{"summary", "Fone nu"}, {"start_date", 10.0}});
    inserir(b, "Participant", {{"owner_id", so_fone_sem_prefixo}, {"entity_type", kPessoa}, {"email", "11987654321"}});
  }
  db::Database b = reabrir(arquivo);
  auto r = ler_calendario(b);
  ASSERT_TRUE(r) << r.error();
  // Keyed by title, which works because the titles differ; two events with one title would
  // collapse into a single entry.
  std::map<std::string, ItemDaAgenda> m;
  for (const auto& x : *r) m[x.titulo] = x;
  ASSERT_EQ(m.size(), 3u);

  const ItemDaAgenda& e = m.at("Reunião com cliente");
  EXPECT_EQ(e.tipo, "meeting");
  EXPECT_EQ(e.chave, "UID-1#700000000");
  // Compared exactly as a double, so the sum and the product have to be done in this order: add
  // the offset in seconds, then turn the result into milliseconds.
  EXPECT_EQ(e.inicio, (700000000.9 + 978307200.0) * 1000.0);
  // (700003600 + 978307200) * 1000 = 1678310800000.
  EXPECT_EQ(e.fim, 1678310800000.0);
  EXPECT_EQ(e.local, "Sala 1 — Rua A, 10");
  EXPECT_EQ(e.notas, "pauta");
  EXPECT_FALSE(e.dia_inteiro);
  EXPECT_FALSE(e.concluida);
  EXPECT_EQ(e.prazo, std::nullopt);
  // Scheme prefixes match in any case: "TEL:123" is the phone 123.
  EXPECT_EQ(e.telefones, (std::vector<std::string>{"+55 11 98765-4321", "123"}));
  EXPECT_EQ(e.emails, std::vector<std::string>{"Ana@X.com"});

  const ItemDaAgenda& s = m.at("Reunião");
  EXPECT_EQ(s.chave, "U-2");
  EXPECT_EQ(s.local, "Centro");
  EXPECT_TRUE(s.dia_inteiro);
  // A start of 0.0 is a real date and not a missing one: it gives the offset alone, in
  // milliseconds.
  EXPECT_EQ(s.inicio, 978307200000.0);
  EXPECT_EQ(s.fim, std::nullopt);
  EXPECT_EQ(s.emails, std::vector<std::string>{"bia@x.com"});

  const ItemDaAgenda& c = m.at("Só endereço");
  EXPECT_EQ(c.local, "Rua B");
  // The made-up key is digits, "-0-" and eight lowercase hex digits. regex_match requires the
  // whole key to have that form.
  EXPECT_TRUE(std::regex_match(c.chave, std::regex("\\d+-0-[0-9a-f]{8}"))) << c.chave;
}

// Prefixes in any case and phones without bidirectional marks: an invitee written "MAILTO:" or with
// its number wrapped in marks is the same invitee, listed once.
TEST(LerCalendario, InviteesAreComparedWithoutPrefixCaseOrBidirectionalMarks) {
  test::TempDir dir;
  {
    db::Database b = fixture::criar_calendario(dir / "c.db");
    const int64_t e = inserir_id(b, "CalendarItem", {{"summary", "a"}, {"start_date", 1.0}});
    const int64_t id_mail = inserir_id(b, "Identity", {{"address", "MAILTO:Ana@X.com"}});
    // The opening mark stands before "tel:", so the marks have to be stripped before the prefix
    // can be recognised.
    const int64_t id_tel = inserir_id(b, "Identity", {{"address", "\u202Atel:+55 11 98765-4321\u202C"}});
    inserir(b, "Participant", {{"owner_id", e}, {"entity_type", kPessoa}, {"email", "Ana@X.com"}, {"identity_id", id_mail}});
    // Both columns of this row name the same phone, which shows that the email and the identity of
    // one participant are merged too.
    inserir(b, "Participant", {{"owner_id", e}, {"entity_type", kPessoa}, {"email", "Tel:+55 11 98765-4321"}, {"identity_id", id_tel}});
    inserir(b, "Participant", {{"owner_id", e}, {"entity_type", kPessoa}, {"email", "mailTo:bia@x.com"}});
  }
  db::Database b = reabrir(dir / "c.db");
  auto r = ler_calendario(b);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].telefones, std::vector<std::string>{"+55 11 98765-4321"});
  // The prefix goes but the address keeps its capitals, and the e-mails stay in the order of the
  // rows.
  EXPECT_EQ((*r)[0].emails, (std::vector<std::string>{"Ana@X.com", "bia@x.com"}));
}

// Two columns or tables that a database may lack, with different outcomes: without identities the
// email column is enough, while without entity_type no participant can be told to be a person.
TEST(LerCalendario, OlderLayoutWithoutIdentitiesAndWithoutEntityType) {
  test::TempDir dir;
  {
    db::Database b = fixture::criar_calendario(dir / "antigo.db", fixture::Layout::Antigo);
    const int64_t e = inserir_id(b, "CalendarItem", {{"summary", "a"}, {"start_date", 1.0}});
    inserir(b, "Participant", {{"owner_id", e}, {"entity_type", kPessoa}, {"email", "a@b.com"}});
  }
  {
    db::Database b = reabrir(dir / "antigo.db");
    auto r = ler_calendario(b);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].emails, std::vector<std::string>{"a@b.com"});
  }
  {
    db::Database b = fixture::criar_calendario(dir / "sem_tipo.db");
    b.execute("ALTER TABLE Participant DROP COLUMN entity_type").value();
    const int64_t e = inserir_id(b, "CalendarItem", {{"summary", "a"}, {"start_date", 1.0}});
    inserir(b, "Participant", {{"owner_id", e}, {"email", "a@b.com"}});
  }
  db::Database b = reabrir(dir / "sem_tipo.db");
  auto r = ler_calendario(b);
  ASSERT_TRUE(r) << r.error();
  // No invitee is recognised, so the events are left out; the result is an empty list and not an
  // error.
  EXPECT_TRUE(r->empty());
}

// The place's columns exist but the event has no location_id, so the place cannot be joined: its
// columns read as NULL and the events are still read.
TEST(LerCalendario, PlaceColumnsWithoutTheEventsLocationIdReadAsNull) {
  test::TempDir dir;
  {
    db::Database b = fixture::criar_calendario(dir / "sem_local.db");
    b.execute("ALTER TABLE CalendarItem DROP COLUMN location_id").value();
    // The place itself is present, so the empty local below comes from the missing link and not
    // from missing data.
    inserir(b, "Location", {{"title", "Sala 1"}, {"address", "Rua A"}});
    const int64_t e = inserir_id(b, "CalendarItem", {{"summary", "a"}, {"start_date", 1.0}});
    inserir(b, "Participant", {{"owner_id", e}, {"entity_type", kPessoa}, {"email", "a@b.com"}});
  }
  db::Database b = reabrir(dir / "sem_local.db");
  auto r = ler_calendario(b);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].local, std::nullopt);
  EXPECT_EQ((*r)[0].emails, std::vector<std::string>{"a@b.com"});
}

// Tells two kinds of failure apart: a database whose layout cannot be read gives the format text,
// and one whose rows were all refused gives a text that names the table and counts the rows.
TEST(LerCalendario, FormatMessageSqliteErrorsAndRefusedRows) {
  test::TempDir dir;
  {
    db::Database b = reabrir(arquivo_que_nao_e_banco(dir));
    EXPECT_EQ(ler_calendario(b).error(), TEXTO_FORMATO_CALENDARIO);
  }
  {
    // owner_id ties a participant to its event, so unlike a missing entity_type its absence is an
    // error.
    fixture::criar_calendario(dir / "sem_dono.db").execute("ALTER TABLE Participant DROP COLUMN owner_id").value();
    db::Database b = reabrir(dir / "sem_dono.db");
    EXPECT_EQ(ler_calendario(b).error(), TEXTO_FORMATO_CALENDARIO);
  }
  {
    db::Database b = fixture::criar_calendario(dir / "convidados_ruins.db");
    const int64_t e = inserir_id(b, "CalendarItem", {{"summary", "a"}, {"start_date", 1.0}});
    // A blob where text belongs makes the row unreadable. It is the table's sole row, hence the
    // count of 1 in the message.
    inserir(b, "Participant", {{"owner_id", e}, {"entity_type", kPessoa}, {"email", std::vector<uint8_t>{1}}});
  }
  {
    db::Database b = reabrir(dir / "convidados_ruins.db");
    EXPECT_EQ(ler_calendario(b).error(),
              "os convidados do Calendário: as 1 linha(s) deste banco vieram num formato que o zeva ainda não lê");
  }
  {
    db::Database b = fixture::criar_calendario(dir / "eventos_ruins.db");
    // The start is text and not a number, while the invitee is good, so the message must name the
    // calendar and not its invitees.
    const int64_t e = inserir_id(b, "CalendarItem", {{"summary", "a"}, {"start_date", "amanhã"}});
    inserir(b, "Participant", {{"owner_id", e}, {"entity_type", kPessoa}, {"email", "a@b.com"}});
  }
  db::Database b = reabrir(dir / "eventos_ruins.db");
  EXPECT_EQ(ler_calendario(b).error(), "o Calendário: as 1 linha(s) deste banco vieram num formato que o zeva ainda não lê");
}

}  // namespace
}  // namespace zeva::celular
