// Registers the governor's commands: monitor_governador and monitor_prioridade.
#pragma once

#include "shell/commands.hpp"

namespace zeva::cftv {

void register_governador_commands(shell::CommandRegistry& reg);

}  // namespace zeva::cftv
