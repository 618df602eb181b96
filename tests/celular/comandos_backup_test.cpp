// celular_backup_whatsapp against the simulated phone: pairing, the device checks, the WhatsApp
// lookup, the backup run and its outcome; then the WhatsApp and category commands read what the
// backup wrote.
#include "backup_fixture/backup_fixture.hpp"
#include "celular/backup_do_whatsapp.hpp"
#include "celular/backups_em_andamento.hpp"
#include "celular/manifesto.hpp"
#include "chat_storage_apoio.hpp"
#include "core/hash.hpp"
#include "phone_db/bancos_do_celular.hpp"
#include "telefone_simulado.hpp"

namespace zeva::celular::testing {
namespace {

constexpr const char* kCanal = "__CHANNEL__:5";

struct ArquivoDoTelefone {
  std::string dominio, caminho, no_telefone, conteudo;
};

test::PhoneUpload envio(std::string no_telefone, std::string nome, std::string conteudo) {
  test::PhoneUpload u;
  u.phone_path = std::move(no_telefone);
  u.name = std::string(kUdid) + "/" + nome;
  u.content = test::FileBytes::of(std::move(conteudo));
  return u;
}

class BackupDoWhatsapp : public TelefoneSimulado {
 protected:
  // The phone's uploads of a backup whose index lists `arquivos`: each file under its fileID, then
  // the index itself, then the final status.
  test::BackupScript roteiro(const std::vector<ArquivoDoTelefone>& arquivos,
                             std::optional<plist::Dictionary> status = sucesso()) {
    test::BackupFixture indice(dir / "indice");
    std::vector<test::PhoneUpload> envios;
    for (const auto& a : arquivos) {
      indice.add_row(a.dominio, a.caminho);
      const std::string id = test::BackupFixture::file_id(a.dominio, a.caminho);
      envios.push_back(envio(a.no_telefone, id.substr(0, 2) + "/" + id, a.conteudo));
    }
    envios.push_back(envio("Manifest.db", "Manifest.db", test::read_file(indice.manifest())));
    return {test::BackupStep::upload(std::move(envios), 50.0), test::BackupStep::finish(std::move(status))};
  }
  static plist::Dictionary sucesso() {
    plist::Dictionary d;
    d.append("ErrorCode", 0);
    return d;
  }
  std::string banco(std::string_view sql) {
    const fs::path f = dir / ("b" + std::to_string(n_++));
    test::make_database(f, sql);
    return test::read_file(f);
  }
  std::vector<Json> mensagens_do_canal() {
    std::vector<Json> v;
    for (const auto& d : app->rt().deliveries("main"))
      if (const auto* m = std::get_if<shell::ChannelMessage>(&d); m && m->channel == 5 && m->json["tipo"] != "progresso")
        v.push_back(m->json);
    return v;
  }
  // sms.db with one one-to-one message `guid`.
  std::string sms_com(const std::string& guid) {
    const fs::path f = dir / ("sms" + std::to_string(n_++) + ".db");
    {
      db::Database b = fixture::criar_sms(f);
      const int64_t h = fixture::inserir_id(b, "handle", {{"id", "+5511987654321"}, {"service", "SMS"}});
      const int64_t c = fixture::inserir_id(b, "chat", {{"guid", "c1"}});
      fixture::inserir(b, "chat_handle_join", {{"chat_id", c}, {"handle_id", h}});
      const int64_t m = fixture::inserir_id(b, "message", {{"guid", guid}, {"text", "Oi"}, {"handle_id", h},
                                                         {"date", 600000000}, {"is_from_me", 0}});
      fixture::inserir(b, "chat_message_join", {{"chat_id", c}, {"message_id", m}});
    }
    return test::read_file(f);
  }
  IpcAnswer backup(Json extras = nullptr) {
    return chamar("celular_backup_whatsapp", {{"canal", kCanal}, {"contatos", nullptr}, {"extras", extras}});
  }
  int n_ = 0;
};

TEST_F(BackupDoWhatsapp, PairsBacksUpAndTheCommandsReadWhatTheBackupWrote) {
  plist::Dictionary uso;
  uso.append("TotalDataCapacity", uint64_t{64} << 30);
  uso.append("TotalDataAvailable", uint64_t{16} << 30);
  lockdown->set_domain("com.apple.disk_usage", uso);
  const std::string chat =
      banco(std::string(kEsquemaDoChat) + mensagens_em_serie(3) +
            "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH) VALUES (1, 'Media/a.jpg');"
            "UPDATE ZWAMESSAGE SET ZMEDIAITEM = 1 WHERE Z_PK = 2;");
  const std::string sms = sms_com("g1");
  const std::string grupo = kConteiner;
  backup_phone.set_script(roteiro({
      {kDominioPessoal, "ChatStorage.sqlite", grupo + "/ChatStorage.sqlite", chat},
      {kDominioPessoal, "Message/Media/a.jpg", grupo + "/Message/Media/a.jpg", "IMAGEM"},
      {"HomeDomain", "Library/SMS/sms.db", "/private/var/mobile/Library/SMS/sms.db", sms},
      // Not asked for: it arrives empty and counts as absent.
      {"HomeDomain", "Library/Calendar/Calendar.sqlitedb", "/private/var/mobile/Library/Calendar/Calendar.sqlitedb",
       banco("CREATE TABLE CalendarItem (x); INSERT INTO CalendarItem VALUES (1);")},
  }));

  auto a = backup(Json::array({"sms", "desconhecida"}));
  ASSERT_FALSE(a.is_error()) << a.error;
  EXPECT_EQ(a.json, kUdid);
  // The trust dialog, then the checks, then the backup service.
  std::vector<Json> canal = mensagens_do_canal();
  ASSERT_EQ(canal.size(), 4u);
  EXPECT_EQ(json_dump(canal[0]), R"({"tipo":"etapa","etapa":"confiar"})");
  EXPECT_EQ(json_dump(canal[1]), fmt::format(R"({{"tipo":"tamanho","ocupado":{},"total":{}}})", uint64_t{48} << 30,
                                             uint64_t{64} << 30));
  EXPECT_EQ(json_dump(canal[2]), R"({"tipo":"etapa","etapa":"pastas"})");
  EXPECT_EQ(json_dump(canal[3]), R"({"tipo":"etapa","etapa":"codigo"})");
  EXPECT_TRUE(servico->pair_record(kUdid).has_value());
  EXPECT_TRUE(lockdown->pair_request_problems().empty());
  for (const char* f : {"Status.plist", "Info.plist", "Manifest.plist", "Manifest.db"})
    EXPECT_TRUE(fs::exists(pasta_do_backup() / f)) << f;

  Json pagina = valor("celular_whatsapp_linhas", {{"udid", kUdid}, {"qual", "pessoal"}, {"depoisDe", 0}, {"limite", 10}});
  ASSERT_EQ(pagina["linhas"].size(), 3u);
  EXPECT_EQ(pagina["linhas"][1]["midia"]["sha256"], sha256_hex("IMAGEM"));
  auto midia = chamar("celular_whatsapp_midia", {{"udid", kUdid}, {"qual", "pessoal"}, {"id", "M2"}});
  ASSERT_EQ(midia.kind, IpcAnswer::Kind::Raw) << midia.error;
  EXPECT_EQ(std::string(midia.raw.begin(), midia.raw.end()), "IMAGEM");
  EXPECT_EQ(json_dump(valor("celular_inventario", {{"udid", kUdid}})), R"([{"id":"sms","itens":1}])");
  Json lista = valor("celular_sms", {{"udid", kUdid}});
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0]["texto"], "Oi");
  EXPECT_EQ(valor("celular_whatsapp_resumo", {{"udid", kUdid}})[0]["midiasNoAparelho"], 1);
}

