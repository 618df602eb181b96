// celular_backup_whatsapp against the simulated phone: pairing, the device checks, the WhatsApp
// lookup, the backup run and its outcome; then the WhatsApp and category commands read what the
// backup wrote.
#include "backup_fixture/backup_fixture.hpp"
#include "celular/backup_do_whatsapp.hpp"
#include "celular/backups_em_andamento.hpp"
#include "celular/execucao_do_backup.hpp"
#include "celular/manifesto.hpp"
#include "chat_storage_apoio.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "phone_db/bancos_do_celular.hpp"
#include "support/private_mounts.hpp"
#include "telefone_simulado.hpp"

namespace zeva::celular::testing {
namespace {

constexpr const char* kCanal = "__CHANNEL__:5";

struct ArquivoDoTelefone {
  std::string dominio, caminho, no_telefone, conteudo;
};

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
  // The chat of three messages with a fourth still in its -wal: only a merge brings it into the
  // database. `mais` runs before the -wal is started (more of the database).
  test::BackupFixture::DatabaseWithWal chat_com_mensagem_no_wal(const std::string& mais = "") {
    test::BackupFixture rascunho(dir / ("rascunho" + std::to_string(n_++)));
    return rascunho.add_database_with_wal(
        kDominioPessoal, "ChatStorage.sqlite", std::string(kEsquemaDoChat) + mensagens_em_serie(3) + mais,
        "INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZISFROMME, ZMESSAGETYPE, ZMESSAGEDATE, ZSTANZAID, ZTEXT)"
        " VALUES (4, 1, 0, 0, 700000004, 'M4', 'só no -wal');");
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

// The issue's case: the phone's connection ends after the index has arrived and before the final
// status. The run fails, and what it left (the index, databases whose -wal was never merged) must
// not read as a backup: every reading command answers as for a phone never backed up, also when a
// good backup of the phone was there before the run.
TEST_F(BackupDoWhatsapp, ABackupCutAfterItsIndexArrivedIsNoBackupForAnyReader) {
  confiar();
  const std::string grupo = kConteiner;
  const auto par = chat_com_mensagem_no_wal();
  const fs::path sms = dir / "sms.db";
  {
    db::Database b = fixture::criar_sms(sms);
    const int64_t h = fixture::inserir_id(b, "handle", {{"id", "+5511987654321"}, {"service", "SMS"}});
    const int64_t m = fixture::inserir_id(b, "message", {{"guid", "g1"}, {"text", "Oi"}, {"handle_id", h},
                                                       {"date", 600000000}, {"is_from_me", 0}});
    const int64_t c = fixture::inserir_id(b, "chat", {{"guid", "c1"}});
    fixture::inserir(b, "chat_message_join", {{"chat_id", c}, {"message_id", m}});
  }
  const fs::path contatos = dir / "contatos.db";
  {
    db::Database b = fixture::criar_contatos(contatos);
    const int64_t ana = fixture::inserir_id(b, "ABPerson", {{"First", "Ana"}});
    fixture::inserir(b, "ABMultiValue", {{"record_id", ana}, {"property", 3}, {"value", "11 98765-4321"}});
  }
  const std::vector<ArquivoDoTelefone> arquivos = {
      {kDominioPessoal, "ChatStorage.sqlite", grupo + "/ChatStorage.sqlite", test::read_file(par.database)},
      {kDominioPessoal, "ChatStorage.sqlite-wal", grupo + "/ChatStorage.sqlite-wal", test::read_file(par.wal)},
      {"HomeDomain", "Library/SMS/sms.db", "/private/var/mobile/Library/SMS/sms.db", test::read_file(sms)},
      {"HomeDomain", "Library/AddressBook/AddressBook.sqlitedb",
       "/private/var/mobile/Library/AddressBook/AddressBook.sqlitedb", test::read_file(contatos)},
  };
  const Json pagina = {{"udid", kUdid}, {"qual", "pessoal"}, {"depoisDe", 0}, {"limite", 10}};
  const Json extras = Json::array({"sms", "contatos", "notas", "calendario", "lembretes"});

  // A good backup first: the readers see it, the -wal's message included.
  backup_phone.set_script(roteiro(arquivos));
  auto bom = backup(extras);
  ASSERT_FALSE(bom.is_error()) << bom.error;
  EXPECT_TRUE(fs::exists(raiz() / (std::string(kUdid) + ".completo")));
  EXPECT_EQ(valor("celular_whatsapp_linhas", pagina)["linhas"].size(), 4u);
  EXPECT_EQ(valor("celular_sms", {{"udid", kUdid}}).size(), 1u);
  EXPECT_EQ(valor("celular_whatsapp_resumo", {{"udid", kUdid}}).size(), 1u);

  // The same backup again, cut after the index: the final status never comes.
  test::BackupScript cortado = roteiro(arquivos);
  test::PhoneUpload corte = envio(grupo + "/Message/Media/v.mp4", "cd/cdef", std::string(200000, 'v'));
  corte.cut_after = 100000;
  cortado.back() = test::BackupStep::upload({corte});
  backup_phone.set_script(cortado);
  auto falho = backup(extras);
  ASSERT_TRUE(falho.is_error()) << json_dump(falho.json);
  EXPECT_EQ(falho.error, "device socket io failed");
  // Its files stay for a look, its index among them, but they are no backup.
  EXPECT_TRUE(fs::exists(pasta_do_backup() / "Manifest.db"));
  EXPECT_FALSE(fs::exists(raiz() / (std::string(kUdid) + ".completo")));

  const Json pessoal = {{"udid", kUdid}, {"qual", "pessoal"}};
  auto com = [](Json j, const char* chave, Json v) {
    j[chave] = std::move(v);
    return j;
  };
  const std::vector<std::pair<std::string, Json>> leitores = {
      {"celular_whatsapp_linhas", pagina},
      {"celular_whatsapp_midia", com(pessoal, "id", "M2")},
      {"celular_whatsapp_foto", com(pessoal, "caminho", "Media/Profile/5511")},
      {"celular_whatsapp_fotos", pessoal},
      {"celular_whatsapp_lids", pessoal},
      {"celular_whatsapp_ligacoes", pessoal},
      {"celular_inventario", {{"udid", kUdid}}},
      {"celular_contatos", {{"udid", kUdid}}},
      {"celular_sms", {{"udid", kUdid}}},
      {"celular_notas", {{"udid", kUdid}}},
      {"celular_agenda", {{"udid", kUdid}, {"categoria", "lembretes"}}},
      {"celular_agenda", {{"udid", kUdid}, {"categoria", "calendario"}}},
  };
  for (const auto& [cmd, args] : leitores) EXPECT_EQ(erro(chamar(cmd, args)), TEXTO_SEM_BACKUP) << cmd;
  // The summary's answer for a phone without a backup is an empty list.
  EXPECT_EQ(valor("celular_whatsapp_resumo", {{"udid", kUdid}}), Json::array());

  // A run that succeeds makes the folder a backup again.
  backup_phone.set_script(roteiro(arquivos));
  ASSERT_FALSE(backup(extras).is_error());
  EXPECT_EQ(valor("celular_whatsapp_linhas", pagina)["linhas"].size(), 4u);
}

uint32_t be32_em(const std::string& b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// A -wal that the merge cannot take in whole leaves a backup with messages missing: the run fails
// and says so, writes no marker, and every reader answers as for a phone never backed up, also
// when a good backup of the phone was there before. Its files stay for a look.
TEST_F(BackupDoWhatsapp, ABackupWhoseWalCannotBeMergedFailsAndIsNoBackup) {
  confiar();
  const std::string grupo = kConteiner;
  const auto par = chat_com_mensagem_no_wal();
  const std::string wal = test::read_file(par.wal);
  const size_t quadro = 24 + be32_em(wal, 8);
  auto arquivos = [&](std::string log) {
    return std::vector<ArquivoDoTelefone>{
        {kDominioPessoal, "ChatStorage.sqlite", grupo + "/ChatStorage.sqlite", test::read_file(par.database)},
        {kDominioPessoal, "ChatStorage.sqlite-wal", grupo + "/ChatStorage.sqlite-wal", std::move(log)},
    };
  };
  const Json pagina = {{"udid", kUdid}, {"qual", "pessoal"}, {"depoisDe", 0}, {"limite", 10}};
  struct Caso {
    const char* nome;
    std::string log;
    std::string motivo;
  };
  ASSERT_EQ(wal.size(), 32 + quadro);  // one frame, the commit of the message
  std::string soma = wal, sal = wal;
  soma[32 + 24 + 100] ^= 0x5A;  // the frame's page: its checksum no longer holds
  sal[32 + 8] ^= 0x5A;          // the frame's salts: its checksum still holds
  const std::vector<Caso> casos = {
      {"a frame that fails its checksum", soma, "-wal danificado: o quadro 1 não confere com a soma de verificação"},
      {"a frame with other salts", sal, "-wal danificado: o quadro 1 traz outro sal que o cabeçalho"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    backup_phone.set_script(roteiro(arquivos(wal)));
    ASSERT_FALSE(backup().is_error());
    EXPECT_EQ(valor("celular_whatsapp_linhas", pagina)["linhas"].size(), 4u);

    backup_phone.set_script(roteiro(arquivos(c.log)));
    zeva::ScopedLogCapture log;
    EXPECT_EQ(erro(backup()), texto_do_wal_que_ficou_fora(par.database_id, c.motivo));
    EXPECT_TRUE(log->contains("[celular] o -wal de " + par.database_id + " ficou fora (o banco segue como veio): " +
                              c.motivo));
    EXPECT_FALSE(fs::exists(marcador_do_backup(pasta_do_backup())));
    EXPECT_TRUE(fs::exists(pasta_do_backup() / "Manifest.db"));
    EXPECT_EQ(erro(chamar("celular_whatsapp_linhas", pagina)), TEXTO_SEM_BACKUP);
    EXPECT_EQ(erro(chamar("celular_inventario", {{"udid", kUdid}})), TEXTO_SEM_BACKUP);
    EXPECT_EQ(valor("celular_whatsapp_resumo", {{"udid", kUdid}}), Json::array());
  }
}

// The backup on a disk of its own that fills up (a small tmpfs in a mount namespace of the test's
// own, see private_mounts.hpp): the phone-data root is that disk.
class BackupNumDiscoPequeno : public BackupDoWhatsapp {
 protected:
  // The program and the phone start only in the child that has the small disk.
  void SetUp() override {
    if (test::in_private_mounts()) BackupDoWhatsapp::SetUp();
  }
  static uint64_t em_paginas(uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }
  // After a failure for want of room: the answer names the reason, the log says it and that the
  // run's files went, and nothing of the run stays: no folder, no marker, nothing to read.
  void conferir_disco_cheio(const IpcAnswer& a, const zeva::CaptureSink& log, const std::string& onde) {
    const std::string motivo = onde + ": No space left on device (os error 28)";
    EXPECT_EQ(erro(a), texto_do_disco_cheio(motivo));
    EXPECT_TRUE(log.contains("[celular] o backup parou com o disco cheio (" + motivo + "); o que ele gravou foi apagado"))
        << (log.lines().empty() ? "" : log.lines().back());
    EXPECT_TRUE(fs::is_empty(raiz()));
    const Json pagina = {{"udid", kUdid}, {"qual", "pessoal"}, {"depoisDe", 0}, {"limite", 10}};
    EXPECT_EQ(erro(chamar("celular_whatsapp_linhas", pagina)), TEXTO_SEM_BACKUP);
    EXPECT_EQ(erro(chamar("celular_inventario", {{"udid", kUdid}})), TEXTO_SEM_BACKUP);
  }
};

TEST_F(BackupNumDiscoPequeno, ADiskThatFillsDuringTheTransferIsAnsweredWithItsReasonAndLeavesNothing) {
  ZEVA_IN_PRIVATE_MOUNTS();
  test::SmallDisk disco(raiz(), 1u << 20);
  ASSERT_EQ(disco.error(), "");
  confiar();
  const std::string grupo = kConteiner;
  const std::string video = test::BackupFixture::file_id(kDominioPessoal, "Message/Media/v.mp4");
  test::BackupScript r = roteiro({
      {kDominioPessoal, "ChatStorage.sqlite", grupo + "/ChatStorage.sqlite",
       banco(std::string(kEsquemaDoChat) + mensagens_em_serie(3))},
  });
  test::PhoneUpload grande = envio(grupo + "/Message/Media/v.mp4", video.substr(0, 2) + "/" + video, "");
  grande.content = test::FileBytes::pattern(7, 3u << 20);
  r.front().uploads.insert(r.front().uploads.begin() + 1, grande);
  backup_phone.set_script(r);

  zeva::ScopedLogCapture log;
  const IpcAnswer a = backup();
  conferir_disco_cheio(a, *log, "write " + (pasta_do_backup() / video.substr(0, 2) / video).string());
}

TEST_F(BackupNumDiscoPequeno, ADiskThatFillsDuringTheMergeFailsTheBackupAndLeavesNothing) {
  ZEVA_IN_PRIVATE_MOUNTS();
  constexpr uint64_t kDisco = 4u << 20;
  test::SmallDisk disco(raiz(), kDisco);
  ASSERT_EQ(disco.error(), "");
  confiar();
  const std::string grupo = kConteiner;
  // A chat of about 400 KiB whose -wal holds one more message.
  const auto par = chat_com_mensagem_no_wal(
      "CREATE TABLE peso (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
      " INSERT INTO peso SELECT randomblob(1000) FROM n;");
  const uint64_t tamanho_do_banco = fs::file_size(par.database);
  ASSERT_GT(tamanho_do_banco, 300u << 10);
  test::BackupScript r = roteiro({
      {kDominioPessoal, "ChatStorage.sqlite", grupo + "/ChatStorage.sqlite", test::read_file(par.database)},
      {kDominioPessoal, "ChatStorage.sqlite-wal", grupo + "/ChatStorage.sqlite-wal", test::read_file(par.wal)},
  });
  // A file that fills the disk so far that the whole transfer still fits and the merge's copy of
  // the database does not: half of the database's size stays free (the status files take a page
  // each, Manifest.plist none).
  uint64_t ocupado = 2 * 4096;
  for (const test::PhoneUpload& u : r.front().uploads) ocupado += em_paginas(u.content.size());
  ASSERT_EQ(disco.free_bytes(), kDisco);
  const uint64_t livre_depois = em_paginas(tamanho_do_banco / 2);
  ASSERT_GT(kDisco, ocupado + livre_depois);
  const std::string enchimento = test::BackupFixture::file_id(kDominioPessoal, "Message/Media/e.bin");
  test::PhoneUpload e = envio(grupo + "/Message/Media/e.bin", enchimento.substr(0, 2) + "/" + enchimento, "");
  e.content = test::FileBytes::pattern(9, kDisco - ocupado - livre_depois);
  r.front().uploads.insert(r.front().uploads.begin(), e);
  backup_phone.set_script(r);

  zeva::ScopedLogCapture log;
  const IpcAnswer a = backup();
  const fs::path copia = pasta_do_backup() / par.database_id.substr(0, 2) / (par.database_id + ".consolidado");
  EXPECT_TRUE(log->contains("[celular] o -wal de " + par.database_id + " ficou fora (o banco segue como veio): copy to " +
                            copia.string() + ": No space left on device (os error 28)"));
  conferir_disco_cheio(a, *log, "copy to " + copia.string());
}

// Every file under a folder, by path relative to it, with its bytes.
std::map<std::string, std::string> conteudo_da_arvore(const fs::path& pasta) {
  std::map<std::string, std::string> arvore;
  for (const auto& e : fs::recursive_directory_iterator(pasta))
    if (e.is_regular_file()) arvore[fs::relative(e.path(), pasta).string()] = test::read_file(e.path());
  return arvore;
}

// The phone being backed up names another phone's folder (and the top of the root) in every kind of
// request: each is refused, the other phone's backup stays byte for byte and still reads, and this
// phone's own backup goes on to succeed.
TEST_F(BackupDoWhatsapp, APhonesBackupNeverReachesAnotherPhonesFolder) {
  confiar();
  const std::string outro = "00008101-000B0C0D0E0F1011";
  const fs::path pasta_do_outro = raiz() / outro;
  {
    test::BackupFixture b(pasta_do_outro);
    b.add_database(kDominioPessoal, "ChatStorage.sqlite", std::string(kEsquemaDoChat) + mensagens_em_serie(2));
    ASSERT_TRUE(marcar_backup_completo(pasta_do_outro));
  }
  const auto antes = conteudo_da_arvore(pasta_do_outro);
  ASSERT_EQ(antes.size(), 2u);
  // "xx/{fileID}": the chat database.
  const std::string arquivo_do_outro =
      std::find_if(antes.begin(), antes.end(), [](const auto& e) { return e.first != "Manifest.db"; })->first;

  const std::string eu = kUdid;
  const std::string grupo = kConteiner;
  test::PhoneUpload para_o_outro = envio(grupo + "/ChatStorage.sqlite", "x", "sobrescrito");
  para_o_outro.name = outro + "/" + arquivo_do_outro;
  test::PhoneUpload para_o_topo = envio(grupo + "/x", "x", "x");
  para_o_topo.name = "/tmp/x";
  plist::Dictionary mover_de, mover_para;
  mover_de.append(outro + "/Manifest.db", eu + "/roubado.db");
  mover_para.append(eu + "/Status.plist", outro + "/Status.plist");
  struct Caso {
    const char* nome;
    test::BackupStep passo;
    int64_t codigo;
  };
  const std::vector<Caso> casos = {
      {"listing", test::BackupStep::send({"DLContentsOfDirectory", outro}), -1},
      {"download", test::BackupStep::download({outro + "/Manifest.db"}), -13},
      {"upload", test::BackupStep::upload({para_o_outro}), 0},
      {"upload to /tmp/x", test::BackupStep::upload({para_o_topo}), 0},
      {"copy out", test::BackupStep::send({"DLMessageCopyItem", outro + "/Manifest.db", eu + "/copia.db"}), -1},
      {"copy in", test::BackupStep::send({"DLMessageCopyItem", eu + "/Info.plist", outro + "/" + arquivo_do_outro}), -1},
      {"move out", test::BackupStep::send({"DLMessageMoveItems", mover_de}), -1},
      {"move in", test::BackupStep::send({"DLMessageMoveFiles", mover_para}), -1},
      {"remove", test::BackupStep::send({"DLMessageRemoveItems", plist::Array{outro + "/Manifest.db", outro}}), -1},
      {"create", test::BackupStep::send({"DLMessageCreateDirectory", outro + "/Snapshot"}), -1},
  };
  test::BackupScript r = roteiro({{kDominioPessoal, "ChatStorage.sqlite", grupo + "/ChatStorage.sqlite",
                                   banco(std::string(kEsquemaDoChat) + mensagens_em_serie(5))}});
  for (const Caso& c : casos) r.insert(r.end() - 1, c.passo);
  backup_phone.set_script(r);

  auto a = backup();
  ASSERT_FALSE(a.is_error()) << a.error;
  const auto registro = backup_phone.record();
  ASSERT_TRUE(registro.completed) << registro.problem;
  ASSERT_EQ(registro.responses.size(), casos.size() + 1);
  for (size_t i = 0; i < casos.size(); ++i)
    EXPECT_EQ(*registro.responses[i + 1].at(1).as_integer()->as_i64(), casos[i].codigo) << casos[i].nome;
  ASSERT_EQ(registro.downloads.size(), 1u);
  EXPECT_TRUE(registro.downloads[0].bytes.empty());

  EXPECT_EQ(conteudo_da_arvore(pasta_do_outro), antes);
  EXPECT_TRUE(backup_completo(pasta_do_outro));
  EXPECT_FALSE(fs::exists(raiz() / "tmp"));
  std::vector<std::string> na_raiz;
  for (const auto& e : fs::directory_iterator(raiz())) na_raiz.push_back(e.path().filename().string());
  std::sort(na_raiz.begin(), na_raiz.end());
  EXPECT_EQ(na_raiz, (std::vector<std::string>{eu, eu + ".completo", outro, outro + ".completo"}));
  EXPECT_FALSE(fs::exists(pasta_do_backup() / "roubado.db"));
  EXPECT_FALSE(fs::exists(pasta_do_backup() / "copia.db"));
  const Json pagina = {{"qual", "pessoal"}, {"depoisDe", 0}, {"limite", 10}};
  auto com_udid = [&](const std::string& udid) {
    Json j = pagina;
    j["udid"] = udid;
    return j;
  };
  EXPECT_EQ(valor("celular_whatsapp_linhas", com_udid(outro))["linhas"].size(), 2u);
  EXPECT_EQ(valor("celular_whatsapp_linhas", com_udid(eu))["linhas"].size(), 5u);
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
