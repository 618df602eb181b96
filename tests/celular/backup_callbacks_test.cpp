// The default file operations of the backup interface, which the backup delegate uses for every
// operation but moving, and their confinement to the backup folder.
#include "tevrin/backup_callbacks.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace zeva::tevrin {
namespace {

namespace fs = std::filesystem;

// The defaults alone, with the operations that have none answering nothing.
class SoPadroes final : public BackupCallbacks {
 public:
  using BackupCallbacks::BackupCallbacks;
  // Has no default to test, so it hands back a future that is already fulfilled with success;
  // calling get() on it does not block.
  BackupFuture<void> move_path(const fs::path&, const fs::path&) override {
    std::promise<BackupResult<void>> p;
    p.set_value({});
    return p.get_future();
  }
  bool accept_file(std::string_view, std::string_view) override { return true; }
  void file_failed(std::string_view, std::string_view, uint8_t, std::string_view) override {}
  void progress(const BackupProgress&) override {}
};

// The mapping works on the text alone: /raiz does not have to exist. Parent steps are dropped and
// not resolved, so "Snapshot/../Manifest.db" keeps Snapshot.
TEST(BackupLocalPath, PhonePathsStayUnderTheRoot) {
  const fs::path raiz = "/raiz";
  struct Caso {
    std::string_view telefone;
    fs::path local;
  };
  // Windows forms lose their prefix: the drive in "C:\\Windows\\x", server and share in
  // "\\\\servidor\\pasta\\y", and the "\\\\?\\C:" of a verbatim path. An empty path is the root
  // itself.
  const Caso casos[] = {
      {"a/../b/./c", "/raiz/a/b/c"},
      {"Snapshot/../Manifest.db", "/raiz/Snapshot/Manifest.db"},
      {"/etc/x", "/raiz/etc/x"},
      {"C:\\Windows\\x", "/raiz/Windows/x"},
      {"\\\\servidor\\pasta\\y", "/raiz/y"},
      {"\\\\?\\C:\\z", "/raiz/z"},
      {"..\\..\\fora", "/raiz/fora"},
      {"", "/raiz"},
      {"udid/Manifest.db", "/raiz/udid/Manifest.db"},
  };
  for (const Caso& c : casos) EXPECT_EQ(backup_local_path(raiz, c.telefone), c.local) << c.telefone;
  // The length is given because a string_view made from the literal alone would end at the NUL and
  // pass as plain "a".
  EXPECT_EQ(backup_local_path(raiz, std::string_view("a\0b", 3)), std::nullopt);
}

// Goes through the default operations in order on one folder tree; later steps use the files, the
// copy and the link that earlier ones made.
TEST(BackupCallbacksDefaults, FilesFoldersAndListings) {
  test::TempDir dir;
  // Declared before the callbacks, which hold a pointer to it, so that it is destroyed after them.
  ThreadPool pool("teste-bloqueio", 1, 4);
  SoPadroes cb(&pool);
  cb.confine_to(dir.path());

  // A missing file has its own error kind, NotFound, while opening a folder for reading is an
  // InternalError.
  EXPECT_EQ(cb.open_for_reading(dir / "falta").get().error().kind(), DeviceError::Kind::NotFound);
  EXPECT_EQ(cb.open_for_reading(dir.path()).get().error().kind(), DeviceError::Kind::InternalError);

  ASSERT_TRUE(cb.create_dir_all(dir / "a" / "b").get());
  ASSERT_TRUE(cb.create_dir_all(dir / "a" / "b").get());  // an existing folder is success
  {
    // The writer lives in its own scope so that it is destroyed, and the file closed, before the
    // next block reads it.
    auto w = cb.create_for_writing(dir / "a" / "f").get();
    ASSERT_TRUE(w);
    const std::string conteudo = "conteúdo";
    ASSERT_TRUE((*w)->write_all(std::span(reinterpret_cast<const uint8_t*>(conteudo.data()), conteudo.size())));
  }
  {
    auto r = cb.open_for_reading(dir / "a" / "f").get();
    ASSERT_TRUE(r);
    uint8_t buf[64];
    // The buffer is larger than the 9 bytes of the text, so one read takes them all and the next
    // returns 0 for the end of the file.
    auto n = (*r)->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "conteúdo");
    EXPECT_EQ(*(*r)->read(buf), 0u);
  }
  // Copying a folder copies its tree (a link as a link) or fails; it never answers success for an
  // empty folder. Copying a file replaces the destination.
  test::write_file(dir / "a" / "b" / "dentro", "x");
  // The target is relative, so the link in the copy points at the copied "dentro" and not back at
  // the source.
  fs::create_symlink("dentro", dir / "a" / "b" / "atalho");
  ASSERT_TRUE(cb.copy_path(dir / "a", dir / "copia").get());
  EXPECT_EQ(test::read_file(dir / "copia" / "f"), "conteúdo");
  EXPECT_EQ(test::read_file(dir / "copia" / "b" / "dentro"), "x");
  EXPECT_TRUE(fs::is_symlink(dir / "copia" / "b" / "atalho"));
  EXPECT_EQ(fs::read_symlink(dir / "copia" / "b" / "atalho"), "dentro");
  // Copying a folder into its own subtree could go on without end, so it must fail, and the next
  // check shows that no destination folder is left behind.
  EXPECT_EQ(cb.copy_path(dir / "a", dir / "a" / "b" / "dentro_da_origem").get().error().kind(),
            DeviceError::Kind::InternalError);
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "dentro_da_origem"));
  test::write_file(dir / "g", "velho");
  ASSERT_TRUE(cb.copy_path(dir / "a" / "f", dir / "g").get());
  EXPECT_EQ(test::read_file(dir / "g"), "conteúdo");

  EXPECT_TRUE(cb.path_exists(dir / "g").get());
  EXPECT_FALSE(cb.path_exists(dir / "falta").get());
  EXPECT_TRUE(cb.path_is_dir(dir / "a").get());
  EXPECT_FALSE(cb.path_is_dir(dir / "g").get());
  fs::create_directory_symlink(dir / "a", dir / "elo");
  // path_is_dir looks at the link and not at its target, in line with the listing further down.
  EXPECT_FALSE(cb.path_is_dir(dir / "elo").get());

  auto lista = cb.list_dir(dir / "a").get();
  ASSERT_TRUE(lista);
  ASSERT_EQ(lista->size(), 2u);
  // The order of the entries is not assumed; the size of 2 checked above rules out surplus names.
  for (const BackupDirEntry& e : *lista) {
    if (e.name == "f") {
      EXPECT_TRUE(e.is_file);
      // Counts bytes, not letters: "conteúdo" has 8 letters but 9 bytes, as ú takes two in UTF-8.
      EXPECT_EQ(e.size, std::string("conteúdo").size());
      EXPECT_TRUE(e.modified.has_value());
    } else {
      EXPECT_EQ(e.name, "b");
      EXPECT_TRUE(e.is_dir);
      EXPECT_FALSE(e.is_file);
    }
  }
  auto raiz = cb.list_dir(dir.path()).get();
  ASSERT_TRUE(raiz);
  for (const BackupDirEntry& e : *raiz) {
    if (e.name == "elo") {
      EXPECT_FALSE(e.is_dir);  // a link to a folder is not a folder
      EXPECT_FALSE(e.is_file);
    }
  }
  EXPECT_EQ(cb.list_dir(dir / "falta").get().error().kind(), DeviceError::Kind::InternalError);

  // Removing a missing path fails (the file removal); a folder goes with its whole tree; a link to a
  // folder goes without its target.
  EXPECT_EQ(cb.remove_path(dir / "falta").get().error().text(), "No such file or directory (os error 2)");
  // The link goes before the folder it points to, so that the survival of its target can be
  // checked while the folder still exists.
  ASSERT_TRUE(cb.remove_path(dir / "elo").get());
  EXPECT_TRUE(fs::exists(dir / "a" / "f"));
  ASSERT_TRUE(cb.remove_path(dir / "a").get());
  EXPECT_FALSE(fs::exists(dir / "a"));
}

