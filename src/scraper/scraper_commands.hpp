// The job-board windows' commands: open, navigate, close, evaluate, inject the preload, list.
//
// Each window ("scraper_" + board key) gets, from the moment it is built: the capture script, its
// popup decision, its own navigation check (a page cannot lead the window off the job sites, not
// even through a redirect), and, except the exempt board, the page event of each finished page.
// Pages of these windows may only emit events (the access table); popups and frames never reach the
// program's commands (the runtime gives them no invoke key).
#pragma once

#include "scraper/politica_de_scraper.hpp"
#include "shell/commands.hpp"

namespace zeva::scraper {

// Adds the six commands' bodies over a policy: the production one in the program
// (register_scraper_commands), loopback boards in tests.
void registrar_janelas_de_scraper(shell::CommandRegistry& reg, PoliticaDeScraper politica);

// Builds the job-board window of `board` at `url`, or brings an existing one back (open_scraper_window).
Result<Json> abrir_janela_de_scraper(const shell::AppHandle& app, const std::shared_ptr<const PoliticaDeScraper>& p,
                                     const std::string& board, const std::string& url, bool fora_da_tela);

// The job-board windows' board keys, in the window shell's order (list_scraper_windows).
std::vector<std::string> listar_janelas_de_scraper(const shell::AppHandle& app);

}  // namespace zeva::scraper
