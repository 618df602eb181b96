// Registers the commands of the camera agent's files: `cftv_pc_hls` (HLS live view), `cftv_pc_gravar`
// (local recording), `cftv_pc_gravar_nuvem` and `cftv_pc_descartar_gravacao` (cloud recording),
// `cftv_pc_identidade` (installation identity), `cftv_pc_subir` and `cftv_pc_subir_gravacao` (uploads).
// Called from register_cftv_commands.
#pragma once

#include "cftv/contexto_de_camera.hpp"
#include "shell/commands.hpp"

namespace zeva::cftv {

// The application's context for a camera start: its EstadoCftv, ffmpeg, roaming folder, clock,
// events and governor.
ContextoDeCamera contexto_do_app(const shell::AppHandle& app);

void register_gravacao_commands(shell::CommandRegistry& reg);

}  // namespace zeva::cftv
