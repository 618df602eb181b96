// The category commands over a backup folder built by the test, through the real dispatcher:
// inventory, contacts, SMS, notes, calendar and reminders, and the removal of a phone's data.
#include "backup_fixture/backup_fixture.hpp"
#include "celular/backups_em_andamento.hpp"
#include "celular/contatos.hpp"
#include "celular/sms.hpp"
#include "phone_db/bancos_do_celular.hpp"
#include "telefone_simulado.hpp"

namespace zeva::celular::testing {
namespace {

using fixture::inserir;
using fixture::inserir_id;

constexpr const char* kHome = "HomeDomain";
constexpr const char* kLembretes = "AppDomainGroup-group.com.apple.reminders";

class ComandosDeCategoria : public TelefoneSimulado {
 protected:
  // Makes a database with `criar` and `encher` in the test's folder and puts it in the backup.
  template <class Criar, class Encher>
  void banco(const char* dominio, const char* caminho, Criar criar, Encher encher) {
    const fs::path arquivo = dir / "bancos" / std::to_string(contador_++);
    fs::create_directories(arquivo.parent_path());
    {
      db::Database b = criar(arquivo, fixture::Layout::Novo);
      encher(b);
    }
    backup_->add_file(dominio, caminho, test::read_file(arquivo));
  }

  void montar() {
    backup_.emplace(pasta_do_backup());
    marcar_como_backup();
    banco(kHome, "Library/SMS/sms.db", fixture::criar_sms, [](db::Database& b) {
      const int64_t h = inserir_id(b, "handle", {{"id", "+5511987654321"}, {"service", "SMS"}});
      const int64_t c = inserir_id(b, "chat", {{"guid", "c1"}});
      inserir(b, "chat_handle_join", {{"chat_id", c}, {"handle_id", h}});
      const int64_t m = inserir_id(b, "message", {{"guid", "g1"}, {"text", "Oi"}, {"handle_id", h}, {"date", 600000000},
                                                  {"is_from_me", 0}});
      inserir(b, "chat_message_join", {{"chat_id", c}, {"message_id", m}});
    });
    banco(kHome, "Library/AddressBook/AddressBook.sqlitedb", fixture::criar_contatos, [](db::Database& b) {
      const int64_t ana = inserir_id(b, "ABPerson", {{"First", "Ana"}, {"Last", "Souza"}});
      inserir(b, "ABMultiValue", {{"record_id", ana}, {"property", 3}, {"value", " 11 98765-4321 "}});
      inserir_id(b, "ABPerson", {{"First", "Sem telefone"}});
    });
    banco(kHome, "Library/Calendar/Calendar.sqlitedb", fixture::criar_calendario, [](db::Database& b) {
      const int64_t reuniao = inserir_id(b, "CalendarItem", {{"summary", "Reunião"}, {"start_date", 700000000.0},
                                                             {"unique_identifier", "U1"}});
      const int64_t quem = inserir_id(b, "Identity", {{"address", "tel:+55 11 98765-4321"}});
      inserir(b, "Participant", {{"owner_id", reuniao}, {"entity_type", 7}, {"identity_id", quem}});
    });
    // One reminders store per domain: both are read, in the category's domain order.
    for (const char* dominio : {kHome, kLembretes}) {
      banco(dominio, "Library/Reminders/Container_v1/Stores/Data-1.sqlite", fixture::criar_lembretes,
            [dominio](db::Database& b) {
              inserir(b, "ZREMCDREMINDER", {{"ZTITLE", std::string("Ligar 11987654321 ") + dominio},
                                           {"ZCKIDENTIFIER", std::string("CK-") + dominio}});
              inserir(b, "ZREMCDREMINDER", {{"ZTITLE", "outro"}, {"ZCKIDENTIFIER", "CK-2"}});
            });
    }
    // A notes database without the notes table: counted 0, still listed.
    backup_->add_database("AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite", "CREATE TABLE OUTRA (x);");
  }

