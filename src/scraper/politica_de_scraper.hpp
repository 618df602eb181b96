// The rules of the job-board windows: which addresses a window may open, which pages the program may
// script, where a popup goes, what a finished page reports, and the texts of each refusal. Pure
// functions over a policy, so that the rules read (and are tested) as tables.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/rede_segura.hpp"
#include "net/url.hpp"

namespace zeva::scraper {

inline constexpr std::string_view kAlvoDoScraper = "zeva_crm_lib::scraper_commands";
// The one board key exempt from https and the allowlist; the URL guard judges its addresses instead.
inline constexpr std::string_view kBoardIsento = "qx_mcp";
inline constexpr std::string_view kPrefixoDoRotulo = "scraper_";
inline constexpr std::string_view kEventoDePagina = "zeva:scraper:pagina";
// A job-board window parked off screen sits here (logical pixels).
inline constexpr double kPosicaoEstacionada = -32000;
inline constexpr std::string_view kUserAgentDoScraper =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";

// The sign-in providers whose popups a visible job-board window may open as windows of their own.
std::span<const std::string_view> hosts_de_login();

// What the rules depend on. The program's is producao(); tests point the allowlist and the guard at
// their loopback stand-ins.
struct PoliticaDeScraper {
  std::function<bool(std::string_view host)> allowlist;
  std::string esquema = "https";           // the only scheme of an ordinary board's pages
  std::shared_ptr<net::UrlGuard> guarda;   // the exempt board's addresses
  static PoliticaDeScraper producao();
};

bool board_key_valida(std::string_view board);
std::string rotulo_de(std::string_view board);

// The address a window may be opened or navigated to, or the refusal text for the page. For the exempt
// board the guard runs on the blocking pool.
Result<net::Url> validar_url_de_scraper(Runtime& rt, const PoliticaDeScraper& p, std::string_view board,
                                        std::string_view url);

// Whether the program may script the page the window shows now (its committed address).
Result<void> conferir_endereco_da_janela(const PoliticaDeScraper& p, std::string_view board, std::string_view endereco);

enum class DestinoDoPopup { JanelaDeLogin = 0, MesmaJanela = 1, Recusar = 2 };
DestinoDoPopup destino_do_popup(const PoliticaDeScraper& p, std::string_view board, std::string_view url);

// A navigation that starts inside the window (a link, a redirect, a script setting the location) goes
// where a popup of the window could go: the job sites, the sign-in providers; for the exempt board any
// http(s) page. A blank page is always allowed.
bool navegacao_permitida(const PoliticaDeScraper& p, std::string_view board, std::string_view url);

// `pagina` of the page event: host immediately followed by path (no scheme, port, query or fragment).
std::string pagina_do_evento(std::string_view url);

// The answer of open_scraper_window, keys in this order.
Json info_da_janela(const std::string& label, const std::string& url, const std::string& board, bool created);

// Runs in the top frame of every page of the window before the page's scripts: keeps the last search
// request of the board's employer API in window.__ZEVA_GQL_CAPTURE__.
const std::string& script_de_captura();

// The preload as handed to the page once.
std::string embrulhar_preload(std::string_view preload);

}  // namespace zeva::scraper
