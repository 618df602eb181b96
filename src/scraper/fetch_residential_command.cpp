#include "scraper/fetch_residential_command.hpp"

#include "scraper/fetch_residential.hpp"

namespace zeva::scraper {

void register_fetch_url_via_residential(shell::CommandRegistry& reg) {
  reg.add("fetch_url_via_residential", [](shell::CommandCall& c) -> shell::CommandResult {
    auto url = TRY(c.args().text("url"));
    auto timeout_ms = TRY(c.args().opt_u64("timeoutMs"));
    auto deps = fetch_residencial_do_programa(c.app().runtime());
    return TRY(fetch_url_via_residential(url, timeout_ms, deps)).to_json();
  });
}

}  // namespace zeva::scraper