// Lays out links and paths that lead out of the backup folder and tries the file operations on
// them; the state of the outer folder at the end shows that nothing got through.
TEST(BackupCallbacksDefaults, NothingLeavesTheBackupFolder) {
  test::TempDir dir, fora;
  const fs::path raiz = dir / "backup";
  SoPadroes cb;
  // Before the backup names its folder, the defaults touch nothing.
  EXPECT_EQ(cb.create_dir_all(raiz / "udid").get().error().text(), "no backup folder to work in");
  // This folder does exist, so the answer false comes from the missing confinement and not from
  // the disk.
  EXPECT_FALSE(cb.path_exists(dir.path()).get());
  EXPECT_FALSE(fs::exists(raiz));

  cb.confine_to(raiz);
  ASSERT_TRUE(cb.create_dir_all(raiz / "udid" / "a").get());  // the folder itself is made too
  // Written by the test helper directly, since the callbacks would refuse a path outside their
  // folder.
  test::write_file(fora / "segredo", "fora");
  test::write_file(raiz / "udid" / "a" / "f", "dentro");
  fs::create_directory_symlink(fora.path(), raiz / "udid" / "saida");      // leads out
  fs::create_directory_symlink("a", raiz / "udid" / "atalho");             // stays inside
  fs::create_symlink(fora / "segredo", raiz / "udid" / "segredo_absoluto");  // leads out

  // A link that stays inside is followed.
  auto r = cb.open_for_reading(raiz / "udid" / "atalho" / "f").get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(cb.path_exists(raiz / "udid" / "atalho" / "f").get());

  // Eight bytes, counting the NUL; without the length the string would end at "udid/a", an
  // existing folder that is not refused.
  const std::string nul("udid/a\0b", 8);
  const fs::path fora_pelo_link = raiz / "udid" / "saida" / "segredo";
  struct Caminho {
    const char* nome;
    fs::path p;
  };
  const Caminho recusados[] = {
      {"through a link that leads out", fora_pelo_link},
      {"a link to a file outside", raiz / "udid" / "segredo_absoluto"},
      {"a parent step", raiz / "udid" / ".." / ".." / "fora"},
      {"outside the folder", fora / "segredo"},
      {"a NUL byte", raiz / nul},
  };
  // Each path is tried as a source and as a destination. path_exists answers plain false, so the
  // caller cannot tell a refused path from a missing one.
  for (const Caminho& c : recusados) {
    SCOPED_TRACE(c.nome);
    auto leitura = cb.open_for_reading(c.p).get();
    ASSERT_FALSE(leitura);
    EXPECT_EQ(leitura.error().kind(), DeviceError::Kind::InternalError);
    EXPECT_FALSE(cb.create_for_writing(c.p).get());
    // A folder below the refused path has to be refused too, or it would be made on the far side
    // of the link.
    EXPECT_FALSE(cb.create_dir_all(c.p / "sub").get());
    EXPECT_FALSE(cb.copy_path(raiz / "udid" / "a" / "f", c.p).get());
    EXPECT_FALSE(cb.copy_path(c.p, raiz / "udid" / "copia").get());
    EXPECT_FALSE(cb.path_exists(c.p).get());
    EXPECT_FALSE(cb.list_dir(c.p).get());
  }
  // Here the link is the last step of the path: it may be removed, as shown below, but not listed.
  EXPECT_FALSE(cb.list_dir(raiz / "udid" / "saida").get());
  EXPECT_FALSE(cb.remove_path(fora_pelo_link).get());
  EXPECT_FALSE(cb.remove_path(raiz / "udid" / ".." / ".." / "fora").get());
  // Outside, nothing was written, made or removed.
  EXPECT_EQ(test::read_file(fora / "segredo"), "fora");
  // The one entry is "segredo"; a file or folder made by an operation that got through would raise
  // the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(fora.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(raiz / "udid" / "copia"));
  // Removing a link removes the link, never what it leads to; the folder itself is never removed.
  ASSERT_TRUE(cb.remove_path(raiz / "udid" / "saida").get());
  ASSERT_TRUE(cb.remove_path(raiz / "udid" / "segredo_absoluto").get());
  EXPECT_EQ(test::read_file(fora / "segredo"), "fora");
  // The root passes the confinement, as it lies inside itself, so it needs a refusal of its own;
  // the file below it must still be there.
  EXPECT_FALSE(cb.remove_path(raiz).get());
  EXPECT_TRUE(fs::exists(raiz / "udid" / "a" / "f"));
}

