// The WhatsApp commands over a backup folder built by the test: message pages, media, profile
// pictures, LIDs, calls and the summary, through the real dispatcher.
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "backup_fixture/backup_fixture.hpp"
#include "celular/backups_em_andamento.hpp"
#include "core/hash.hpp"
#include "chat_storage_apoio.hpp"
#include "phone_db/bancos_do_celular.hpp"
#include "telefone_simulado.hpp"

namespace zeva::celular::testing {
namespace {

class ComandosDoWhatsapp : public TelefoneSimulado {
 protected:
  test::BackupFixture& backup() {
    if (!backup_) {
      backup_.emplace(pasta_do_backup());
      marcar_como_backup();
    }
    return *backup_;
  }
  void chat(std::string_view sql, const char* dominio = kDominioPessoal) {
    backup().add_database(dominio, "ChatStorage.sqlite", std::string(kEsquemaDoChat) + std::string(sql));
  }
  Json pagina(int64_t depois_de, Json limite, const char* qual = "pessoal") {
    return valor("celular_whatsapp_linhas", {{"udid", kUdid}, {"qual", qual}, {"depoisDe", depois_de}, {"limite", limite}});
  }

  std::optional<test::BackupFixture> backup_;
};

TEST_F(ComandosDoWhatsapp, PagingWalksEveryMessageOnceAlsoPastARowThatCannotBeRead) {
  // Row 600 holds a text where WhatsApp keeps an integer: it cannot be read, and paging must still
  // get past it to the 600 messages behind it.
  chat(mensagens_em_serie(1200) + "UPDATE ZWAMESSAGE SET ZISFROMME = 'x' WHERE Z_PK = 600;");
  std::vector<std::string> vistos;
  std::vector<size_t> tamanhos;
  int64_t cursor = 0;
  for (int paginas = 0; paginas < 10; ++paginas) {
    Json p = pagina(cursor, 500);
    tamanhos.push_back(p["linhas"].size());
    for (const Json& m : p["linhas"]) vistos.push_back(m["id"].get<std::string>());
    if (p["proximo"].is_null()) break;
    cursor = p["proximo"].get<int64_t>();
  }
  // 500, 499 (the unreadable row counts toward the page and the cursor moves past it), 200, then
  // the empty page after a full one would not come: the third page is short.
  EXPECT_EQ(tamanhos, (std::vector<size_t>{500, 499, 200}));
  ASSERT_EQ(vistos.size(), 1199u);
  std::set<std::string> unicos(vistos.begin(), vistos.end());
  EXPECT_EQ(unicos.size(), vistos.size());
  EXPECT_EQ(unicos.count("M600"), 0u);
  for (int i : {1, 599, 601, 1200}) EXPECT_EQ(unicos.count("M" + std::to_string(i)), 1u) << i;
}

TEST_F(ComandosDoWhatsapp, APageCarriesEveryFieldWithItsRules) {
  backup().add_file(kDominioPessoal, "Message/Media/foto.jpg", "JPEGDATA");
  backup().add_file(kDominioPessoal, "Message/Media/vazio.jpg", "");
  chat(R"(
    INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID) VALUES (1, '120363@g.us'), (2, NULL);
    INSERT INTO ZWAGROUPMEMBER (Z_PK, ZMEMBERJID) VALUES (1, '5511988887777@s.whatsapp.net');
    INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH, ZFILESIZE, ZTITLE, ZMOVIEDURATION, ZLATITUDE, ZVCARDNAME)
      VALUES (1, '//Media/foto.jpg', 8, 'legenda', 3, -23.5, X'00'), (2, 'Media/vazio.jpg', 'muito', NULL, NULL, NULL, NULL),
             (3, NULL, NULL, NULL, NULL, NULL, NULL);
    INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZGROUPMEMBER, ZMEDIAITEM, ZISFROMME, ZMESSAGETYPE, ZMESSAGEDATE, ZSTANZAID, ZTEXT)
      VALUES (3, 1, 1, 1, 1, 1, 0.5, 'A', 'oi'),
             (5, 1, NULL, 2, 2, NULL, NULL, 'B', X'6869'),
             (7, 1, NULL, 3, NULL, 0, 1, 'C', NULL),
             (8, 1, NULL, NULL, 0, 0, 1, NULL, 'sem stanza'),
             (9, 2, NULL, NULL, 0, 0, 1, 'D', 'sessão sem jid'),
             (10, 99, NULL, NULL, 0, 0, 1, 'E', 'sem sessão');
  )");
  Json p = pagina(-5, 10);
  ASSERT_EQ(p["linhas"].size(), 3u);
  EXPECT_TRUE(p["proximo"].is_null());
  const Json& a = p["linhas"][0];
  EXPECT_EQ(json_dump(a),
            R"({"id":"A","chat":"120363@g.us","deMim":true,"data":978307200.5,"tipo":1,"texto":"oi",)"
            R"("autor":"5511988887777@s.whatsapp.net","midia":{"sha256":")" +
                sha256_hex("JPEGDATA") +
                R"(","tamanho":8,"original":8,"caminho":"//Media/foto.jpg","titulo":"legenda","duracao":3.0,)"
                R"("latitude":-23.5,"longitude":null,"vcardNome":null,"vcard":null}})");
  const Json& b = p["linhas"][1];
  EXPECT_EQ(b["deMim"], false);
  EXPECT_EQ(b["data"], 0.0);
  EXPECT_EQ(b["tipo"], -1);
  EXPECT_TRUE(b["texto"].is_null());  // a blob
  // A file of zero bytes counts as absent; the stored path is still given.
  EXPECT_TRUE(b["midia"]["sha256"].is_null());
  EXPECT_TRUE(b["midia"]["tamanho"].is_null());
  EXPECT_TRUE(b["midia"]["original"].is_null());
  EXPECT_EQ(b["midia"]["caminho"], "Media/vazio.jpg");
  EXPECT_TRUE(p["linhas"][2]["midia"]["caminho"].is_null());

  // limite 0 is one message, and a full page always carries its cursor; the page after the last
  // message is empty.
  Json um = pagina(0, 0);
  ASSERT_EQ(um["linhas"].size(), 1u);
  EXPECT_EQ(um["proximo"], 3);
  Json ultimo = pagina(5, 1);
  EXPECT_EQ(ultimo["proximo"], 7);
  Json vazio = pagina(7, 4294967295LL);
  EXPECT_TRUE(vazio["linhas"].empty());
  EXPECT_TRUE(vazio["proximo"].is_null());

  // Media bytes: leading slashes resolve under "Message/".
  auto bytes = chamar("celular_whatsapp_midia", {{"udid", kUdid}, {"qual", "pessoal"}, {"id", "A"}});
  ASSERT_EQ(bytes.kind, IpcAnswer::Kind::Raw) << bytes.error;
  EXPECT_EQ(std::string(bytes.raw.begin(), bytes.raw.end()), "JPEGDATA");
  for (const auto& [id, texto] : std::vector<std::pair<std::string, std::string>>{
           {"B", "O arquivo não está no aparelho."},
           {"C", "Mensagem sem mídia no backup."},
           {"nenhuma", "Mensagem sem mídia no backup."}}) {
    EXPECT_EQ(erro(chamar("celular_whatsapp_midia", {{"udid", kUdid}, {"qual", "pessoal"}, {"id", id}})), texto) << id;
  }
}

