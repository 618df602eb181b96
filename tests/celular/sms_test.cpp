/*
 * Checks which rows of an SMS database become records, and how their address, text, time and own
 * line are worked out. The LerSms tests prepare a file in a temporary folder, let the writing
 * connection go, then open the file again with reabrir and pass it to ler_sms. Rows that must be
 * dropped sit beside rows that must come through, so the expected count proves the first kind is
 * gone. One helper writes the hard join tables, which are read with and without an index. The last
 * test needs no database and feeds hand-built bytes to texto_do_attributed_body.
 */
#include "celular/sms.hpp"

#include <map>

#include "core/log.hpp"
#include "core/record.hpp"
#include "leitores_apoio.hpp"

namespace zeva::celular {
namespace {

using fixture::inserir;
using fixture::inserir_id;
using fixture::Nulo;

// Looks records up by guid, so a test need not know the order ler_sms returns them in. A repeated
// guid overwrites the earlier record, so the map's size counts distinct guids.
std::map<std::string, MensagemSms> por_guid(const std::vector<MensagemSms>& v) {
  std::map<std::string, MensagemSms> m;
  for (const auto& x : v) m[x.guid] = x;
  return m;
}

TEST(LerSms, OneToOneMessagesWithTextAndTimesInMilliseconds) {
  test::TempDir dir;
  const auto arquivo = dir / "sms.db";
  {
    // The inner scope ends this connection before reabrir opens the same file, so the reader
    // starts from a finished database.
    db::Database b = fixture::criar_sms(arquivo);
    const int64_t h1 = inserir_id(b, "handle", {{"id", "+5511987654321"}, {"service", "SMS"}});
    // An address that is an e-mail and not a phone number: the message "email" uses this handle
    // and must not come out.
    const int64_t h2 = inserir_id(b, "handle", {{"id", "fulano@icloud.com"}, {"service", "iMessage"}});
    const int64_t h3 = inserir_id(b, "handle", {{"id", "  +55 21 9999-0000 "}, {"service", "SMS"}});
    const int64_t individual = inserir_id(b, "chat", {{"guid", "c1"}});
    const int64_t grupo = inserir_id(b, "chat", {{"guid", "c2"}});
    const int64_t so_h3 = inserir_id(b, "chat", {{"guid", "c3"}});
    inserir(b, "chat_handle_join", {{"chat_id", individual}, {"handle_id", h1}});
    inserir(b, "chat_handle_join", {{"chat_id", grupo}, {"handle_id", h1}});
    inserir(b, "chat_handle_join", {{"chat_id", grupo}, {"handle_id", h3}});
    inserir(b, "chat_handle_join", {{"chat_id", so_h3}, {"handle_id", h3}});
    // Inserts a message and, when a conversation is given, its chat_message_join row. With nullopt
    // the message belongs to no conversation at all.
    auto msg = [&](std::initializer_list<std::pair<std::string_view, fixture::Valor>> c, std::optional<int64_t> chat) {
      const int64_t id = inserir_id(b, "message", c);
      if (chat) inserir(b, "chat_message_join", {{"chat_id", *chat}, {"message_id", id}});
    };
    // Text and line are stored with outer spaces and must come back trimmed, while the guid is an
    // identifier and keeps its spaces. The date is in seconds since 2001: (600000000 + 978307200)
    // * 1000 = 1578307200000 milliseconds since 1970.
    msg({{"guid", " g1 "}, {"text", " Oi "}, {"handle_id", h1}, {"date", 600000000}, {"is_from_me", 0},
         {"destination_caller_id", " +5511000000000 "}}, individual);
    // The same instant as g1 in nanoseconds: 600000000000000000 / 10^9 = 600000000 seconds. The
    // e-mail in destination_caller_id is not a phone line, so linha must stay empty.
    msg({{"guid", "g2"}, {"attributedBody", fixture::attributed_body("Olá mundo")}, {"handle_id", h1},
         {"date", int64_t{600000000000000000}}, {"is_from_me", 1}, {"destination_caller_id", "eu@icloud.com"}},
        individual);
    // The handle is a good phone number, but conversation c2 has two participants, so the message
    // counts as a group one and is dropped.
    msg({{"guid", "grupo"}, {"text", "no grupo"}, {"handle_id", h1}, {"date", 1}}, grupo);
    msg({{"guid", "email"}, {"text", "por e-mail"}, {"handle_id", h2}, {"date", 1}}, std::nullopt);
    // No handle has ROWID 0, so the address has to come from the only participant of c3. A NULL
    // is_from_me must read as false.
    msg({{"guid", "sem-handle"}, {"text", "pela conversa"}, {"handle_id", 0}, {"date", 1}, {"is_from_me", Nulo{}}}, so_h3);
    // A non-zero associated_message_type or, in the next message, item_type takes the row out,
    // even though its text, date and handle are all usable.
    msg({{"guid", "reacao"}, {"text", "Curtiu"}, {"handle_id", h1}, {"date", 1}, {"associated_message_type", 2000}},
        individual);
    msg({{"guid", "item"}, {"text", "saiu"}, {"handle_id", h1}, {"date", 1}, {"item_type", 3}}, individual);
    // A blank text column must not win over attributedBody: the reader has to move on to the body
    // and trim what it finds there.
    msg({{"guid", "espacos"}, {"text", "   "}, {"attributedBody", fixture::attributed_body(" do corpo ")},
         {"handle_id", h1}, {"date", int64_t{1000000000000}}}, individual);
    msg({{"guid", "sem-texto"}, {"handle_id", h1}, {"date", 1}}, individual);
    msg({{"guid", "sem-data"}, {"text", "x"}, {"handle_id", h1}}, individual);
    // Having no conversation is not a reason to drop a message whose own handle gives the address.
    msg({{"guid", "sem-conversa"}, {"text", "solto"}, {"handle_id", h1}, {"date", 2}}, std::nullopt);
  }
  db::Database b = reabrir(arquivo);
  auto r = ler_sms(b);
  ASSERT_TRUE(r) << r.error();
  const auto m = por_guid(*r);
  // Eleven messages went in. Six are left out: grupo, email, reacao, item, sem-texto and sem-data.
  ASSERT_EQ(m.size(), 5u);

  const MensagemSms& g1 = m.at(" g1 ");
  EXPECT_EQ(g1.telefone, "+5511987654321");
  EXPECT_EQ(g1.texto, "Oi");
  EXPECT_EQ(g1.em, 1578307200000.0);
  EXPECT_FALSE(g1.de_mim);
  EXPECT_EQ(g1.linha, "+5511000000000");

  const MensagemSms& g2 = m.at("g2");  // nanoseconds since 2001, text from attributedBody
  EXPECT_EQ(g2.texto, "Olá mundo");
  EXPECT_EQ(g2.em, 1578307200000.0);
  EXPECT_TRUE(g2.de_mim);
  EXPECT_EQ(g2.linha, std::nullopt);

  const MensagemSms& sem_handle = m.at("sem-handle");  // the conversation's participant, trimmed
  EXPECT_EQ(sem_handle.telefone, "+55 21 9999-0000");
  EXPECT_FALSE(sem_handle.de_mim);

  EXPECT_EQ(m.at("espacos").texto, "do corpo");
  EXPECT_EQ(m.at("espacos").em, (1e12 + 978307200.0) * 1000.0);  // exactly 10^12 counts as seconds
  EXPECT_EQ(m.at("sem-conversa").texto, "solto");
}

// Phones lose the bidirectional marks that right-to-left texts put around them; a text made only of
// object-replacement marks (an attachment's placeholder) and spaces is no text.
TEST(LerSms, BidirectionalMarksAndPlaceholderOnlyTexts) {
  test::TempDir dir;
  const auto arquivo = dir / "sms.db";
  {
    db::Database b = fixture::criar_sms(arquivo, fixture::Layout::Antigo);
    const int64_t h = inserir_id(b, "handle", {{"id", "\u202A+55 11 98765-4321\u202C"}, {"service", "SMS"}});
    // The old layout lacks these two columns. Once added they must be used, which shows that the
    // reader goes by the columns it finds and not by a fixed generation.
    b.execute("ALTER TABLE message ADD COLUMN attributedBody BLOB; ALTER TABLE message ADD COLUMN destination_caller_id TEXT")
        .value();
    // The line ends in a mark followed by a space, so removing only spaces or only marks at the
    // ends would leave something behind.
    inserir(b, "message", {{"guid", "marcas"}, {"text", "oi"}, {"handle_id", h}, {"date", 1},
                           {"destination_caller_id", "\u200E+55 11 90000-0000\u200F "}});
    inserir(b, "message", {{"guid", "anexo"}, {"text", " \uFFFC\uFFFC "}, {"handle_id", h}, {"date", 1},
                           {"attributedBody", fixture::attributed_body("Olá")}});
    // Neither source holds real text here, so the message is dropped, unlike "anexo", whose body
    // rescues it.
    inserir(b, "message", {{"guid", "so-anexo"}, {"text", "\uFFFC"}, {"handle_id", h}, {"date", 1},
                           {"attributedBody", fixture::attributed_body("\uFFFC ")}});
  }
  db::Database b = reabrir(arquivo);
  auto r = ler_sms(b);
  ASSERT_TRUE(r) << r.error();
  const auto m = por_guid(*r);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("marcas").telefone, "+55 11 98765-4321");
  EXPECT_EQ(m.at("marcas").linha, "+55 11 90000-0000");
  EXPECT_EQ(m.at("anexo").texto, "Olá");
  EXPECT_EQ(m.count("so-anexo"), 0u);
}

TEST(LerSms, OlderLayoutWithoutConversationJoins) {
  test::TempDir dir;
  const auto arquivo = dir / "sms.db";
  {
    db::Database b = fixture::criar_sms(arquivo, fixture::Layout::Antigo);
    const int64_t h = inserir_id(b, "handle", {{"id", "99887766"}, {"service", "SMS"}});
    inserir(b, "message", {{"guid", "a"}, {"text", "um"}, {"handle_id", h}, {"date", 10}, {"is_from_me", 1}});
    // Without join tables there is no participant to fall back on, so a message whose handle is
    // not found has no address and is left out.
    inserir(b, "message", {{"guid", "b"}, {"text", "sem handle"}, {"handle_id", 0}, {"date", 10}});
  }
  db::Database b = reabrir(arquivo);
  auto r = ler_sms(b);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].guid, "a");
  EXPECT_EQ((*r)[0].em, (10 + 978307200.0) * 1000.0);
  EXPECT_EQ((*r)[0].linha, std::nullopt);
}

