/*
 * Checks the lookups that read WhatsApp data out of a phone backup, using a small backup folder
 * built on disk for each test. A test first adds files to the backup's index under one of two app
 * domains, then asks mapa() for that app's file map and passes the map to the functions that find
 * media, thumbnails, owner and phone numbers. File contents serve as labels, so reading a returned
 * path shows which entry was chosen. Absent data is expected as an empty optional or list, while a
 * bad request gives an error text.
 */
#include "celular/whatsapp.hpp"

#include <cstdio>

#include "backup_fixture/backup_fixture.hpp"
#include "celular/pastas.hpp"
#include "core/hash.hpp"
#include "leitores_apoio.hpp"

namespace zeva::celular {
namespace {

constexpr std::string_view kPessoal = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
constexpr std::string_view kBusiness = "AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared";
constexpr std::string_view kUdid = "00008030-001A2B3C4D5E";

class WhatsappNoBackup : public ::testing::Test {
 protected:
  // The backup must sit under the same root and udid that mapa() passes on, or the lookup would
  // not find it.
  WhatsappNoBackup() : paths_(AppPaths::under(dir_.path(), "zeva.teste")), backup_(paths_.roaming / "celular" / kUdid) {
    EXPECT_TRUE(marcar_backup_completo(backup_.folder()));
  }

  // A failed lookup is recorded as a test failure and yields an empty map, so the test goes on
  // without dereferencing an error.
  MapaDoApp mapa(std::string_view qual = "pessoal") {
    auto m = mapa_do_app_whatsapp(paths_, kUdid, qual);
    EXPECT_TRUE(m) << m.error();
    return m ? std::move(*m) : MapaDoApp{};
  }

  std::string bytes_de(const std::filesystem::path& p) { return test::read_file(p); }