TEST_F(ComandosDoWhatsapp, ErrorsOfTheWhatsappCommands) {
  const Json pessoal = {{"udid", kUdid}, {"qual", "pessoal"}};
  auto com = [](Json j, std::initializer_list<std::pair<const char*, Json>> mais) {
    for (const auto& [k, v] : mais) j[k] = v;
    return j;
  };
  const Json pagina0 = com(pessoal, {{"depoisDe", 0}, {"limite", 10}});
  const Json midia = com(pessoal, {{"id", "A"}});
  const Json foto = com(pessoal, {{"caminho", "Media/Profile/5511"}});
  const std::vector<std::pair<std::string, Json>> comandos = {
      {"celular_whatsapp_linhas", pagina0}, {"celular_whatsapp_midia", midia}, {"celular_whatsapp_foto", foto},
      {"celular_whatsapp_fotos", pessoal},  {"celular_whatsapp_lids", pessoal}, {"celular_whatsapp_ligacoes", pessoal}};

  // No backup since the start: the index does not open.
  for (const auto& [cmd, args] : comandos) EXPECT_EQ(erro(chamar(cmd, args)), "unable to open database file") << cmd;
  for (const auto& [cmd, args] : comandos) {
    EXPECT_EQ(erro(chamar(cmd, com(args, {{"qual", "Pessoal"}}))), "app inválido") << cmd;
    EXPECT_EQ(erro(chamar(cmd, com(args, {{"udid", "../x"}}))), "aparelho inválido") << cmd;
    EXPECT_EQ(erro(chamar(cmd, com(args, {{"udid", std::string(65, 'a')}}))), "aparelho inválido") << cmd;
  }
  // A backup without WhatsApp's message database.
  backup();
  EXPECT_EQ(erro(chamar("celular_whatsapp_linhas", pagina0)), "Sem o banco do WhatsApp neste app.");
  EXPECT_EQ(erro(chamar("celular_whatsapp_midia", midia)), "Sem o banco do WhatsApp neste app.");
  EXPECT_EQ(erro(chamar("celular_whatsapp_fotos", pessoal)), "Sem o banco do WhatsApp neste app.");
  // What needs no message database has nothing to say, and the summary leaves the app out.
  EXPECT_EQ(valor("celular_whatsapp_lids", pessoal), Json::array());
  EXPECT_EQ(valor("celular_whatsapp_ligacoes", pessoal), Json::array());
  EXPECT_EQ(valor("celular_whatsapp_resumo", {{"udid", kUdid}}), Json::array());
  EXPECT_EQ(valor("celular_whatsapp_resumo", {{"udid", "x/y"}}), Json::array());
  // Profile paths outside "Media/Profile/" or with ".." are not looked up.
  for (const char* caminho : {"Media/Profile/", "Media/Profile/../../Manifest.db", "Media/Prof", "Message/x"})
    EXPECT_EQ(erro(chamar("celular_whatsapp_foto", com(pessoal, {{"caminho", caminho}}))), "A foto não está no aparelho.")
        << caminho;
}

