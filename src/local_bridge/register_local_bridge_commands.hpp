// Registers `zeva_local_saude`, `zeva_local_pane` and `zeva_local_enviar` with the dispatcher.
#pragma once

#include "shell/commands.hpp"

namespace zeva::local_bridge {

void register_local_bridge_commands(shell::CommandRegistry& reg);

}  // namespace zeva::local_bridge
