/*
 * Exposes the local bridge's calls as commands. Each handler reads its arguments first, so a bad
 * one returns before any request is made, then builds the deps and hands the call to the blocking
 * pool.
 */
#include "local_bridge/register_local_bridge_commands.hpp"

#include "local_bridge/api_local.hpp"

namespace zeva::local_bridge {
namespace {

// The requests wait on the network: they run on the blocking pool.
template <class F>
auto no_pool_bloqueante(const shell::CommandCall& c, F&& f) {
  // The callables passed in capture the handler's locals by reference, so they must not run after
  // the handler has returned.
  return c.app().runtime().run_blocking(std::forward<F>(f));
}

}  // namespace

void register_local_bridge_commands(shell::CommandRegistry& reg) {
  reg.add("zeva_local_saude", [](shell::CommandCall& c) -> shell::CommandResult {
    auto deps = api_local_do_programa(c.app().clock());
    // TRY covers only the pool here: an unreachable service is still a successful command, with
    // disponivel false.
    return to_json(TRY(no_pool_bloqueante(c, [&] { return zeva_local_saude(deps); })));
  });
  reg.add("zeva_local_pane", [](shell::CommandCall& c) -> shell::CommandResult {
    auto front = TRY(c.args().text("front"));
    auto deps = api_local_do_programa(c.app().clock());
    auto pane = TRY(no_pool_bloqueante(c, [&] { return zeva_local_pane(front, deps); }));
    // The second TRY unwraps the request's own result; the one above unwrapped the pool's.
    return TRY(std::move(pane));
  });
  reg.add("zeva_local_enviar", [](shell::CommandCall& c) -> shell::CommandResult {
    EnvioLocal envio;
    envio.org_id = TRY(c.args().i64("orgId"));
    envio.chat_id = TRY(c.args().i64("chatId"));
    envio.user_id = TRY(c.args().text("userId"));
    envio.front = TRY(c.args().text("front"));
    envio.texto = TRY(c.args().text("texto"));
    envio.anexos = TRY(c.args().opt_with<std::vector<AnexoLocal>>("anexos", ler_anexos_locais));
    auto deps = api_local_do_programa(c.app().clock());
    auto resposta = TRY(no_pool_bloqueante(c, [&] { return zeva_local_enviar(envio, deps); }));
    return TRY(std::move(resposta));
  });
}

}  // namespace zeva::local_bridge
