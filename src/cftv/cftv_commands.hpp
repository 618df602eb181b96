// Registers the camera commands: `cftv_pc_preparar_gravador` and `video_copia_leve_preparar` (ffmpeg on
// demand), `cftv_pc_ao_vivo` (live stream), `cftv_pc_parar`, the recordings, identity and uploads
// (`register_gravacao_commands`) and the heavy-video commands (`register_video_pesado_commands`).
#pragma once

#include <memory>

#include "cftv/ffmpeg_sob_demanda.hpp"
#include "cftv/identidade.hpp"
#include "cftv/limpeza_de_gravacoes.hpp"
#include "cftv/subir_gravacao.hpp"
#include "shell/commands.hpp"

namespace zeva::cftv {

// What the camera commands use in place of the program's own, each part optional (tests manage one
// as a state of their application; the program manages none): ffmpeg, the housekeeping of local
// recordings, the installation identity and the network of the uploads.
struct AmbienteDoCftv {
  std::shared_ptr<FfmpegSobDemanda> ffmpeg;
  std::shared_ptr<LimpezaLocal> limpeza;
  std::shared_ptr<IdentidadeDaInstalacao> identidade;
  std::shared_ptr<RedeDeSubida> subida;
};

// The ffmpeg of the application: the test's, else the program's (its folder recorded from the
// application's local data folder).
FfmpegSobDemanda& ffmpeg_do_app(const shell::AppHandle& app);

void register_cameras_commands(shell::CommandRegistry& reg);

}  // namespace zeva::cftv