TEST(LerSms, FormatErrorsAndSqliteErrors) {
  test::TempDir dir;
  {
    db::Database b = reabrir(arquivo_que_nao_e_banco(dir));
    EXPECT_EQ(ler_sms(b).error(), TEXTO_FORMATO_SMS);
  }
  {
    // The temporary connection is destroyed at the end of this statement, before the file is
    // opened again. A missing table gives the same format error as a file that is no database.
    fixture::criar_sms(dir / "sem_handle.db").execute("DROP TABLE handle").value();
    db::Database b = reabrir(dir / "sem_handle.db");
    EXPECT_EQ(ler_sms(b).error(), TEXTO_FORMATO_SMS);
  }
  {
    // `date` is named by the statement itself: SQLite's own text reaches the caller.
    fixture::criar_sms(dir / "sem_data.db").execute("ALTER TABLE message DROP COLUMN date").value();
    db::Database b = reabrir(dir / "sem_data.db");
    auto r = ler_sms(b);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("no such column"), std::string::npos) << r.error();
  }
}

TEST(LerSms, RowsOfTheWrongTypeAreCountedAndRefused) {
  test::TempDir dir;
  {
    db::Database b = fixture::criar_sms(dir / "todas.db");
    // SQLite keeps "ontem" as text even in a numeric column, because it cannot be converted. These
    // rows have no handle either, yet they are counted as refused, not silently skipped.
    for (int i = 0; i < 3; ++i)
      inserir(b, "message", {{"guid", "g" + std::to_string(i)}, {"text", "x"}, {"date", "ontem"}});
  }
  {
    db::Database b = reabrir(dir / "todas.db");
    // When no row at all is readable the call fails, so the caller cannot mistake an unknown
    // format for an empty phone.
    EXPECT_EQ(ler_sms(b).error(), "as mensagens: as 3 linha(s) deste banco vieram num formato que o zeva ainda não lê");
  }
  {
    db::Database b = fixture::criar_sms(dir / "algumas.db");
    const int64_t h = inserir_id(b, "handle", {{"id", "12345678"}, {"service", "SMS"}});
    for (int i = 0; i < 5; ++i) inserir(b, "message", {{"guid", "ok" + std::to_string(i)}, {"text", "x"}, {"handle_id", h}, {"date", 1}});
    inserir(b, "message", {{"guid", "ruim1"}, {"text", "x"}, {"handle_id", h}, {"date", "ontem"}});
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so this text is refused
    // just like the date that is text.
    inserir(b, "message", {{"guid", "ruim2"}, {"text", std::string("\xC3\x28")}, {"handle_id", h}, {"date", 1}});
  }
  // The capture must exist before ler_sms runs: with some good rows the call succeeds and the log
  // is where the refused ones are reported.
  ScopedLogCapture log;
  db::Database b = reabrir(dir / "algumas.db");
  auto r = ler_sms(b);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 5u);
  EXPECT_TRUE(log->contains("[celular] as mensagens: 2 linha(s) recusada(s) pelo tipo, 5 lida(s)"));
}

