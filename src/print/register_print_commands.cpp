/*
 * Binds each command name to a handler that reads its payload, gathers the print services and
 * turns the outcome into the page's answer. TRY ends a handler at the first error, so a malformed
 * payload is refused before anything reaches the spooler.
 */
#include "print/register_print_commands.hpp"

#include "print/print_document.hpp"
#include "print/print_webview.hpp"
#include "print/printer_list.hpp"

namespace zeva::print {
namespace {

// Built anew for each call from the running program's runtime and temporary folder.
PrintServices services(const shell::CommandCall& c) {
  return print_services_do_programa(c.app().runtime(), c.app().paths().temp);
}

}  // namespace

void register_print_commands(shell::CommandRegistry& reg) {
  reg.add("list_printers", [](shell::CommandCall& c) -> shell::CommandResult {
    auto s = services(c);
    return json_value(printer_infos(TRY(enumerar_impressoras(*s.runtime, *s.spooler))));
  });
  // The default flag has another key here: isDefault, where list_printers answers is_default.
  reg.add("list_printers_detailed", [](shell::CommandCall& c) -> shell::CommandResult {
    auto s = services(c);
    return json_value(printer_infos_detailed(TRY(enumerar_impressoras(*s.runtime, *s.spooler))));
  });
  reg.add("print_document", [](shell::CommandCall& c) -> shell::CommandResult {
    auto payload = TRY(c.args().with<PrintPayload>("payload", read_print_payload));
    return TRY(print_document(payload, services(c)));
  });
  reg.add("print_html_to_printer", [](shell::CommandCall& c) -> shell::CommandResult {
    auto payload = TRY(c.args().with<PrintHtmlPayload>("payload", read_print_html_payload));
    auto s = services(c);
    auto app = c.app();
    auto r = s.runtime->run_blocking([&] { return imprimir_html_em_webview(app, s, payload); });
    if (!r) return fail("tarefa de impressão: " + r.error());
    return TRY(std::move(*r));
  });
  reg.add("print_pdf_to_printer", [](shell::CommandCall& c) -> shell::CommandResult {
    auto payload = TRY(c.args().with<PrintPdfPayload>("payload", read_print_pdf_payload));
    auto s = services(c);
    // The captures by reference hold because the handler waits here for the result, with `s` and
    // `payload` still in scope.
    auto r = s.runtime->run_blocking([&] { return imprimir_pdf_em_webview(s, payload); });
    // The outer result tells whether the task ran at all; the print's own error is inside it and
    // goes to the page without this prefix.
    if (!r) return fail("tarefa de impressão: " + r.error());
    return TRY(std::move(*r));
  });
}

}  // namespace zeva::print
