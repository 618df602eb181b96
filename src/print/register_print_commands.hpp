// Registers the printing commands with the dispatcher: list_printers, list_printers_detailed and
// print_document.
#pragma once

#include "shell/commands.hpp"

namespace zeva::print {

void register_print_commands(shell::CommandRegistry& reg);

}  // namespace zeva::print
