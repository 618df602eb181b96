// The backup's file-work object: what the backup command hands the transfer loop. It keeps only
// what the page asked for (the WhatsApp apps' containers, the requested categories and the backup's
// own index files), reports progress on the page's channel at most once a second, counts the files
// the phone failed to send (remembering the first), and moves with a merging move. Every other
// file operation is the interface's default.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "tevrin/backup_callbacks.hpp"

namespace zeva::celular {

struct ResumoDeFalhas {
  uint64_t quantidade = 0;
  std::optional<std::string> primeira;  // "{device name}: {description, trimmed}"
};

class DelegadoDoBackup final : public tevrin::BackupCallbacks {
 public:
  // Sends one message (compact JSON) on the page's channel. A failed send, when the page closed the
  // channel, is the sender's to ignore; the backup goes on.
  using Canal = std::function<void(const std::string& mensagem)>;

  // `pastas_do_whatsapp` and `trechos_pedidos` are lower-case texts (see trechos_pedidos()). The
  // progress clock starts now.
  DelegadoDoBackup(std::vector<std::string> pastas_do_whatsapp, std::vector<std::string> trechos_pedidos, Canal canal,
                   std::shared_ptr<Clock> clock = Clock::real(), ThreadPool* blocking = nullptr);

  // delegado_aceitar_arquivo: names without '/' and names whose last segment holds a '.' pass
  // (Manifest.db, Status.plist...); a data file (named by its fileID) passes only when its phone
  // path, lower-cased, contains a WhatsApp folder or a requested fragment.
  bool accept_file(std::string_view phone_path, std::string_view name) override;
  // delegado_falha_de_arquivo: logged and counted; the first one's text is kept.
  void file_failed(std::string_view phone_path, std::string_view name, uint8_t code, std::string_view message) override;
  // delegado_progresso: at most one "progresso" message a second.
  void progress(const tevrin::BackupProgress& report) override;
  // delegado_mover: a merging move (mover_recursivo) that runs when the loop first waits on it, in
  // the loop's own task; a failure is InternalError "mover: {file-system error}".
  tevrin::BackupFuture<void> move_path(const std::filesystem::path& from, const std::filesystem::path& to) override;

  uint64_t arquivos_aceitos() const { return aceitos_.load(); }
  ResumoDeFalhas falhas() const;

 private:
  std::vector<std::string> pastas_do_whatsapp_;
  std::vector<std::string> trechos_pedidos_;
  Canal canal_;
  std::shared_ptr<Clock> clock_;
  std::atomic<uint64_t> aceitos_{0};
  mutable std::mutex falhas_mu_;
  ResumoDeFalhas falhas_;
  std::mutex progresso_mu_;
  SteadyTime ultimo_progresso_;
};

// The fragments of the requested categories, in category-table order: "contatos" when `contatos`,
// and every category whose id is in `extras` (unknown ids ignored).
std::vector<std::string> trechos_pedidos(bool contatos, const std::vector<std::string>& extras);

// The text the backup command appends to its outcome when files failed:
// " — {n} arquivo(s) que o iPhone não conseguiu ler; o 1º: {primeira or ?}"; empty when none failed.
std::string texto_de_falhas(const ResumoDeFalhas& falhas);

// Moves `origem` to `destino`, merging folders: a folder onto a folder moves entry by entry (files
// of the same name replaced) and then removes the emptied source; anything else replaces an
// existing destination file and is renamed into place. Links are moved as links, never followed.
// The error is the file system's text.
Result<void> mover_recursivo(const std::filesystem::path& origem, const std::filesystem::path& destino);

}  // namespace zeva::celular