// The commands keep what they read from a backup's index between calls; each new backup is read
// anew, and a backup that the phone broke off leaves no backup to read, whatever was kept before.
TEST_F(BackupDoWhatsapp, EachBackupIsReadAnewAndABrokenOffOneIsNoBackup) {
  confiar();
  const std::string grupo = kConteiner;
  auto chat_com_midia = [&](const char* caminho) {
    return banco(std::string(kEsquemaDoChat) + mensagens_em_serie(2) +
                 "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH) VALUES (1, '" + caminho +
                 "'); UPDATE ZWAMESSAGE SET ZMEDIAITEM = 1 WHERE Z_PK = 2;");
  };
  auto midia = [&] {
    auto a = chamar("celular_whatsapp_midia", {{"udid", kUdid}, {"qual", "pessoal"}, {"id", "M2"}});
    return a.kind == IpcAnswer::Kind::Raw ? std::string(a.raw.begin(), a.raw.end()) : "<" + erro(a) + ">";
  };
  const Json udid = {{"udid", kUdid}};

  backup_phone.set_script(roteiro({
      {kDominioPessoal, "ChatStorage.sqlite", grupo + "/ChatStorage.sqlite", chat_com_midia("Media/a.jpg")},
      {kDominioPessoal, "Message/Media/a.jpg", grupo + "/Message/Media/a.jpg", "PRIMEIRA"},
      {"HomeDomain", "Library/SMS/sms.db", "/private/var/mobile/Library/SMS/sms.db", sms_com("g1")},
  }));
  ASSERT_FALSE(backup(Json::array({"sms"})).is_error());
  EXPECT_EQ(midia(), "PRIMEIRA");
  EXPECT_EQ(json_dump(valor("celular_inventario", udid)), R"([{"id":"sms","itens":1}])");
  EXPECT_EQ(valor("celular_sms", udid).size(), 1u);

  const std::string lembretes = [&] {
    const fs::path f = dir / "lembretes.sqlite";
    db::Database b = fixture::criar_lembretes(f);
    fixture::inserir(b, "ZREMCDREMINDER", {{"ZTITLE", "novo"}, {"ZCKIDENTIFIER", "CK-1"}});
    return f;
  }().string();
  backup_phone.set_script(roteiro({
      {kDominioPessoal, "ChatStorage.sqlite", grupo + "/ChatStorage.sqlite", chat_com_midia("Media/b.jpg")},
      {kDominioPessoal, "Message/Media/b.jpg", grupo + "/Message/Media/b.jpg", "SEGUNDA"},
      {"HomeDomain", "Library/Reminders/Container_v1/Stores/Data-1.sqlite",
       "/private/var/mobile/Library/Reminders/Container_v1/Stores/Data-1.sqlite", test::read_file(lembretes)},
  }));
  ASSERT_FALSE(backup(Json::array({"lembretes"})).is_error());
  EXPECT_EQ(midia(), "SEGUNDA");
  EXPECT_EQ(json_dump(valor("celular_inventario", udid)), R"([{"id":"lembretes","itens":1}])");
  EXPECT_EQ(valor("celular_sms", udid), Json::array());

  plist::Dictionary bloqueado;
  bloqueado.append("ErrorCode", 208);
  backup_phone.set_script(roteiro({{kDominioPessoal, "Message/Media/b.jpg", grupo + "/Message/Media/b.jpg", "TERCEIRA"}},
                                  bloqueado));
  EXPECT_TRUE(backup().is_error());
  EXPECT_EQ(midia(), "<unable to open database file>");
  EXPECT_EQ(erro(chamar("celular_inventario", udid)), "unable to open database file");
  EXPECT_EQ(erro(chamar("celular_sms", udid)), "unable to open database file");
}

