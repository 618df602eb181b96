// Registers the motion listener's commands: cftv_pc_ouvir_movimento and cftv_pc_parar_movimento.
#pragma once

#include "shell/commands.hpp"

namespace zeva::cftv {

void register_movimento_commands(shell::CommandRegistry& reg);

}  // namespace zeva::cftv
