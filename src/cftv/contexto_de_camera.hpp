// What a start of camera work (HLS view, local or cloud recording) needs from the application, in
// one value, so that the starts and their watchers run the same in the program and in tests: the
// running children, ffmpeg, the roaming application-data folder, the clock, the events, the governor.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "cftv/filho_de_camera.hpp"
#include "cftv/processos_das_cameras.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "shell/states.hpp"

namespace zeva::cftv {

// Sends an event to every page; a failure is the emitter's own business (watchers ignore it).
using Emissor = std::function<void(std::string_view evento, const Json& payload)>;

struct ContextoDeCamera {
  shell::EstadoCftv* estado = nullptr;
  FonteDoFfmpeg ffmpeg;
  std::filesystem::path dados;  // the roaming application-data folder
  std::shared_ptr<Clock> relogio;
  Emissor emitir;
  // Makes sure the governor's own monitor subscription exists (called without the camera lock).
  std::function<void()> garantir_governador;
  // The recordings' read timeout (tests of a silent camera shorten it).
  std::chrono::seconds prazo_da_camera = kPrazoDaCamera;
};

// Runs `corpo` on a thread of its own that belongs to the entry: counted in `processo->threads` while
// it runs, handed the entry's stop token. Without a thread the entry simply has no watcher.
void iniciar_thread_do_processo(const std::shared_ptr<ProcessoDaCamera>& processo, std::string nome,
                                std::function<void(std::stop_token)> corpo);

// Creates a folder and its parents; the error is the system's text alone.
Result<void> criar_pasta(const std::filesystem::path& pasta);

}  // namespace zeva::cftv
