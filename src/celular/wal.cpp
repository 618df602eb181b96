#include "celular/wal.hpp"

#include <algorithm>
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

Result<void> copiar(const fs::path& de, const fs::path& para) {
  std::error_code ec;
  fs::copy_file(de, para, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

// What the checkpoint of the working copy took in: SQLite's count of the log's committed frames and
// how many of them it moved into the database. It reads a log only up to its first bad frame, so a
// count below the log's own is a damaged log that SQLite would have skipped in silence.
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
Result<void> consolidar_par(const fs::path& banco, const fs::path& wal, const fs::path& copia) {
  const fs::path copia_do_wal(copia.string() + "-wal");
  TRY_VOID(copiar(banco, copia));
  TRY_VOID(copiar(wal, copia_do_wal));
  const QuadrosDoWal quadros = TRY(ler_quadros_do_wal(copia_do_wal));
  {
    db::Database c = TRY(db::Database::open_read_write(copia));
    TRY_VOID(conferir_checkpoint(c, quadros));
    TRY_VOID(c.query_row("PRAGMA wal_checkpoint(TRUNCATE)"));
    const std::string resultado = TRY(c.query_text("PRAGMA quick_check"));
    if (resultado != "ok") return fail("quick_check: " + resultado);
    TRY_VOID(c.close());
  }
  if (std::rename(copia.c_str(), banco.c_str()) != 0) return fail(last_os_error());
  return {};
}

}  // namespace

uint64_t consolidar_wal(const fs::path& pasta) {
  uint64_t consolidados = 0;
  for (const Par& par : pares_do_manifesto(pasta)) {
    auto banco = arquivo_do_backup(pasta, par.banco);
    auto wal = arquivo_do_backup(pasta, par.wal);
    if (!banco || !wal || !arquivo_com_conteudo(*banco) || !arquivo_com_conteudo(*wal)) continue;
    fs::path copia = banco->parent_path() / (par.banco + ".consolidado");
    Result<void> r = consolidar_par(*banco, *wal, copia);
    std::error_code ignorado;
    fs::remove(copia, ignorado);
    fs::remove(fs::path(copia.string() + "-wal"), ignorado);
    fs::remove(fs::path(copia.string() + "-shm"), ignorado);
    if (r) {
      ++consolidados;
    } else {
      logf(Level::Warn, LOG_CELULAR, "[celular] o -wal de {} ficou fora (o banco segue como veio): {}", par.banco,
           r.error());
    }
  }
  return consolidados;
}

}  // namespace zeva::celular
