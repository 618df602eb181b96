// The governor: while the load level is "saturada" it lowers the priority class of the camera
// children that record or serve views (kinds "hls", "gravar", "nuvem"; never the live stream "vivo"),
// and puts the normal class back once the level has left "saturada" or the governor is switched off.
// It runs inside the monitor's sampler thread every 10 s, through an internal subscription (id 0)
// that exists only while the governor is on and such a camera child runs. The page switches it on and
// off (stored in "monitor.json", on unless switched off) and can lower or restore one camera child
// by hand; the governor never undoes what the page did.
//
// EstadoMonitor::reduzidos lists the lowered children: pid -> true when the page lowered it, false
// when the governor did. Lock order: `reduzidos_mu`, then the camera agent's state lock (taken inside
// the camera listing and mudar_prioridade).
//
// Restoring is best effort: on Linux an ordinary user may lower a child but not raise it back (see
// platform/priority.hpp). A failed restore by the governor still forgets the child, as a failed
// lowering records nothing and is tried again at the next step.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "cftv/monitor_registros.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/states.hpp"

namespace zeva::cftv {

inline constexpr std::string_view kArquivoDoMonitor = "monitor.json";
inline constexpr std::string_view kChaveGovernadorLigado = "governadorLigado";
inline constexpr std::chrono::seconds kIntervaloDoGovernador{10};
inline constexpr std::string_view kErroNaoECamera = "processo não é uma câmera deste app";
inline constexpr std::string_view kErroPrioridade = "não foi possível mudar a prioridade";

// True exactly for "hls", "nuvem" and "gravar".
bool eh_papel_de_camera(std::string_view tipo);

// At setup: the governor is on unless "monitor.json" holds governadorLigado as the boolean false (a
// missing or unreadable file, a missing key or another type leave it on). Logs nothing.
void carregar_monitor_json(const shell::AppHandle& app);

// monitor_governador: sets the switch, stores it in "monitor.json" (failures ignored) and, switched
// on, makes sure the internal subscription exists; switched off, restores the governor's reductions
// at once. Answers `ligado`.
bool monitor_governador_corpo(const shell::AppHandle& app, shell::EstadoMonitor& estado, bool ligado);

// monitor_prioridade: lowers or restores one camera child (any kind) by hand and records it as the
// page's (restoring forgets it, whoever lowered it).
Result<void> monitor_prioridade_corpo(const shell::AppHandle& app, shell::EstadoMonitor& estado, uint32_t pid, bool reduzir);

// Called by the camera agent right after it started an HLS view, a local or a cloud recording (not
// the live stream, not the supervisors' restarts), and by monitor_governador: with the governor on,
// adds the internal subscription unless it exists. The caller must not hold the camera agent's lock.
void monitor_garantir_governador(const shell::AppHandle& app);

// One governor step with the current level (the sampler's, or "normal" when switched off).
void aplicar_governador(const shell::AppHandle& app, NivelDeCarga nivel);

// Changes the priority class of the camera child with this pid (any kind): below normal when
// `reduzir`, else normal. False when no camera child has the pid or the system refuses.
bool mudar_prioridade(const shell::AppHandle& app, uint32_t pid, bool reduzir);

}  // namespace zeva::cftv
