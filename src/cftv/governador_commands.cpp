/*
 * Exposes the governor to the page as two commands, which read their arguments and hand over to
 * the `_corpo` functions; a missing or mistyped argument returns through TRY before any state
 * changes.
 */
#include "cftv/governador_commands.hpp"

#include "cftv/governador.hpp"

namespace zeva::cftv {

void register_governador_commands(shell::CommandRegistry& reg) {
  reg.add("monitor_governador", [](shell::CommandCall& c) -> shell::CommandResult {
    auto estado = c.state<shell::EstadoMonitor>();
    auto ligado = TRY(c.args().boolean("ligado"));
    return monitor_governador_corpo(c.app(), *estado, ligado);
  });
  reg.add("monitor_prioridade", [](shell::CommandCall& c) -> shell::CommandResult {
    auto estado = c.state<shell::EstadoMonitor>();
    auto pid = TRY(c.args().u32("pid"));
    auto reduzir = TRY(c.args().boolean("reduzir"));
    TRY_VOID(monitor_prioridade_corpo(c.app(), *estado, pid, reduzir));
    return nullptr;
  });
}

}  // namespace zeva::cftv
