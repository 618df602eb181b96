#include "scraper/register_scraper_commands.hpp"

#include "scraper/fetch_residential_command.hpp"
#include "scraper/scraper_commands.hpp"

namespace zeva::scraper {

void register_scraper_commands(shell::CommandRegistry& reg) {
  registrar_janelas_de_scraper(reg, PoliticaDeScraper::producao());  // the six job-board window commands
  register_fetch_url_via_residential(reg);                           // fetch_url_via_residential
}

}  // namespace zeva::scraper
