// Registers the LAN diagnosis's command: cftv_lan_diagnose.
#pragma once

#include "shell/commands.hpp"

namespace zeva::cftv {

void register_diag_commands(shell::CommandRegistry& reg);

}  // namespace zeva::cftv
