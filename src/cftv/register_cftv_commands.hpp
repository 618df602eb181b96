// Every command of the cameras, video and governor: the monitor's, the motion listener's, the LAN
// diagnosis, the governor's, and the camera agent's with the recordings and heavy video.
#pragma once

#include "shell/commands.hpp"

namespace zeva::cftv {

void register_cftv_commands(shell::CommandRegistry& reg);

}  // namespace zeva::cftv
