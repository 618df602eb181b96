// Registers the camera commands built so far: `cftv_pc_preparar_gravador` and
// `video_copia_leve_preparar` (ffmpeg on demand), `cftv_pc_ao_vivo` (live stream) and `cftv_pc_parar`.
#pragma once

#include <memory>

#include "cftv/ffmpeg_sob_demanda.hpp"
#include "shell/commands.hpp"

namespace zeva::cftv {

// What the camera commands use in place of the program's own (tests manage one as a state of their
// application; the program manages none).
struct AmbienteDoCftv {
  std::shared_ptr<FfmpegSobDemanda> ffmpeg;
};

// The ffmpeg of the application: the test's, else the program's (its folder recorded from the
// application's local data folder).
FfmpegSobDemanda& ffmpeg_do_app(const shell::AppHandle& app);

void register_cftv_commands(shell::CommandRegistry& reg);

}  // namespace zeva::cftv
