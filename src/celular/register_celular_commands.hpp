// The page's nineteen phone commands ("celular_..."): argument reading in the page's order, the
// work on the blocking pool (device conversations, files and databases all block), and the answer.
#pragma once

#include "shell/commands.hpp"

namespace zeva::celular {

void register_celular_commands(shell::CommandRegistry& reg);

}  // namespace zeva::celular
