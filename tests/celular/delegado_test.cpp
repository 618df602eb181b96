/*
 * Drives DelegadoDoBackup by hand, with no phone attached, calling the callbacks a backup would
 * call and checking return values, counters and messages. Accepted files raise a counter that
 * later appears in the progress messages, and failed files build up a summary that texto_de_falhas
 * turns into text. Progress is timed by a ManualClock, so the one-second limit is tested without
 * waiting. Moves run on real files in a temporary folder and happen only when the returned future
 * is awaited.
 */
#include "celular/delegado.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/test_support.hpp"

namespace zeva::celular {
namespace {

namespace fs = std::filesystem;

// Collects what the delegate sends. The channel captures its own shared pointer to the list, so it
// stays valid however long the delegate keeps it, and every channel from one Mensagens fills the
// same list.
struct Mensagens {
  std::shared_ptr<std::vector<std::string>> lista = std::make_shared<std::vector<std::string>>();
  DelegadoDoBackup::Canal canal() {
    auto l = lista;
    return [l](const std::string& m) { l->push_back(m); };
  }
};

const std::string kFileId = "0123456789abcdef0123456789abcdef01234567";

TEST(DelegadoDoBackup, KeepsOnlyWhatThePageAskedFor) {
  Mensagens m;
  // The container names are lower case while the paths below mix cases, so the match has to ignore
  // case.
  DelegadoDoBackup d({"3f2a-whatsapp-container", "group.net.whatsapp.whatsapp.shared"},
                     trechos_pedidos(false, {"sms", "nada"}), m.canal());
  struct Caso {
    const char* aparelho;
    std::string nome;
    bool aceito;
  };
  // The first two rows are accepted on the file name alone, whatever the device path. The others
  // have a slash and no dot in the last segment, so their device path decides.
  const Caso casos[] = {
      {"/var/mobile/qualquer", "Manifest.db", true},              // no '/' at all
      {"/private/x", "Snapshot/Status.plist", true},               // a dot in the last segment
      {"/var/mobile/Containers/Shared/AppGroup/3F2A-WhatsApp-Container/ChatStorage.sqlite", "ab/" + kFileId, true},
      {"AppDomainGroup-group.net.WhatsApp.WhatsApp.shared-Media/x", "cd/" + kFileId, true},
      {"HomeDomain-Library/SMS/sms.db", "ef/" + kFileId, true},
      {"HomeDomain-Library/AddressBook/AddressBook.sqlitedb", "01/" + kFileId, false},  // contacts not asked for
      {"CameraRollDomain-Media/DCIM/100APPLE/IMG_0001.JPG", "23/" + kFileId, false},
  };
  uint64_t aceitos = 0;
  for (const Caso& c : casos) {
    EXPECT_EQ(d.accept_file(c.aparelho, c.nome), c.aceito) << c.aparelho;
    aceitos += c.aceito ? 1 : 0;
  }
  EXPECT_EQ(d.arquivos_aceitos(), aceitos);

  // With nothing requested, the rule on file names still applies: a bare id without a slash is
  // accepted, while the same id under "ab/" is refused.
  DelegadoDoBackup vazio({}, {}, m.canal());
  EXPECT_FALSE(vazio.accept_file("AppDomainGroup-group.net.whatsapp.WhatsApp.shared/x", "ab/" + kFileId));
  EXPECT_TRUE(vazio.accept_file("qualquer", kFileId));
  EXPECT_EQ(vazio.arquivos_aceitos(), 1u);

  // The fragments come in a fixed order, not in the order asked: the address book is first
  // although "lembretes" was requested first. Area names are case-sensitive, so "Contatos" below
  // selects nothing.
  EXPECT_EQ(trechos_pedidos(true, {"lembretes", "contatos", "notas"}),
            (std::vector<std::string>{"library/addressbook/addressbook.sqlitedb", "notestore.sqlite", "container_v1/stores/data-"}));
  EXPECT_TRUE(trechos_pedidos(false, {"Contatos"}).empty());
}

TEST(DelegadoDoBackup, CountsFailedFilesAndKeepsTheFirst) {
  Mensagens m;
  DelegadoDoBackup d({}, {}, m.canal());
  EXPECT_EQ(texto_de_falhas(d.falhas()), "");
  ScopedLogCapture log;
  // The summary keeps the trimmed message, while the log line keeps it exactly as received, spaces
  // and line break included.
  d.file_failed("HomeDomain-Library/SMS/sms.db", "ab/x", 0x06, "  Permission denied \n");
  d.file_failed("outro", "cd/y", 0x01, "segunda");
  const ResumoDeFalhas f = d.falhas();
  EXPECT_EQ(f.quantidade, 2u);
  EXPECT_EQ(f.primeira, "HomeDomain-Library/SMS/sms.db: Permission denied");
  EXPECT_TRUE(log->contains("[celular] o iPhone não enviou HomeDomain-Library/SMS/sms.db: 6   Permission denied \n"));
  EXPECT_EQ(texto_de_falhas(f), " — 2 arquivo(s) que o iPhone não conseguiu ler; o 1º: HomeDomain-Library/SMS/sms.db: "
                                "Permission denied");
  // A count without a first failure still produces a sentence, with "?" in its place.
  EXPECT_EQ(texto_de_falhas(ResumoDeFalhas{3, std::nullopt}), " — 3 arquivo(s) que o iPhone não conseguiu ler; o 1º: ?");
}

TEST(DelegadoDoBackup, ProgressAtMostOnceASecond) {
  auto clock = std::make_shared<ManualClock>();
  Mensagens m;
  DelegadoDoBackup d({}, {}, m.canal(), clock);
  d.accept_file("x", "Manifest.db");
  // A negative percentage and NaN must both go out as 0.0; NaN in particular has no JSON form.
  const double percents[] = {-1.0, std::nan(""), 42.5};
  int chamada = 0;
  // Messages leave on calls 10, 20 and 30, at exactly 1000, 2000 and 3000 ms, and carry -1, NaN
  // and 42.5 in turn. A full second is therefore enough; if more than a second were required, only
  // two messages would appear.
  for (int i = 0; i < 30; ++i) {  // every 100 ms for 3 s
    clock->advance(std::chrono::milliseconds(100));
    tevrin::BackupProgress p;
    p.percent = percents[std::min(chamada++ / 10, 2)];
    d.progress(p);
  }
  ASSERT_EQ(m.lista->size(), 3u);
  EXPECT_EQ((*m.lista)[0], R"({"tipo":"progresso","porcento":0.0,"arquivos":1})");
  EXPECT_EQ((*m.lista)[1], R"({"tipo":"progresso","porcento":0.0,"arquivos":1})");
  EXPECT_EQ((*m.lista)[2], R"({"tipo":"progresso","porcento":42.5,"arquivos":1})");

  // Nothing within the first second of the delegate's life.
  Mensagens outra;
  // The clock already stands at 3 s, but a new delegate counts its first second from its own
  // construction, so 999 ms is still too early.
  DelegadoDoBackup nova({}, {}, outra.canal(), clock);
  clock->advance(std::chrono::milliseconds(999));
  nova.progress({});
  EXPECT_TRUE(outra.lista->empty());
}

TEST(DelegadoDoBackup, MergingMoveRunsWhenAwaited) {
  test::TempDir dir;
  const fs::path origem = dir / "novo", destino = dir / "velho";
  test::write_file(origem / "a.txt", "novo a");
  test::write_file(origem / "sub" / "b.txt", "novo b");
  test::write_file(destino / "a.txt", "velho a");
  test::write_file(destino / "sub" / "c.txt", "velho c");
  Mensagens m;
  DelegadoDoBackup d({}, {}, m.canal());
  auto futuro = d.move_path(origem, destino);
  EXPECT_TRUE(fs::exists(origem)) << "the move waits for the loop";
  ASSERT_TRUE(futuro.get());
  EXPECT_FALSE(fs::exists(origem));
  // On a name clash the moved file wins, files found only in the destination stay, and the emptied
  // source folder disappears.
  EXPECT_EQ(test::read_file(destino / "a.txt"), "novo a");
  EXPECT_EQ(test::read_file(destino / "sub" / "b.txt"), "novo b");
  EXPECT_EQ(test::read_file(destino / "sub" / "c.txt"), "velho c");

  // A file onto a file replaces it, creating missing parents.
  test::write_file(dir / "f1", "um");
  test::write_file(dir / "f2", "dois");
  ASSERT_TRUE(d.move_path(dir / "f1", dir / "f2").get());
  EXPECT_EQ(test::read_file(dir / "f2"), "um");
  ASSERT_TRUE(d.move_path(dir / "f2", dir / "p" / "q" / "f3").get());
  EXPECT_EQ(test::read_file(dir / "p" / "q" / "f3"), "um");

  // A file onto a folder fails with the rename's error; a missing source fails at once.
  auto sobre_pasta = d.move_path(dir / "p" / "q" / "f3", destino).get();
  ASSERT_FALSE(sobre_pasta);
  EXPECT_EQ(sobre_pasta.error().kind(), tevrin::DeviceError::Kind::InternalError);
  EXPECT_EQ(sobre_pasta.error().text().rfind("mover: ", 0), 0u) << sobre_pasta.error().text();
  auto sem_origem = d.move_path(dir / "nada", dir / "x").get();
  ASSERT_FALSE(sem_origem);
  EXPECT_EQ(sem_origem.error().text(), "mover: No such file or directory (os error 2)");

  // A link is moved as a link, never followed.
  fs::create_directory_symlink(destino, dir / "elo");
  fs::create_directories(dir / "alvo");
  // Following the link would have carried off the contents of destino, so the check below makes
  // sure its files are still there.
  ASSERT_TRUE(mover_recursivo(dir / "elo", dir / "alvo" / "elo"));
  EXPECT_TRUE(fs::is_symlink(dir / "alvo" / "elo"));
  EXPECT_TRUE(fs::exists(destino / "a.txt"));
}

}  // namespace
}  // namespace zeva::celular
