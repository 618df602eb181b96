// Registers the printing commands with the dispatcher: list_printers, list_printers_detailed,
// print_document, print_html_to_printer and print_pdf_to_printer.
#pragma once

#include "shell/commands.hpp"

namespace zeva::print {

void register_print_commands(shell::CommandRegistry& reg);

}  // namespace zeva::print
