#include "app/net_commands.hpp"

#include "app/poll_desktop_auth.hpp"

namespace zeva::app {

void register_net_commands(shell::CommandRegistry& reg) {
  reg.add("poll_desktop_auth", [](shell::CommandCall& c) -> shell::CommandResult {
    auto request_id = TRY(c.args().text("requestId"));
    static net::ClientCell cliente_do_poll_auth;
    // The configured frontend is read again on every call.
    // The request waits on the network: it runs on the blocking pool.
    auto answer = c.app().runtime().run_blocking([&] {
      return poll_desktop_auth(request_id, c.app().config().frontend_dist, cliente_do_poll_auth,
                               builder_do_poll_auth());
    });
    if (!answer) return fail(std::move(answer).error());
    return TRY(std::move(answer).value());
  });
}

}  // namespace zeva::app
