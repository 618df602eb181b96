// Registers the app's command that speaks HTTP on the page's behalf: `poll_desktop_auth` (the scraper
// folder registers `fetch_url_via_residential` with its windows).
#pragma once

#include "shell/commands.hpp"

namespace zeva::app {

void register_net_commands(shell::CommandRegistry& reg);

}  // namespace zeva::app