// Conversations and participants in the shapes that make the message's address and group test
// depend on the join tables' order: several conversations per message (the first row of
// chat_message_join decides the group test; the first of them with a known participant gives the
// address), participants whose handle is gone, NULL keys, conversations without participants, a
// participant whose address is not text, join rows of messages that do not exist.
void sms_com_juncoes_dificeis(const std::filesystem::path& arquivo, bool com_indice) {
  db::Database b = fixture::criar_sms(arquivo);
  auto handle = [&](fixture::Valor id) { return inserir_id(b, "handle", {{"id", id}, {"service", "SMS"}}); };
  const int64_t h1 = handle("+5511911111111");
  const int64_t h2 = handle("+5521922222222");
  const int64_t h4 = handle("  +55 31 93333-3333 ");
  const int64_t h5 = handle(std::vector<uint8_t>{0x01, 0x02});  // an address that is not text
  const int64_t sumido = 99;                                      // a handle that is not in the table
  // Creates a conversation and one chat_handle_join row per participant, also for a handle number
  // that matches no row in handle.
  auto chat = [&](std::string guid, std::vector<int64_t> participantes) {
    const int64_t c = inserir_id(b, "chat", {{"guid", guid}});
    for (int64_t h : participantes) inserir(b, "chat_handle_join", {{"chat_id", c}, {"handle_id", h}});
    return c;
  };
  // Participants are inserted out of handle order: the lowest handle is the conversation's first.
  const int64_t a = chat("A", {h1});
  const int64_t dois = chat("B", {h2, sumido});
  const int64_t grupo = chat("C", {h2, h1});
  const int64_t vazio = chat("D", {});
  const int64_t so_sumido = chat("E", {sumido});
  const int64_t f = chat("F", {h4});
  const int64_t g = chat("G", {h5});
  // Joins the message to its conversations in the order given, which becomes the row order of
  // chat_message_join. An even guid length sets is_from_me, so "proprio" (7) is false and
  // "handle-sumido" (13) is false, but "primeira-sem-ninguem" (20) is true.
  auto msg = [&](std::string guid, fixture::Valor handle_id, std::vector<fixture::Valor> chats,
                 fixture::Valor texto = std::string("oi"), fixture::Valor data = int64_t{5}) {
    const int64_t id = inserir_id(b, "message", {{"guid", guid}, {"text", texto}, {"handle_id", handle_id},
                                                 {"date", data}, {"is_from_me", guid.size() % 2 == 0 ? 1 : 0}});
    for (const auto& c : chats) inserir(b, "chat_message_join", {{"chat_id", c}, {"message_id", id}});
    return id;
  };
  msg("proprio", h1, {a});
  // The missing handle still counts as a participant: B has two join rows, so this is a group and
  // is dropped although only one address is known.
  msg("conversa-de-dois", 0, {dois});
  msg("primeira-sem-ninguem", 0, {vazio, a});
  // The first conversation has one participant and passes the group test, but offers no address,
  // so the search goes on to A.
  msg("primeira-so-com-sumido", 0, {so_sumido, a});
  msg("sem-conversa", 0, {});
  msg("conversa-nula-primeiro", 0, {fixture::Nulo{}, a});
  msg("grupo", h2, {grupo});
  // Only the first conversation decides the group test. A has one participant, so the message
  // stays, with the address of its own handle h2.
  msg("proprio-e-grupo-depois", h2, {a, grupo});
  msg("grupo-e-depois-a", 0, {grupo, a});
  // A handle number without a row behaves like no handle: the address comes from conversation A.
  msg("handle-sumido", sumido, {a});
  msg("handle-nulo", fixture::Nulo{}, {f});
  msg("sem-data", h1, {a}, std::string("x"), fixture::Nulo{});
  msg("sem-texto", h1, {a}, fixture::Nulo{});
  msg("endereco-binario", 0, {g});
  msg("handle-binario", h5, {a});
  // chat_message_join's rows in an order that differs from the conversations' numbers.
  msg("grupo-antes-pela-ordem-das-linhas", 0, {grupo, a});
  const int64_t invertida = msg("a-antes-pela-ordem-das-linhas", 0, {});
  // F goes in before A although its number is higher. The expected address is F's participant h4;
  // sorting by conversation would give h1.
  inserir(b, "chat_message_join", {{"chat_id", f}, {"message_id", invertida}});
  inserir(b, "chat_message_join", {{"chat_id", a}, {"message_id", invertida}});
  // NULL sorts before the numbers and 5000 lies past the last message, so these rows are strays at
  // both ends of message_id order. They must not disturb the matching of the real messages.
  inserir(b, "chat_message_join", {{"chat_id", a}, {"message_id", fixture::Nulo{}}});
  inserir(b, "chat_message_join", {{"chat_id", grupo}, {"message_id", 5000}});
  msg("depois-das-juncoes-soltas", h4, {f});
  if (!com_indice) b.execute("DROP INDEX chat_message_join_idx_message_id_only").value();
}

