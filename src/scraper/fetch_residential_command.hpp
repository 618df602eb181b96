// Registers `fetch_url_via_residential` with the dispatcher, wired to the production guard.
#pragma once

#include "shell/commands.hpp"

namespace zeva::scraper {

void register_fetch_url_via_residential(shell::CommandRegistry& reg);

}  // namespace zeva::scraper