// What the commands keep from the backup's index between calls follows the folder: a file the index
// gains is found, a removed folder answers that there is no backup, and a new backup of the phone
// (written under its reservation, as the backup run does) is read anew.
TEST_F(ComandosDoWhatsapp, AnswersFollowTheBackupOnDisk) {
  const Json midia = {{"udid", kUdid}, {"qual", "pessoal"}, {"id", "A"}};
  const Json foto = {{"udid", kUdid}, {"qual", "pessoal"}, {"caminho", "Media/Profile/5511-1"}};
  auto bytes = [&](const Json& args, const char* cmd = "celular_whatsapp_midia") {
    auto a = chamar(cmd, args);
    return a.kind == IpcAnswer::Kind::Raw ? std::string(a.raw.begin(), a.raw.end()) : "<" + erro(a) + ">";
  };
  const std::string com_midia = R"(
    INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID) VALUES (1, '5511@s.whatsapp.net');
    INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH) VALUES (1, 'Media/foto.jpg');
    INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZMEDIAITEM, ZSTANZAID) VALUES (1, 1, 1, 'A');
  )";
  chat(com_midia);
  EXPECT_EQ(bytes(midia), "<O arquivo não está no aparelho.>");
  EXPECT_EQ(bytes(foto, "celular_whatsapp_foto"), "<A foto não está no aparelho.>");
  backup().add_file(kDominioPessoal, "Message/Media/foto.jpg", "PRIMEIRA");
  backup().add_file(kDominioPessoal, "Media/Profile/5511-1.jpg", "PERFIL");
  EXPECT_EQ(bytes(midia), "PRIMEIRA");
  EXPECT_EQ(bytes(foto, "celular_whatsapp_foto"), "PERFIL");

  EXPECT_TRUE(valor("celular_whatsapp_apagar", {{"udid", kUdid}}).is_null());
  EXPECT_EQ(bytes(midia), "<unable to open database file>");
  EXPECT_EQ(bytes(foto, "celular_whatsapp_foto"), "<unable to open database file>");

  {
    auto reserva = BackupEmAndamento::reservar(kUdid);
    ASSERT_TRUE(reserva);
    backup_.reset();
    chat(com_midia);
    backup().add_file(kDominioPessoal, "Message/Media/foto.jpg", "SEGUNDA");
  }
  EXPECT_EQ(bytes(midia), "SEGUNDA");
  EXPECT_EQ(bytes(foto, "celular_whatsapp_foto"), "<A foto não está no aparelho.>");
}

