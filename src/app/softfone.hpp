// The softphone overlay: during a call the page keeps "main" above every other window, renewing the
// overlay with heartbeats of softfone_sobrepor; a watcher releases it once the heartbeats stop (the
// page was reloaded or crashed), so the window is never left pinned by a page that no longer exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace zeva::app {

inline constexpr uint64_t kTtlPadraoMs = 6000;
inline constexpr uint64_t kTtlMinimoMs = 1500;
inline constexpr uint64_t kTtlMaximoMs = 30000;
inline constexpr size_t kRotuloMaximo = 60;  // characters (Unicode scalar values)
inline constexpr std::chrono::milliseconds kPeriodoDoVigia{500};

// The overlay's state: one per process (a managed state of the program), behind one lock that is
// never held during a window operation, the tooltip refresh or a sleep.
struct EstadoDoSoftfone {
  std::mutex mu;
  bool ativo = false;
  std::optional<std::string> rotulo;
  std::optional<SteadyTime> prazo;
  uint64_t geracao = 0;
  std::stop_source parar;  // ends the watchers when the program ends
  ~EstadoDoSoftfone() { parar.request_stop(); }
};

// Control characters (U+0000-U+001F, U+007F-U+009F) dropped, the first 60 characters kept, then
// trimmed; an empty result is no label.
std::optional<std::string> normalizar_rotulo(const std::string& rotulo);
// Absent: 6000; else clamped to 1500..30000.
uint64_t ttl_efetivo(std::optional<uint64_t> ttl_ms);

Result<void> softfone_sobrepor_corpo(const shell::AppHandle& app, bool ativo, std::optional<bool> trazer_para_frente,
                                     std::optional<std::string> rotulo, std::optional<uint64_t> ttl_ms);
// The call label while the overlay is on with one (read under the overlay's lock).
std::optional<std::string> rotulo_da_chamada_ativa(const shell::AppHandle& app);

void register_softfone_commands(shell::CommandRegistry& reg);

}  // namespace zeva::app
