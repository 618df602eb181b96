#include "celular/wal.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "celular/linhas.hpp"
#include "celular/log_celular.hpp"
#include "celular/manifesto.hpp"
#include "celular/pastas.hpp"
#include "celular/quadros_do_wal.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "db/sqlite.hpp"

namespace fs = std::filesystem;

namespace zeva::celular {

namespace {

constexpr std::string_view kPares =
    "SELECT b.fileID, w.fileID FROM Files w\n"
    "               JOIN Files b ON b.domain = w.domain AND b.relativePath || '-wal' = w.relativePath AND b.flags = 1\n"
    "              WHERE w.relativePath LIKE '%-wal' AND w.flags = 1";

struct Par {
  std::string banco;
  std::string wal;
};

std::vector<Par> pares_do_manifesto(const fs::path& pasta) {
  std::vector<Par> pares;
  auto banco = abrir_banco_leitura(manifesto_da_pasta(pasta));
  if (!banco) return pares;
  auto st = banco->prepare(kPares);
  if (!st) return pares;
  for (auto& [b, w] : coletar_pares_de_textos(*st, "os pares de -wal")) pares.push_back(Par{std::move(b), std::move(w)});
  return pares;
}

// Why one step of a pair failed (the pair's fileID is added by the caller).
FalhaDoWal falha(std::string motivo, bool cheio = false) { return FalhaDoWal{{}, std::move(motivo), cheio}; }
// SQLite's text; its full-disk error (it writes the copy and its shared memory) counts as such.
FalhaDoWal falha_do_sqlite(std::string texto) {
  const bool cheio = db::is_disk_full_error(texto);
  return falha(std::move(texto), cheio);
}

FalhaDoWal falha_no_arquivo(std::string_view chamada, const fs::path& arquivo, int erro) {
  return falha(os_error_text(fmt::format("{} {}", chamada, arquivo.string()), erro), disco_cheio(erro));
}

// `para` (made, or emptied) becomes a copy of `de`. Not std::filesystem::copy_file: it reports a
// copy that stopped short, as on a full disk, as a plain I/O error and loses the system's reason.
Result<void, FalhaDoWal> copiar(const fs::path& de, const fs::path& para) {
  UniqueFd origem(::open(de.c_str(), O_RDONLY | O_CLOEXEC));
  if (!origem) return unexpected(falha_no_arquivo("open", de, errno));
  struct stat st {};
  if (::fstat(origem.get(), &st) != 0) return unexpected(falha_no_arquivo("stat", de, errno));
  UniqueFd destino(::open(para.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!destino) return unexpected(falha_no_arquivo("create", para, errno));
  off_t feito = 0;
  while (feito < st.st_size) {
    const auto parte = static_cast<size_t>(std::min<off_t>(st.st_size - feito, off_t{1} << 30));
    const ssize_t n = ::sendfile(destino.get(), origem.get(), &feito, parte);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(falha_no_arquivo("copy to", para, errno));
    if (n == 0) break;  // the file got shorter under us: what it holds now is copied
  }
  return {};
}

// What the checkpoint of the working copy took in: SQLite's count of the log's committed frames and
// how many of them it moved into the database. Both must be the count the frame walk found by
// SQLite's own rule, every committed frame of the log.
Result<void> conferir_checkpoint(db::Database& c, const QuadrosDoWal& quadros) {
  const db::WalCheckpoint feito = TRY(c.wal_checkpoint(db::CheckpointMode::Passive));
  const auto esperados = static_cast<int64_t>(quadros.confirmados);
  if (feito.log_frames != esperados || feito.moved_frames != esperados)
    return fail(fmt::format("-wal danificado: o checkpoint levou {} de {} quadro(s)", std::max<int64_t>(feito.moved_frames, 0),
                            esperados));
  return {};
}

// Steps 2 to 7 of one pair: the copies, the check of the log's frames, the merge on the copy, the
// checks, the rename.
Result<void, FalhaDoWal> consolidar_par(const fs::path& banco, const fs::path& wal, const fs::path& copia) {
  const fs::path copia_do_wal(copia.string() + "-wal");
  TRY_VOID(copiar(banco, copia));
  TRY_VOID(copiar(wal, copia_do_wal));
  const QuadrosDoWal quadros =
      TRY(ler_quadros_do_wal(copia_do_wal).transform_error([](std::string t) { return falha(std::move(t)); }));
  {
    db::Database c = TRY(db::Database::open_read_write(copia).transform_error(falha_do_sqlite));
    TRY_VOID(conferir_checkpoint(c, quadros).transform_error(falha_do_sqlite));
    TRY_VOID(c.query_row("PRAGMA wal_checkpoint(TRUNCATE)").transform_error(falha_do_sqlite));
    const std::string resultado = TRY(c.query_text("PRAGMA quick_check").transform_error(falha_do_sqlite));
    if (resultado != "ok") return unexpected(falha("quick_check: " + resultado));
    TRY_VOID(c.close().transform_error(falha_do_sqlite));
  }
  if (std::rename(copia.c_str(), banco.c_str()) != 0) {
    const int erro = errno;
    return unexpected(falha(os_error_text(erro), disco_cheio(erro)));
  }
  return {};
}

}  // namespace

Result<uint64_t, FalhaDoWal> consolidar_wal(const fs::path& pasta) {
  uint64_t consolidados = 0;
  for (const Par& par : pares_do_manifesto(pasta)) {
    auto banco = arquivo_do_backup(pasta, par.banco);
    auto wal = arquivo_do_backup(pasta, par.wal);
    if (!banco || !wal || !arquivo_com_conteudo(*banco) || !arquivo_com_conteudo(*wal)) continue;
    fs::path copia = banco->parent_path() / (par.banco + ".consolidado");
    Result<void, FalhaDoWal> r = consolidar_par(*banco, *wal, copia);
    std::error_code ignorado;
    fs::remove(copia, ignorado);
    fs::remove(fs::path(copia.string() + "-wal"), ignorado);
    fs::remove(fs::path(copia.string() + "-shm"), ignorado);
    if (!r) {
      FalhaDoWal f = std::move(r).error();
      f.banco = par.banco;
      logf(Level::Warn, LOG_CELULAR, "[celular] o -wal de {} ficou fora (o banco segue como veio): {}", f.banco, f.motivo);
      return unexpected(std::move(f));
    }
    ++consolidados;
  }
  return consolidados;
}

}  // namespace zeva::celular
