/*
 * Exposes the LAN diagnosis to the page: the handler decodes the arguments, runs the diagnosis and
 * answers in JSON, and the first step that fails ends the call.
 */
#include "cftv/diag_commands.hpp"

#include "cftv/cftv_diag.hpp"

namespace zeva::cftv {

void register_diag_commands(shell::CommandRegistry& reg) {
  reg.add("cftv_lan_diagnose", [](shell::CommandCall& c) -> shell::CommandResult {
    auto alvos = TRY(c.args().with<std::vector<DiagTarget>>(
        "targets", [](const Json& v) { return jsonread::list<DiagTarget>(v, ler_diag_target); }));
    auto timeout_ms = TRY(c.args().opt_u64("timeoutMs"));
    return to_json(TRY(cftv_lan_diagnose_futuro(c.app(), alvos, timeout_ms)));
  });
}

}  // namespace zeva::cftv
