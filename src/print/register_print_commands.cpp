#include "print/register_print_commands.hpp"

#include "print/print_document.hpp"
#include "print/printer_list.hpp"

namespace zeva::print {
namespace {

PrintServices services(const shell::CommandCall& c) {
  return print_services_do_programa(c.app().runtime(), c.app().paths().temp);
}

}  // namespace

void register_print_commands(shell::CommandRegistry& reg) {
  reg.add("list_printers", [](shell::CommandCall& c) -> shell::CommandResult {
    auto s = services(c);
    return json_value(printer_infos(TRY(enumerar_impressoras(*s.runtime, *s.spooler))));
  });
  reg.add("list_printers_detailed", [](shell::CommandCall& c) -> shell::CommandResult {
    auto s = services(c);
    return json_value(printer_infos_detailed(TRY(enumerar_impressoras(*s.runtime, *s.spooler))));
  });
  reg.add("print_document", [](shell::CommandCall& c) -> shell::CommandResult {
    auto payload = TRY(c.args().with<PrintPayload>("payload", read_print_payload));
    return TRY(print_document(payload, services(c)));
  });
}

}  // namespace zeva::print
