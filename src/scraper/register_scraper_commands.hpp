// The scraper folder's commands for the dispatcher: the job-board windows over the production policy,
// and the guarded fetch through the user's connection.
#pragma once

#include "shell/commands.hpp"

namespace zeva::scraper {

void register_scraper_commands(shell::CommandRegistry& reg);

}  // namespace zeva::scraper
