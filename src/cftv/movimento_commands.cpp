/*
 * Binds the page's two motion commands to the listener: each fetches the shared EstadoMovimento,
 * then reads its argument through TRY, so an argument that cannot be read ends the command before
 * the listener is touched.
 */
#include "cftv/movimento_commands.hpp"

#include "cftv/cftv_movimento.hpp"

namespace zeva::cftv {

void register_movimento_commands(shell::CommandRegistry& reg) {
  reg.add("cftv_pc_ouvir_movimento", [](shell::CommandCall& c) -> shell::CommandResult {
    auto estado = c.state<shell::EstadoMovimento>();
    auto alvo = TRY(c.args().with<AlvoGravador>("alvo", ler_alvo_gravador));
    TRY_VOID(movimento_ouvir(c.app(), *estado, std::move(alvo)));
    return nullptr;
  });
  reg.add("cftv_pc_parar_movimento", [](shell::CommandCall& c) -> shell::CommandResult {
    auto estado = c.state<shell::EstadoMovimento>();
    auto id = TRY(c.args().i64("recorderId"));
    movimento_parar(*estado, id);
    return nullptr;
  });
}

}  // namespace zeva::cftv