  std::optional<test::BackupFixture> backup_;
  int contador_ = 0;
};

TEST_F(ComandosDeCategoria, InventoryAndListsOfEveryCategory) {
  montar();
  const Json udid = {{"udid", kUdid}};
  EXPECT_EQ(json_dump(valor("celular_inventario", udid)),
            R"([{"id":"contatos","itens":2},{"id":"calendario","itens":1},{"id":"sms","itens":1},)"
            R"({"id":"notas","itens":0},{"id":"lembretes","itens":4}])");

  Json contatos = valor("celular_contatos", udid);
  ASSERT_EQ(contatos.size(), 1u) << contatos;
  EXPECT_EQ(contatos[0]["nome"], "Ana Souza");
  EXPECT_EQ(contatos[0]["telefone"], "11 98765-4321");

  Json sms = valor("celular_sms", udid);
  ASSERT_EQ(sms.size(), 1u) << sms;
  EXPECT_EQ(sms[0]["guid"], "g1");

  Json lembretes = valor("celular_agenda", {{"udid", kUdid}, {"categoria", "lembretes"}});
  ASSERT_EQ(lembretes.size(), 2u) << lembretes;
  EXPECT_EQ(lembretes[0]["chave"], std::string("CK-") + kHome);
  EXPECT_EQ(lembretes[1]["chave"], std::string("CK-") + kLembretes);
  Json calendario = valor("celular_agenda", {{"udid", kUdid}, {"categoria", "calendario"}});
  ASSERT_EQ(calendario.size(), 1u) << calendario;
  EXPECT_EQ(calendario[0]["tipo"], "meeting");

  // The notes database has a shape not read: every database of the category failed.
  EXPECT_NE(erro(chamar("celular_notas", udid)).find("ainda não lê"), std::string::npos);
}

// The lists come as their JSON text, byte for byte what the records read from the same database
// give as a tree.
TEST_F(ComandosDeCategoria, TheListsAnswerTheTextOfTheirRecords) {
  montar();
  const auto arquivo = [&](const char* caminho) {
    return backup_->local_path(test::BackupFixture::file_id(kHome, caminho));
  };
  struct Caso {
    const char* comando;
    fs::path banco;
    std::function<std::string(db::Database&)> texto_da_arvore;
  };
  const Caso casos[] = {
      {"celular_sms", arquivo("Library/SMS/sms.db"),
       [](db::Database& b) { return json_dump(json_value(ler_sms(b).value())); }},
      {"celular_contatos", arquivo("Library/AddressBook/AddressBook.sqlitedb"),
       [](db::Database& b) { return json_dump(json_value(ler_contatos(b).value())); }},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.comando);
    const IpcAnswer a = chamar(c.comando, {{"udid", kUdid}});
    ASSERT_EQ(a.kind, IpcAnswer::Kind::JsonText) << erro(a);
    db::Database b = db::Database::open_read_only(c.banco).value();
    EXPECT_EQ(a.text, c.texto_da_arvore(b));
    EXPECT_EQ(a.text.front(), '[');
  }
}

TEST_F(ComandosDeCategoria, ErrorsBeforeAndWithoutABackup) {
  // No backup since the start: Manifest.db does not open.
  for (const char* cmd : {"celular_inventario", "celular_contatos", "celular_sms", "celular_notas"})
    EXPECT_EQ(erro(chamar(cmd, {{"udid", kUdid}})), "unable to open database file") << cmd;
  // The category is checked before anything else; the udid before the category is looked at.
  for (const char* categoria : {"Calendario", "LEMBRETES", "sms", ""})
    EXPECT_EQ(erro(chamar("celular_agenda", {{"udid", "não é udid"}, {"categoria", categoria}})), "categoria inválida");
  EXPECT_EQ(erro(chamar("celular_agenda", {{"categoria", "calendario"}})),
            "invalid args `udid` for command `celular_agenda`: command celular_agenda missing required key udid");
  EXPECT_EQ(erro(chamar("celular_sms", {{"udid", 5}})).rfind("invalid args `udid` for command `celular_sms`: invalid type", 0),
            0u);
  for (const char* cmd : {"celular_inventario", "celular_sms", "celular_whatsapp_apagar"})
    for (const std::string& udid : {std::string("a.b"), std::string("a/b"), std::string(65, 'f'), std::string()})
      EXPECT_EQ(erro(chamar(cmd, {{"udid", udid}})), "aparelho inválido") << cmd << " " << udid;
  // A backup that kept no category answers an empty inventory.
  backup_.emplace(pasta_do_backup());
  marcar_como_backup();
  EXPECT_EQ(valor("celular_inventario", {{"udid", kUdid}}), Json::array());
  EXPECT_EQ(valor("celular_sms", {{"udid", kUdid}}), Json::array());
}

TEST_F(ComandosDeCategoria, RemovingAPhonesDataWaitsForNoBackupAndLeavesNothing) {
  montar();
  test::write_file(pasta_do_backup() / "fotos" / "Photos.sqlite", "x");
  {
    // A backup of this phone is running: its folder stays.
    auto reserva = BackupEmAndamento::reservar(kUdid);
    ASSERT_TRUE(reserva);
    EXPECT_EQ(erro(chamar("celular_whatsapp_apagar", {{"udid", kUdid}})), TEXTO_APAGAR_DURANTE_BACKUP);
    EXPECT_TRUE(fs::exists(pasta_do_backup() / "Manifest.db"));
  }
  EXPECT_TRUE(valor("celular_whatsapp_apagar", {{"udid", kUdid}}).is_null());
  EXPECT_FALSE(fs::exists(pasta_do_backup()));
  EXPECT_FALSE(fs::exists(marcador_do_backup(pasta_do_backup())));
  EXPECT_TRUE(valor("celular_whatsapp_apagar", {{"udid", kUdid}}).is_null());
  EXPECT_EQ(erro(chamar("celular_inventario", {{"udid", kUdid}})), "unable to open database file");
}

}  // namespace
}  // namespace zeva::celular::testing
