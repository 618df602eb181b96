// The camera agent's running ffmpeg children, in the managed state EstadoCftv: one entry per camera and
// kind of work under the key "{cameraId}:{tipo}", so that a second start of the same work replaces the
// first, the page can stop it (cftv_pc_parar), and the monitor and the governor find the camera
// processes (`processos_das_cameras`, `com_filho_de_camera`).
//
// An entry outlives its process: a child that has ended stays in its entry until the entry is replaced
// or stopped, or until its supervisor stores a new child.
//
// Locks: the state's map lock (EstadoCftv::mu), then an entry's child lock (`ProcessoDaCamera::mu`).
// Code that holds only a child lock never takes the map lock. The monitor's subscription lock comes
// before the map lock; a caller that holds the map lock never takes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"
#include "shell/states.hpp"

namespace zeva::cftv {

// The kinds of camera work, and how each is treated.
struct TipoDeFilho {
  std::string_view nome;
  bool supervisionado;  // restarted by a supervisor when its ffmpeg ends
  bool papel_de_camera; // the governor manages its priority; its start makes sure the governor runs
  // How long a stopped child gets after SIGTERM before SIGKILL: the recordings get time for ffmpeg to
  // write the end of the file they are on; the live views are killed at once.
  std::chrono::milliseconds graca;
};

inline constexpr std::chrono::milliseconds kGracaDeGravacao{5'000};
inline constexpr TipoDeFilho kTiposDeFilho[] = {
    {"hls", false, true, std::chrono::milliseconds{0}},
    {"gravar", true, true, kGracaDeGravacao},
    {"nuvem", true, true, kGracaDeGravacao},
    {"vivo", false, false, std::chrono::milliseconds{0}},
};
// The kind of that exact name (case matters), or none.
const TipoDeFilho* tipo_de_filho(std::string_view nome);

// One entry. Shared by the map and by the entry's threads (supervisor, watcher, reader).
struct ProcessoDaCamera {
  explicit ProcessoDaCamera(std::chrono::milliseconds graca) : graca(graca) {}
  // Ends a child still held (the entry can no longer be reached to stop it).
  ~ProcessoDaCamera();

  // Set once, when the entry is stopped. Threads read it without a lock; a sleeping thread is woken.
  std::stop_source parar;
  // The child, or nothing once the entry is stopped. Replaced by the supervisor on every restart.
  std::mutex mu;
  std::optional<platform::Child> filho;
  // A recording between two working children (guarded by `mu`): its child ended, or its supervisor
  // found its output standing still, and no later child has been seen writing yet. Set and cleared
  // by the supervisor only. Such an entry is not among the running camera children: it reads as
  // restarting, as it does while the supervisor waits to start the next child.
  bool reiniciando = false;
  const std::chrono::milliseconds graca;
  // Threads of this entry still running (tests wait for them to end).
  std::atomic<int> threads{0};

  bool parado() const { return parar.stop_requested(); }
};

// "{cameraId}:{tipo}".
std::string chave_de_camera(int64_t camera_id, std::string_view tipo);

// Reads an entry key back: the text before the first ':' as a signed 64-bit decimal with an optional
// leading '+' or '-', and the text after it as the kind. None for a key without ':' or whose id does
// not read.
std::optional<std::pair<int64_t, std::string>> ler_chave_de_camera(std::string_view chave);

// A new entry holding a child that was just started: not stopped, with the kind's grace.
std::shared_ptr<ProcessoDaCamera> novo_processo(platform::Child filho, const TipoDeFilho& tipo);

// Stores the entry under the key; an entry it replaces is stopped before the map is unlocked.
void guardar_processo(shell::EstadoCftv& estado, const std::string& chave, std::shared_ptr<ProcessoDaCamera> processo);

// Stops an entry: sets `parar` (waking its threads), takes the child out of its slot and ends it (SIGTERM
// and, after the kind's grace, SIGKILL; or SIGKILL at once), without waiting for it.
void encerrar_processo(ProcessoDaCamera& processo);

// cftv_pc_parar: removes and stops the entry of the camera and kind ("tipo inválido" for a kind that
// is not one of the four). Nothing under the key is no error.
Result<void> cftv_parar(shell::EstadoCftv& estado, int64_t camera_id, std::string_view tipo);

// Stops and removes every entry without waiting for the children (tests).
void encerrar_todos_os_processos(shell::EstadoCftv& estado);

// How long the end of the program waits, for all the recordings together, for their ffmpeg to finish
// the files they write (a kill costs a segment the fragment that ffmpeg had not completed).
inline constexpr std::chrono::milliseconds kEsperaNoFimDoPrograma{5'000};

// The end of the program's camera work, on every way the program ends on purpose, in two steps.
// pedir_fim_das_cameras, as soon as the end is asked and before anything else of it: removes and stops
// every entry as cftv_pc_parar does (a recording asked to end with SIGTERM, a live view killed),
// without waiting. esperar_fim_das_cameras, last: waits for the recordings asked to end, and for those
// stopped just before, until `ate` (kEsperaNoFimDoPrograma after the ask), and kills what still runs
// then. Returns at once when nothing was recording.
void pedir_fim_das_cameras(shell::EstadoCftv& estado);
void esperar_fim_das_cameras(std::chrono::steady_clock::time_point ate);

// The camera children as the monitor and the governor see them.
struct ProcessoDeCamera {
  int64_t camera_id = 0;
  uint32_t pid = 0;
  std::string tipo;  // "hls", "gravar", "nuvem" or "vivo"
};

// The running camera children, in the map's order: every entry whose key reads and whose slot holds a
// child that has not been waited for (a child already waited for may have left its pid to another
// process), except a recording that is restarting (`reiniciando`). Takes the map lock and each
// child's lock.
std::vector<ProcessoDeCamera> processos_das_cameras(shell::EstadoCftv& estado);

// Runs `fazer` on the camera child with this pid, under the map lock and the child's lock, so that the
// pid cannot name another process meanwhile (the child has not been waited for). False when no entry
// holds such a child; otherwise what `fazer` answers. For the governor's priority changes.
bool com_filho_de_camera(shell::EstadoCftv& estado, uint32_t pid, const std::function<bool(platform::Child&)>& fazer);

}  // namespace zeva::cftv
