/*
 * Serves the transfer loop's callbacks during a backup: it picks the files to keep, throttles
 * progress and collects failures. accept_file raises an atomic count that progress later reports,
 * while file_failed fills a summary that falhas() copies out and texto_de_falhas words for the
 * outcome. Failures and progress have a mutex each, so recording one never waits on the other.
 * Folder merging lives in mover_recursivo, which move_path wraps in a future.
 */
#include "celular/delegado.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "celular/categorias.hpp"
#include "celular/log_celular.hpp"
#include "celular/registros.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace zeva::celular {

namespace fs = std::filesystem;

// A null clock falls back to the real one. clock_ is declared before ultimo_progresso_, so it is
// ready when the start time is read; that time counts as the last report, so no message leaves in
// the first second.
DelegadoDoBackup::DelegadoDoBackup(std::vector<std::string> pastas_do_whatsapp, std::vector<std::string> trechos_pedidos,
                                   Canal canal, std::shared_ptr<Clock> clock, ThreadPool* blocking)
    : tevrin::BackupCallbacks(blocking),
      pastas_do_whatsapp_(std::move(pastas_do_whatsapp)),
      trechos_pedidos_(std::move(trechos_pedidos)),
      canal_(std::move(canal)),
      clock_(clock ? std::move(clock) : Clock::real()),
      ultimo_progresso_(clock_->now_steady()) {}

bool DelegadoDoBackup::accept_file(std::string_view phone_path, std::string_view name) {
  const size_t barra = name.rfind('/');
  // "x/Manifest.db" passes by its dot, while "x/3d/3d0d" has none and goes on to the phone path
  // test. Dots before the last slash do not count.
  bool aceitar = barra == std::string_view::npos || name.substr(barra + 1).find('.') != std::string_view::npos;
  if (!aceitar) {
    const std::string caminho = ascii_lower(phone_path);
    auto contem = [&](const std::string& t) { return caminho.find(t) != std::string::npos; };
    aceitar = std::any_of(pastas_do_whatsapp_.begin(), pastas_do_whatsapp_.end(), contem) ||
              std::any_of(trechos_pedidos_.begin(), trechos_pedidos_.end(), contem);
  }
  // Counted on acceptance, not on arrival: a file that fails later stays in the total.
  if (aceitar) aceitos_.fetch_add(1);
  return aceitar;
}

void DelegadoDoBackup::file_failed(std::string_view phone_path, std::string_view name, uint8_t code,
                                   std::string_view message) {
  (void)name;
  logf(Level::Warn, LOG_CELULAR, "[celular] o iPhone não enviou {}: {} {}", phone_path, code, message);
  std::lock_guard lock(falhas_mu_);
  ++falhas_.quantidade;
  if (!falhas_.primeira) falhas_.primeira = fmt::format("{}: {}", phone_path, trim_ws(message));
}

void DelegadoDoBackup::progress(const tevrin::BackupProgress& report) {
  std::lock_guard lock(progresso_mu_);
  // The clock is read under the lock, so two calls cannot both find the same second elapsed and
  // send twice.
  const SteadyTime agora = clock_->now_steady();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(agora - ultimo_progresso_).count();
  if (ms < 1000) return;
  ultimo_progresso_ = agora;
  // A negative or NaN percent (no estimate yet) goes out as 0.
  ProgressoDeArquivos p;
  p.porcento = report.percent > 0 ? report.percent : 0.0;
  p.arquivos = aceitos_.load();
  auto texto = serializar_progresso_do_backup(ProgressoDoBackup(p));
  if (texto && canal_) canal_(*texto);
}

tevrin::BackupFuture<void> DelegadoDoBackup::move_path(const fs::path& from, const fs::path& to) {
  // The paths are captured by value because the work runs later, when the caller's references may
  // be gone. A future that is never waited on moves nothing.
  return std::async(std::launch::deferred, [from, to]() -> tevrin::BackupResult<void> {
    return mover_recursivo(from, to).transform_error(
        [](std::string e) { return tevrin::DeviceError::internal(fmt::format("mover: {}", e)); });
  });
}

ResumoDeFalhas DelegadoDoBackup::falhas() const {
  std::lock_guard lock(falhas_mu_);
  return falhas_;
}

std::vector<std::string> trechos_pedidos(bool contatos, const std::vector<std::string>& extras) {
  std::vector<std::string> trechos;
  for (const CategoriaDoBackup& c : categorias_do_backup()) {
    // Both ways of asking meet in one test per table row, so "contatos" requested by the flag and
    // by `extras` is added once.
    const bool pedida = (contatos && c.id == "contatos") || std::find(extras.begin(), extras.end(), c.id) != extras.end();
    if (pedida) trechos.emplace_back(c.fragmento);
  }
  return trechos;
}

std::string texto_de_falhas(const ResumoDeFalhas& falhas) {
  if (falhas.quantidade == 0) return {};
  return fmt::format(" — {} arquivo(s) que o iPhone não conseguiu ler; o 1º: {}", falhas.quantidade,
                     falhas.primeira.value_or("?"));
}

// Moving a/{x,y} onto b/{y,z} leaves b with x and y from a and its own z, and a is gone. There is
// no rollback: after a failure, entries already moved stay at the destination.
Result<void> mover_recursivo(const fs::path& origem, const fs::path& destino) {
  std::error_code ec;
  const fs::file_status st_origem = fs::symlink_status(origem, ec);
  if (ec || !fs::exists(st_origem)) return fail(os_error_text(ec ? ec.value() : ENOENT));
  const fs::file_status st_destino = fs::symlink_status(destino, ec);
  // Both statuses describe the link itself, so a link to a folder is not merged through but
  // renamed whole below. An error in `ec` here, such as a destination that does not exist, just
  // rules out merging.
  if (fs::is_directory(st_origem) && !ec && fs::is_directory(st_destino)) {
    // The listing is taken whole first: moving entries out of a folder while reading it may skip
    // or repeat names.
    std::vector<fs::path> nomes;
    fs::directory_iterator it(origem, ec);
    if (ec) return fail(os_error_text(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(os_error_text(ec.value()));
      nomes.push_back(it->path().filename());
    }
    if (ec) return fail(os_error_text(ec.value()));
    for (const fs::path& nome : nomes) TRY_VOID(mover_recursivo(origem / nome, destino / nome));
    // Removes only an empty folder: an entry that appeared after the listing makes this fail
    // instead of being lost.
    fs::remove(origem, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
  }
  ec.clear();
  if (fs::is_regular_file(fs::status(destino, ec))) {
    fs::remove(destino, ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  ec.clear();
  if (destino.has_parent_path()) {
    fs::create_directories(destino.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  // A rename does not cross file systems and there is no copy to fall back on, so both paths must
  // be on the same one.
  fs::rename(origem, destino, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

}  // namespace zeva::celular