// Every record, in order, as the phone's schema (with its message_id index) has always answered;
// without that index the answer is the same.
TEST(LerSms, JoinTablesGiveTheSameAnswerWithAndWithoutTheMessageIndex) {
  auto registro = [](std::string guid, std::string telefone, bool de_mim) {
    return R"({"guid":")" + guid + R"(","telefone":")" + telefone + R"(","texto":"oi","em":978307205000.0,"deMim":)" +
           (de_mim ? "true" : "false") + R"(,"linha":null})";
  };
  // Nine records in insertion order, compared as one JSON string so that order, key order and
  // number format count too. The time is (5 + 978307200) * 1000 = 978307205000.
  const std::string esperado = "[" + registro("proprio", "+5511911111111", false) + "," +
                               registro("primeira-sem-ninguem", "+5511911111111", true) + "," +
                               registro("primeira-so-com-sumido", "+5511911111111", true) + "," +
                               registro("conversa-nula-primeiro", "+5511911111111", true) + "," +
                               registro("proprio-e-grupo-depois", "+5521922222222", true) + "," +
                               registro("handle-sumido", "+5511911111111", false) + "," +
                               registro("handle-nulo", "+55 31 93333-3333", false) + "," +
                               registro("a-antes-pela-ordem-das-linhas", "+55 31 93333-3333", false) + "," +
                               registro("depois-das-juncoes-soltas", "+55 31 93333-3333", false) + "]";
  for (bool com_indice : {true, false}) {
    test::TempDir dir;
    sms_com_juncoes_dificeis(dir / "sms.db", com_indice);
    // A new capture per pass, so the second pass cannot succeed on the log line of the first.
    ScopedLogCapture log;
    db::Database b = reabrir(dir / "sms.db");
    auto r = ler_sms(b);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json_dump(json_value(*r)), esperado) << "com_indice " << com_indice;
    // All 18 messages are accounted for: 2 + 16. Lines counted as read include those dropped later
    // for being a group or lacking an address, text or date, which is why only nine become
    // records.
    EXPECT_TRUE(log->contains("[celular] as mensagens: 2 linha(s) recusada(s) pelo tipo, 16 lida(s)"));
  }
}