TEST_F(BackupDoWhatsapp, TheAnswerTellsTheUserWhatWentWrong) {
  plist::Dictionary bloqueado;
  bloqueado.append("ErrorCode", 208);
  bloqueado.append("ErrorDescription", "Locked");
  const std::string ok = banco("CREATE TABLE t (x);");

  struct Caso {
    std::string nome;
    std::function<void()> preparar;
    std::string texto;
  };
  const std::vector<Caso> casos = {
      {"sem serviço", [&] { sem_servico(); }, "O serviço da Apple não respondeu. Instale o Apple Devices."},
      {"sem iPhone", [&] { servico->detach(7); }, "Nenhum iPhone no cabo."},
      {"não confiou", [&] { lockdown->set_pairing_answers({0, "UserDeniedPairing"}); },
       "O iPhone não confiou neste computador."},
      {"criptografado",
       [&] {
         confiar();
         plist::Dictionary b;
         b.append("WillEncrypt", true);
         lockdown->set_domain("com.apple.mobile.backup", b);
       },
       std::string(TEXTO_BACKUP_CRIPTOGRAFADO)},
      {"sem WhatsApp",
       [&] {
         confiar();
         apps->clear();
       },
       "O WhatsApp não está instalado neste iPhone."},
      {"bloqueado no meio",
       [&] {
         confiar();
         auto r = roteiro({}, bloqueado);
         test::PhoneUpload falho = envio(std::string(kConteiner) + "/x", "ab/abcd", "12");
         falho.failure = std::pair<uint8_t, std::string>{5, "sem acesso"};
         r.front().uploads.insert(r.front().uploads.begin(), falho);
         backup_phone.set_script(r);
       },
       "O iPhone ficou bloqueado no meio. Desbloqueie, deixe a tela acesa e tente de novo. (iPhone: 208 Locked — 1 "
       "arquivo(s) que o iPhone não conseguiu ler; o 1º: " +
           std::string(kConteiner) + "/x: sem acesso)"},
      {"sem manifesto",
       [&] {
         confiar();
         backup_phone.set_script({test::BackupStep::finish(sucesso())});
       },
       "O backup terminou sem o manifesto. Tente de novo."},
      {"manifesto cifrado",
       [&] {
         confiar();
         backup_phone.set_script({test::BackupStep::upload({envio("Manifest.db", "Manifest.db", std::string(4096, '\x7f'))}),
                                  test::BackupStep::finish(sucesso())});
       },
       std::string(TEXTO_BACKUP_CRIPTOGRAFADO)},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    reiniciar();
    // An earlier backup of the phone is replaced as a whole, also by a run that fails.
    test::write_file(pasta_do_backup() / "antigo.txt", "x");
    c.preparar();
    EXPECT_EQ(erro(backup()), c.texto);
    if (c.nome == "não confiou") {
      EXPECT_FALSE(servico->pair_record(kUdid).has_value());
    }
    if (c.nome == "bloqueado no meio" || c.nome == "sem manifesto" || c.nome == "manifesto cifrado") {
      EXPECT_FALSE(fs::exists(pasta_do_backup()));
    }
  }
}

