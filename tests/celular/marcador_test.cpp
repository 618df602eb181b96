// The marker that makes a phone's folder a backup: written last, under a name of its own, synced,
// renamed into place and its folder synced, after the whole backup is on the disk. The order of the
// syncs is watched through this test program's own fsync and syncfs, which hand every call to the
// system.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "celular/pastas.hpp"
#include "core/error.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace zeva::celular;
using zeva::test::names_in;
using zeva::test::TempDir;

namespace {

struct Sincronizado {
  std::string chamada;      // "fsync" or "syncfs"
  std::string caminho;      // what the descriptor named when it was synced
  bool marcador_presente;  // whether the marker was in place then
};

std::atomic<bool> g_observando{false};
std::mutex g_mu;
std::string g_marcador;
std::vector<Sincronizado> g_sincronizados;

class Observar {
 public:
  explicit Observar(const fs::path& marcador) {
    std::lock_guard lock(g_mu);
    g_marcador = marcador.string();
    g_sincronizados.clear();
    g_observando = true;
  }
  ~Observar() { g_observando = false; }
  static std::vector<Sincronizado> vistos() {
    std::lock_guard lock(g_mu);
    return g_sincronizados;
  }
};

void notar(const char* chamada, int fd) {
  if (!g_observando) return;
  char nome[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), nome, sizeof nome);
  std::lock_guard lock(g_mu);
  struct stat st {};
  const bool presente = ::lstat(g_marcador.c_str(), &st) == 0;
  g_sincronizados.push_back(Sincronizado{chamada, n > 0 ? std::string(nome, static_cast<size_t>(n)) : "?", presente});
}

}  // namespace

// Every fsync and syncfs of this program goes to the system as it would; while a test observes, it
// also notes which file was synced and whether the marker was there at that moment.
extern "C" int fsync(int fd) {
  notar("fsync", fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int syncfs(int fd) {
  notar("syncfs", fd);
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}

TEST(Marcador, TheBackupsFileSystemIsSyncedOnceThenTheMarkerIsSyncedRenamedAndItsFolderSynced) {
  TempDir t;
  const fs::path raiz = t / "celular";
  const fs::path pasta = raiz / "abc-1";
  zeva::test::write_file(pasta / "Manifest.db", "indice");
  zeva::test::write_file(pasta / "ab" / "abcdef", "banco");
  const fs::path marcador = marcador_do_backup(pasta);

  std::vector<Sincronizado> vistos;
  {
    Observar observar(marcador);
    auto r = marcar_backup_completo(pasta);
    ASSERT_TRUE(r) << r.error().texto;
    vistos = Observar::vistos();
  }
  EXPECT_TRUE(backup_completo(pasta));
  EXPECT_EQ(names_in(raiz), (std::vector<std::string>{"abc-1", "abc-1.completo"}));

  // The backup's file system in one call before the marker exists; then the marker under its own
  // name, still not in place; last the root, with the marker in it. No sync per file.
  ASSERT_EQ(vistos.size(), 3u);
  EXPECT_EQ(vistos[0].chamada, "syncfs");
  EXPECT_EQ(vistos[0].caminho, pasta.string());
  EXPECT_FALSE(vistos[0].marcador_presente);
  EXPECT_EQ(vistos[1].chamada, "fsync");
  EXPECT_EQ(vistos[1].caminho.rfind(marcador.string() + ".tmp-", 0), 0u) << vistos[1].caminho;
  EXPECT_FALSE(vistos[1].marcador_presente);
  EXPECT_EQ(vistos[2].chamada, "fsync");
  EXPECT_EQ(vistos[2].caminho, raiz.string());
  EXPECT_TRUE(vistos[2].marcador_presente);
}

// A marker that cannot be put in place leaves nothing of itself, and the folder is no backup.
TEST(Marcador, AMarkerThatCannotBeWrittenLeavesNothing) {
  TempDir t;
  const fs::path raiz = t / "celular";
  const fs::path pasta = raiz / "abc-1";
  zeva::test::write_file(pasta / "Manifest.db", "indice");
  // Something that is no marker stands in its place and cannot be replaced by a file.
  zeva::test::write_file(marcador_do_backup(pasta) / "dentro", "");
  auto r = marcar_backup_completo(pasta);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().erro, EISDIR);
  EXPECT_EQ(r.error().texto, zeva::os_error_text("rename " + marcador_do_backup(pasta).string(), EISDIR));
  EXPECT_FALSE(backup_completo(pasta));
  EXPECT_EQ(names_in(raiz), (std::vector<std::string>{"abc-1", "abc-1.completo"}));

  // A folder that is not there is not on the disk either.
  auto sem_pasta = marcar_backup_completo(raiz / "abc-2");
  ASSERT_FALSE(sem_pasta);
  EXPECT_EQ(sem_pasta.error().erro, ENOENT);
  EXPECT_EQ(names_in(raiz), (std::vector<std::string>{"abc-1", "abc-1.completo"}));
}