TEST(TextoDoAttributedBody, LengthMarkers) {
  using Bytes = std::vector<uint8_t>;
  // Builds a body as the parser expects it: some leading bytes, the class name NSString, five
  // bytes, the length marker and then the text.
  auto corpo = [](Bytes marca, std::string texto) {
    Bytes b = {'x', 'x'};
    for (char c : std::string("NSString")) b.push_back(static_cast<uint8_t>(c));
    // The marker is looked for exactly five bytes after the name. One filler more or less would
    // make the parser read the wrong byte as the length.
    for (int i = 0; i < 5; ++i) b.push_back(0x99);
    b.insert(b.end(), marca.begin(), marca.end());
    b.insert(b.end(), texto.begin(), texto.end());
    return b;
  };
  const std::string trezentos(300, 'z');
  EXPECT_EQ(texto_do_attributed_body(corpo({0x03}, "abcdef")), "abc");
  // After 0x81 the length takes two bytes, lowest first: 0x2C + 0x01 * 256 = 300. The text that
  // follows the 300 letters must be ignored.
  EXPECT_EQ(texto_do_attributed_body(corpo({0x81, 0x2C, 0x01}, trezentos + "resto")), trezentos);
  // After 0x82 the length takes four bytes, again lowest first, here 3.
  EXPECT_EQ(texto_do_attributed_body(corpo({0x82, 0x03, 0x00, 0x00, 0x00}, "xyz")), "xyz");
  EXPECT_EQ(texto_do_attributed_body(corpo({0x90}, "abc")), std::nullopt);
  EXPECT_EQ(texto_do_attributed_body(corpo({0x80}, "abc")), std::nullopt);
  EXPECT_EQ(texto_do_attributed_body(corpo({0x05}, "abc")), std::nullopt);             // runs past the end
  // The largest four-byte length, 4294967295, with a single byte left: the bounds check has to
  // refuse it before anything is copied.
  EXPECT_EQ(texto_do_attributed_body(corpo({0x82, 0xFF, 0xFF, 0xFF, 0xFF}, "a")), std::nullopt);
  EXPECT_EQ(texto_do_attributed_body(corpo({0x81, 0x01}, "")), std::nullopt);         // length byte missing
  EXPECT_EQ(texto_do_attributed_body(corpo({0x02}, "\xC3\x28")), std::nullopt);        // not UTF-8
  EXPECT_EQ(texto_do_attributed_body(corpo({0x02}, "  ")), std::nullopt);              // blank
  EXPECT_EQ(texto_do_attributed_body(corpo({}, "")), std::nullopt);                    // marker outside
  // The name lacks its last letter, so there is no place to start from.
  EXPECT_EQ(texto_do_attributed_body(Bytes{'N', 'S', 'S', 't', 'r', 'i', 'n'}), std::nullopt);
}

}  // namespace
}  // namespace zeva::celular
