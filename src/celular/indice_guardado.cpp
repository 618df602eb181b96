#include "celular/indice_guardado.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.hpp"

namespace zeva::celular {

namespace {

int64_t nanossegundos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Nothing when the file cannot be opened or is not a regular file. O_NONBLOCK keeps a FIFO left in
// the folder from holding the command.
std::optional<IdentidadeDoArquivo> identidade_de(const std::filesystem::path& arquivo) {
  UniqueFd fd(::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  IdentidadeDoArquivo id;
  id.existe = true;
  id.dispositivo = st.st_dev;
  id.inode = st.st_ino;
  id.tamanho = st.st_size;
  id.modificado_ns = nanossegundos(st.st_mtim);
  id.alterado_ns = nanossegundos(st.st_ctim);
  size_t lidos = 0;
  while (lidos < id.cabecalho.size()) {
    const ssize_t n = ::pread(fd.get(), id.cabecalho.data() + lidos, id.cabecalho.size() - lidos,
                              static_cast<off_t>(lidos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    lidos += static_cast<size_t>(n);
  }
  return id;
}

}  // namespace

std::optional<IdentidadeDoManifesto> identidade_do_manifesto(const std::filesystem::path& pasta) {
  const std::filesystem::path banco = pasta / "Manifest.db";
  auto id_banco = identidade_de(banco);
  if (!id_banco) return std::nullopt;
  IdentidadeDoManifesto id{*id_banco, {}};
  // A log that is absent or unreadable is recorded as absent; it appearing later changes the
  // identity all the same.
  if (auto wal = identidade_de(std::filesystem::path(banco.native() + "-wal"))) id.wal = *wal;
  return id;
}

}  // namespace zeva::celular
