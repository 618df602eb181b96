#include "cftv/register_cftv_commands.hpp"

#include "cftv/cftv_commands.hpp"
#include "cftv/diag_commands.hpp"
#include "cftv/governador_commands.hpp"
#include "cftv/monitor.hpp"
#include "cftv/movimento_commands.hpp"

namespace zeva::cftv {

void register_cftv_commands(shell::CommandRegistry& reg) {
  register_monitor_commands(reg);      // monitor_assinar, monitor_cancelar
  register_movimento_commands(reg);    // cftv_pc_ouvir_movimento, cftv_pc_parar_movimento
  register_diag_commands(reg);         // cftv_lan_diagnose
  register_governador_commands(reg);   // monitor_governador, monitor_prioridade
  register_cameras_commands(reg);      // cftv_pc_* (ffmpeg, live stream, stop, recordings, identity, uploads), video_*, arquivo_enviar_partes
}

}  // namespace zeva::cftv