TEST_F(BackupDoWhatsapp, OneBackupPerPhoneAtATime) {
  confiar();
  auto reserva = BackupEmAndamento::reservar(kUdid);
  ASSERT_TRUE(reserva);
  test::write_file(pasta_do_backup() / "Manifest.db", "em uso");
  EXPECT_EQ(erro(backup()), TEXTO_BACKUP_JA_EM_ANDAMENTO);
  EXPECT_EQ(test::read_file(pasta_do_backup() / "Manifest.db"), "em uso");
}

TEST(IdsDeConteiner, LastComponentLowerCasedSortedUniqueAndNeverEmpty) {
  auto app = [](std::optional<std::string> conteiner, std::vector<std::pair<std::string, std::string>> grupos) {
    plist::Dictionary d;
    if (conteiner) d.append("Container", *conteiner);
    plist::Dictionary g;
    for (auto& [k, v] : grupos) g.append(k, v);
    d.append("GroupContainers", g);
    return plist::Value(d);
  };
  std::map<std::string, plist::Value> apps = {
      {"net.whatsapp.WhatsApp", app("/var/Containers/Data/Application/ABCD-EF", {{"group.net.whatsapp.WhatsApp.shared", "/g/Shared/1234/"},
                                                                                 {"group.net.whatsapp.family", "/g/XYZ"},
                                                                                 {"group.com.outra", "/g/OUTRO"},
                                                                                 {"group.net.WhatsApp.maiuscula", "/g/M"}})},
      {"net.whatsapp.WhatsAppSMB", app("/", {{"group.net.whatsapp.WhatsApp.shared", "/g/Shared/1234"}})},
      {"outro", plist::Value(std::string("não é dicionário"))},
  };
  // "/" alone gives nothing rather than an empty id, which as a filter would keep every file.
  EXPECT_EQ(ids_de_conteiner_do_whatsapp(apps), (std::vector<std::string>{"1234", "abcd-ef", "xyz"}));
}

}  // namespace
}  // namespace zeva::celular::testing
