// Registers the commands that speak HTTP on the page's behalf: `poll_desktop_auth` and
// `fetch_url_via_residential`.
#pragma once

#include "shell/commands.hpp"

namespace zeva::app {

void register_net_commands(shell::CommandRegistry& reg);

}  // namespace zeva::app