  // Declaration order matters: paths_ is built from dir_ and backup_ from paths_. Destruction runs
  // in reverse, so the temporary folder outlives the backup inside it.
  test::TempDir dir_;
  AppPaths paths_;
  test::BackupFixture backup_;
};

TEST_F(WhatsappNoBackup, FileMapOfEachAppAndItsErrors) {
  backup_.add_file(kPessoal, "ChatStorage.sqlite", "pessoal");
  backup_.add_file(kBusiness, "ChatStorage.sqlite", "business");
  // This row shares the domain with ChatStorage.sqlite, yet the map's size below stays 1: such a
  // row is not listed as a file.
  backup_.add_row(kPessoal, "Message/pasta", 2);

  const MapaDoApp pessoal = mapa("pessoal");
  EXPECT_EQ(pessoal.pasta, backup_.folder());
  EXPECT_EQ(pessoal.arquivos->size(), 1u);
  EXPECT_EQ(bytes_de(*arquivo_do_app(pessoal, "ChatStorage.sqlite")), "pessoal");
  EXPECT_EQ(bytes_de(*arquivo_do_app(mapa("business"), "ChatStorage.sqlite")), "business");

  EXPECT_EQ(mapa_do_app_whatsapp(paths_, kUdid, "Pessoal").error(), "app inválido");
  // The phone-data root's error comes before the udid's.
  EXPECT_EQ(mapa_do_app_whatsapp(AppPaths{}, "../x", "pessoal").error(), pasta_do_celular(AppPaths{}).error());
  EXPECT_EQ(mapa_do_app_whatsapp(paths_, "../x", "pessoal").error(), "aparelho inválido");
  // This udid has a valid form but no backup, so the failure comes from opening the index. Only a
  // fragment of SQLite's message is compared.
  auto sem_backup = mapa_do_app_whatsapp(paths_, "ABCDEF", "pessoal");
  ASSERT_FALSE(sem_backup);
  EXPECT_NE(sem_backup.error().find("unable to open"), std::string::npos) << sem_backup.error();
}

TEST_F(WhatsappNoBackup, LocalFilesOfAppPathsMediaAndProfilePictures) {
  backup_.add_file(kPessoal, "Message/Media/a/b.jpg", "midia");
  backup_.add_file(kPessoal, "Message/vazio.jpg", "");  // not sent by the phone: counts as absent
  backup_.add_file(kPessoal, "Media/Profile/5511-1.thumb", "thumb");
  backup_.add_file(kPessoal, "Media/Profile/5511-1.jpg", "jpg");
  backup_.add_file(kPessoal, "Media/Profile/5522-2.jpg", "so jpg");
  backup_.add_file(kPessoal, "Media/Profile/5533-3", "sem sufixo");
  // This entry and the next exist in the index, so their empty results below come from the rules
  // on the path, not from a missing file.
  backup_.add_file(kPessoal, "Media/Profile/../x.thumb", "fora");
  backup_.add_file(kPessoal, "Outra/Profile/a.thumb", "outra");
  const MapaDoApp m = mapa();

  // Media paths are relative to "Message/": "Media/a/b.jpg" finds "Message/Media/a/b.jpg", and
  // leading slashes are dropped first.
  EXPECT_EQ(bytes_de(*caminho_da_midia(m, "Media/a/b.jpg")), "midia");
  EXPECT_EQ(bytes_de(*caminho_da_midia(m, "///Media/a/b.jpg")), "midia");
  EXPECT_EQ(caminho_da_midia(m, "vazio.jpg"), std::nullopt);
  EXPECT_EQ(caminho_da_midia(m, "nao/existe.jpg"), std::nullopt);
  EXPECT_EQ(arquivo_do_app(m, "message/Media/a/b.jpg"), std::nullopt);  // keys are case-sensitive

  // With both suffixes present the .thumb wins; the .jpg is only the fallback, and a file without
  // a suffix is not matched.
  EXPECT_EQ(bytes_de(*caminho_da_miniatura(m, "Media/Profile/5511-1")), "thumb");
  EXPECT_EQ(bytes_de(*caminho_da_miniatura(m, "Media/Profile/5522-2")), "so jpg");
  EXPECT_EQ(caminho_da_miniatura(m, "Media/Profile/5533-3"), std::nullopt);
  EXPECT_EQ(caminho_da_miniatura(m, "Media/Profile/../x"), std::nullopt);
  EXPECT_EQ(caminho_da_miniatura(m, "Outra/Profile/a"), std::nullopt);
  EXPECT_EQ(caminho_da_miniatura(m, "Media/Profile"), std::nullopt);

  EXPECT_EQ(abrir_chat_storage(m).error(), TEXTO_SEM_CHAT_STORAGE);
  EXPECT_EQ(arquivo_do_app(MapaDoApp{}, "ChatStorage.sqlite"), std::nullopt);
}

TEST_F(WhatsappNoBackup, OwnerFromTheGroupPreferences) {
  // A binary property list as the phone writes it, made by Python's plistlib.
  const auto plist = dir_ / "prefs.plist";
  const std::string cmd = "python3 -c 'import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps("
                          "{\"X\": 1, \"OwnJabberID\": \"5511987654321@s.whatsapp.net\"}, fmt=plistlib.FMT_BINARY))' > " +
                          plist.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The file name is the domain without its "AppDomainGroup-" prefix, plus ".plist".
  backup_.add_file(kPessoal, "Library/Preferences/group.net.whatsapp.WhatsApp.shared.plist", test::read_file(plist));
  EXPECT_EQ(dono_do_whatsapp(mapa(), kPessoal), "5511987654321@s.whatsapp.net");
  EXPECT_EQ(dono_do_whatsapp(mapa("business"), kBusiness), std::nullopt);
}

TEST_F(WhatsappNoBackup, LidTableAndPhonesOfJids) {
  EXPECT_TRUE(ler_lids(mapa())->empty());  // no LID.sqlite: an empty list, not an error

  // The inner block closes the database before its bytes are copied into the backup.
  const auto lid_db = dir_ / "LID.sqlite";
  {
    db::Database b = fixture::criar_lids_whatsapp(lid_db);
    fixture::inserir(b, "ZWAZACCOUNT", {{"ZIDENTIFIER", "111@lid"}, {"ZPHONENUMBER", "+55 11 98765-4321"}});
    fixture::inserir(b, "ZWAZACCOUNT", {{"ZIDENTIFIER", "222@lid"}, {"ZPHONENUMBER", fixture::Nulo{}}});
    fixture::inserir(b, "ZWAZACCOUNT", {{"ZIDENTIFIER", "333@s.whatsapp.net"}, {"ZPHONENUMBER", "1"}});
    fixture::inserir(b, "ZWAZACCOUNT", {{"ZIDENTIFIER", "444@lid"}, {"ZPHONENUMBER", std::vector<uint8_t>{1}}});
    fixture::inserir(b, "ZWAZACCOUNT", {{"ZIDENTIFIER", "111@lid"}, {"ZPHONENUMBER", "5511000000000"}});
  }
  backup_.add_file(kPessoal, "LID.sqlite", test::read_file(lid_db));
  const MapaDoApp m = mapa();
  auto pares = ler_lids(m);
  ASSERT_TRUE(pares) << pares.error();
  // Of five rows two remain, both for 111@lid: a NULL or blob number and an identifier not ending
  // in "@lid" give no pair.
  EXPECT_EQ(pares->size(), 2u);
  const MapaDeLids lids = *mapa_de_lids(m);
  EXPECT_EQ(lids.at("111@lid"), "5511000000000");  // the later pair wins

  struct Caso {
    const char* jid;
    std::optional<std::string> fone;
  };
  const Caso casos[] = {
      {"111@lid", "5511000000000"},
      {"999@lid", std::nullopt},
      {"55 11-98765 4321@s.whatsapp.net", "5511987654321"},
      {"abc@s.whatsapp.net", std::nullopt},
      {"120363@g.us", std::nullopt},
      {"5511@S.whatsapp.net", std::nullopt},
      {"semarroba", std::nullopt},
  };
  // Numbers are reduced to digits, so "55 11-98765 4321" becomes "5511987654321". The server part
  // is matched case-sensitively, and a user part without digits gives no phone.
  for (const Caso& c : casos) EXPECT_EQ(telefone_do_jid(c.jid, lids), c.fone) << c.jid;
  EXPECT_EQ(telefone_do_jid("111@lid", MapaDeLids{}), std::nullopt);
}

// A LID.sqlite without its table has no pairs to give (not an error); numbers lose the bidirectional
// marks around them.
TEST_F(WhatsappNoBackup, LidsWithoutTheirTableAndNumbersWithMarks) {
  const auto vazio = dir_ / "vazio.sqlite";
  fixture::criar_lids_whatsapp(vazio).execute("DROP TABLE ZWAZACCOUNT").value();
  backup_.add_file(kPessoal, "LID.sqlite", test::read_file(vazio));
  auto nenhum = ler_lids(mapa());
  ASSERT_TRUE(nenhum) << nenhum.error();
  EXPECT_TRUE(nenhum->empty());

  const auto lid_db = dir_ / "LID.sqlite";
  {
    db::Database b = fixture::criar_lids_whatsapp(lid_db);
    fixture::inserir(b, "ZWAZACCOUNT", {{"ZIDENTIFIER", "111@lid"}, {"ZPHONENUMBER", "\u202A+55 11 98765-4321\u202C"}});
  }
  backup_.add_file(kBusiness, "LID.sqlite", test::read_file(lid_db));
  auto pares = ler_lids(mapa("business"));
  ASSERT_TRUE(pares) << pares.error();
  ASSERT_EQ(pares->size(), 1u);
  // Only the marks are removed here; the plus sign, spaces and hyphen stay in the pair.
  EXPECT_EQ((*pares)[0].second, "+55 11 98765-4321");
}

TEST_F(WhatsappNoBackup, Sha256OfMediaFiles) {
  const auto arquivo = backup_.add_file(kPessoal, "Message/x", "abc");
  // This is the well-known SHA-256 test value for "abc", in lowercase hex.
  EXPECT_EQ(sha256_do_arquivo(arquivo), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_do_arquivo(dir_ / "nao-existe"), std::nullopt);
}

}  // namespace
}  // namespace zeva::celular