// Neither udid nor sub exists yet, so the answer comes from the temporary folder above them. That
// lets the space be asked for before the backup folder is made, and here without confine_to.
TEST(BackupCallbacksDefaults, FreeSpaceOfTheNearestExistingFolder) {
  test::TempDir dir;
  SoPadroes cb;
  const uint64_t livre = cb.free_disk_space(dir / "udid" / "sub");
  EXPECT_GT(livre, 0u);
  // Excludes the fallback of 2^50 bytes, which is also above zero and would satisfy the check
  // before it.
  EXPECT_NE(livre, uint64_t{1} << 50);
  // A relative path with no existing ancestor has no disk to ask, so the fixed 2^50 is returned.
  EXPECT_EQ(cb.free_disk_space("sem/ancestral/existente"), uint64_t{1} << 50);
}

// on_blocking must turn an exception of its task into an error result; otherwise get() would throw
// it at the caller.
TEST(BackupCallbacksDefaults, AFailedStepIsABackgroundTaskFailure) {
  class Lanca final : public BackupCallbacks {
   public:
    BackupFuture<void> move_path(const fs::path&, const fs::path&) override {
      return on_blocking<void>([]() -> BackupResult<void> { throw std::runtime_error("x"); });
    }
    bool accept_file(std::string_view, std::string_view) override { return true; }
    void file_failed(std::string_view, std::string_view, uint8_t, std::string_view) override {}
    void progress(const BackupProgress&) override {}
  } cb;
  auto r = cb.move_path("a", "b").get();
  ASSERT_FALSE(r);
  // The exception's own text, "x", is not passed on.
  EXPECT_EQ(r.error().text(), "background task failed");
}

}  // namespace
}  // namespace zeva::tevrin