TEST_F(ComandosDoWhatsapp, AMediaFileAboveTheCapIsRefusedWithAClearText) {
  // A sparse file: its size is what counts, nothing is read.
  const fs::path grande = backup().add_file(kDominioPessoal, "Message/Media/filme.mp4", "x");
  ASSERT_EQ(::truncate(grande.c_str(), (256ll << 20) + 1), 0);
  chat(R"(
    INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID) VALUES (1, '5511@s.whatsapp.net');
    INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH) VALUES (1, 'Media/filme.mp4');
    INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZMEDIAITEM, ZSTANZAID) VALUES (1, 1, 1, 'F');
  )");
  EXPECT_EQ(erro(chamar("celular_whatsapp_midia", {{"udid", kUdid}, {"qual", "pessoal"}, {"id", "F"}})),
            "O arquivo tem 257 MB, mais que os 256 MB que o zeva abre de uma vez.");
}

TEST_F(ComandosDoWhatsapp, ProfilePicturesLidsCallsAndTheSummary) {
  backup().add_file(kDominioPessoal, "Media/Profile/5511911112222-1.thumb", "MINIATURA");
  backup().add_file(kDominioPessoal, "Media/Profile/5511911112222-1.jpg", "FOTO");
  backup().add_file(kDominioPessoal, "Media/Profile/5511911112222-2.jpg", "NOVA");
  backup().add_file(kDominioPessoal, "Media/Profile/lid-1.jpg", "LID");
  backup().add_file(kDominioPessoal, "Message/Media/a.jpg", "A");
  chat(R"(
    INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID) VALUES (1, 'a'), (2, 'b');
    INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH) VALUES (1, 'Media/a.jpg'), (2, 'Media/a.jpg'), (3, 'Media/fora.jpg');
    INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZSTANZAID) VALUES (1, 1, 'x'), (2, 1, NULL), (3, 2, 'y');
    INSERT INTO ZWAPROFILEPICTUREITEM (ZJID, ZPATH, ZREQUESTDATE) VALUES
      ('5511911112222@s.whatsapp.net', 'Media/Profile/5511911112222-1', 10),
      ('5511911112222@s.whatsapp.net', 'Media/Profile/5511911112222-2', 20),
      ('5511911112222@s.whatsapp.net', 'Media/Profile/5511911112222-1', 20),
      ('77@lid', 'Media/Profile/lid-1', NULL),
      ('123@s.whatsapp.net', 'Media/Profile/lid-1', 1),
      ('120363@g.us', 'Media/Profile/lid-1', 1),
      (X'00', 'Media/Profile/lid-1', 1);
  )");
  {
    const fs::path lid = dir / "LID.sqlite";
    {
      db::Database b = fixture::criar_lids_whatsapp(lid);
      fixture::inserir(b, "ZWAZACCOUNT", {{"ZIDENTIFIER", "77@lid"}, {"ZPHONENUMBER", "+55 11 93333-4444"}});
      fixture::inserir(b, "ZWAZACCOUNT", {{"ZIDENTIFIER", "88@s.whatsapp.net"}, {"ZPHONENUMBER", "1"}});
    }
    backup().add_file(kDominioPessoal, "LID.sqlite", test::read_file(lid));
  }
  const Json pessoal = {{"udid", kUdid}, {"qual", "pessoal"}};

  Json fotos = valor("celular_whatsapp_fotos", pessoal);
  std::map<std::string, Json> por_telefone;
  for (const Json& f : fotos) por_telefone[f["telefone"].get<std::string>()] = f;
  ASSERT_EQ(por_telefone.size(), 2u) << fotos;
  // The later request wins; of two equal dates the first row stays.
  EXPECT_EQ(por_telefone["5511911112222"]["caminho"], "Media/Profile/5511911112222-2");
  EXPECT_EQ(por_telefone["5511911112222"]["conferidaEm"], (20 + 978307200.0) * 1000);
  EXPECT_TRUE(por_telefone["5511933334444"]["conferidaEm"].is_null());
  // The thumbnail wins over the picture.
  auto miniatura = chamar("celular_whatsapp_foto", {{"udid", kUdid}, {"qual", "pessoal"},
                                                   {"caminho", "Media/Profile/5511911112222-1"}});
  ASSERT_EQ(miniatura.kind, IpcAnswer::Kind::Raw) << miniatura.error;
  EXPECT_EQ(std::string(miniatura.raw.begin(), miniatura.raw.end()), "MINIATURA");

  EXPECT_EQ(json_dump(valor("celular_whatsapp_lids", pessoal)), R"([{"lid":"77@lid","pn":"+55 11 93333-4444"}])");
  // No call history in this backup, and the other app has no data at all.
  EXPECT_EQ(valor("celular_whatsapp_ligacoes", pessoal), Json::array());
  EXPECT_EQ(erro(chamar("celular_whatsapp_fotos", {{"udid", kUdid}, {"qual", "business"}})),
            "Sem o banco do WhatsApp neste app.");

  EXPECT_EQ(json_dump(valor("celular_whatsapp_resumo", {{"udid", kUdid}})),
            R"([{"app":"pessoal","dono":null,"conversas":2,"mensagens":2,"midiasNoAparelho":2}])");
}

TEST_F(ComandosDoWhatsapp, CallsOfOneAppWithTheOtherPartysPhone) {
  backup();
  {
    const fs::path arquivo = dir / "CallHistory.sqlite";
    {
      db::Database b = fixture::criar_ligacoes_whatsapp(arquivo);
      fixture::inserir(b, "ZWACDCALLEVENT", {{"Z1CALLEVENTS", 1}, {"ZDATE", 700000000}, {"ZDURATION", 30.0},
                                             {"ZOUTCOME", 0}, {"ZCALLIDSTRING", "CALL-1"}});
      fixture::inserir(b, "ZWAAGGREGATECALLEVENT", {{"Z_PK", 1}, {"ZINCOMING", 1}, {"ZVIDEO", 0}});
      fixture::inserir(b, "ZWACDCALLEVENTPARTICIPANT", {{"Z1PARTICIPANTS", 1}, {"ZJIDSTRING", "5511988887777@s.whatsapp.net"}});
    }
    backup().add_file(kDominioBusiness, "CallHistory.sqlite", test::read_file(arquivo));
  }
  EXPECT_EQ(json_dump(valor("celular_whatsapp_ligacoes", {{"udid", kUdid}, {"qual", "business"}})),
            R"([{"callId":"CALL-1","telefone":"5511988887777","em":1678307200000.0,"duracao":30.0,"video":false,)"
            R"("entrada":true,"desfecho":"atendida","chaveReserva":false}])");
}

TEST_F(ComandosDoWhatsapp, MissingOptionalTablesGiveEmptyPartsNotFailures) {
  // A message database of an older app: no picture table, no media table, no chat-session count.
  backup().add_database(kDominioBusiness, "ChatStorage.sqlite",
                        "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZSTANZAID VARCHAR);"
                        "INSERT INTO ZWAMESSAGE VALUES (1, 'a');");
  const Json business = {{"udid", kUdid}, {"qual", "business"}};
  EXPECT_EQ(valor("celular_whatsapp_fotos", business), Json::array());
  EXPECT_EQ(json_dump(valor("celular_whatsapp_resumo", {{"udid", kUdid}})),
            R"([{"app":"business","dono":null,"conversas":0,"mensagens":1,"midiasNoAparelho":0}])");
  // The message page needs its tables: SQLite says which is missing.
  EXPECT_EQ(erro(chamar("celular_whatsapp_linhas", {{"udid", kUdid}, {"qual", "business"}, {"depoisDe", 0}, {"limite", 5}})),
            "no such table: ZWACHATSESSION");
  // A call history of another shape is said so.
  backup().add_database(kDominioBusiness, "CallHistory.sqlite", "CREATE TABLE OUTRA (x);");
  EXPECT_EQ(erro(chamar("celular_whatsapp_ligacoes", business)),
            "as ligações deste WhatsApp têm um formato que o zeva ainda não lê");
}

}  // namespace
}  // namespace zeva::celular::testing
