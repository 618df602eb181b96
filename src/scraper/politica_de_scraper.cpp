#include "scraper/politica_de_scraper.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/validar_bloqueante.hpp"
#include "zeva_captura_graphql.hpp"

namespace zeva::scraper {
namespace {

// The two sign-in providers, compared exactly with the lower-cased host.
constexpr std::string_view kHostsDeLogin[] = {"accounts.google.com", "appleid.apple.com"};

// The employer API whose candidate search the capture script keeps (its GraphQL endpoint is this host
// followed by "/graphql").
constexpr std::string_view kApiDoEmpregador = "apis.indeed.com";


}  // namespace

std::span<const std::string_view> hosts_de_login() { return kHostsDeLogin; }

PoliticaDeScraper PoliticaDeScraper::producao() {
  PoliticaDeScraper p;
  p.allowlist = [](std::string_view host) { return net::rede_segura::host_na_allowlist(host); };
  p.guarda = net::GuardaDeRede::producao();
  return p;
}

bool board_key_valida(std::string_view board) {
  if (board.empty()) return false;
  for (char c : board) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string rotulo_de(std::string_view board) { return fmt::format("{}{}", kPrefixoDoRotulo, board); }

Result<net::Url> validar_url_de_scraper(Runtime& rt, const PoliticaDeScraper& p, std::string_view board,
                                        std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed) return fail(fmt::format("URL invalida: {}", parsed.error()));
  if (board != kBoardIsento) {
    if (parsed->scheme() != p.esquema) return fail(std::string("Janela de scraper so abre https"));
    if (!p.allowlist(parsed->host()))
      return fail(fmt::format("host '{}' fora da allowlist de scraper (rede_segura::HOSTS_DE_SCRAPER)", parsed->host()));
    return parsed;
  }
  if (parsed->href() == "about:blank") return parsed;
  auto v = net::validar_destino_bloqueante(rt, *p.guarda, *parsed);
  if (!v) return fail(fmt::format("validacao do destino: {}", v.error()));
  if (!*v) return fail(std::move(*v).error());
  return parsed;
}

Result<void> conferir_endereco_da_janela(const PoliticaDeScraper& p, std::string_view board, std::string_view endereco) {
  if (board == kBoardIsento) return {};
  auto u = net::Url::parse(endereco);
  std::string host = u ? u->host() : std::string();
  if (u && u->scheme() == p.esquema && p.allowlist(host)) return {};
  return fail(fmt::format("janela '{}' esta em '{}' — fora da allowlist, eval recusado", board, host));
}

DestinoDoPopup destino_do_popup(const PoliticaDeScraper& p, std::string_view board, std::string_view url) {
  auto u = net::Url::parse(url);
  if (!u) return DestinoDoPopup::Recusar;
  const std::string host = ascii_lower(u->host());
  const std::string& esquema = u->scheme();
  if (esquema == "https")
    for (auto h : kHostsDeLogin)
      if (host == h) return DestinoDoPopup::JanelaDeLogin;
  if (board == kBoardIsento)
    return esquema == "http" || esquema == "https" ? DestinoDoPopup::MesmaJanela : DestinoDoPopup::Recusar;
  return esquema == p.esquema && p.allowlist(host) ? DestinoDoPopup::MesmaJanela : DestinoDoPopup::Recusar;
}

bool navegacao_permitida(const PoliticaDeScraper& p, std::string_view board, std::string_view url) {
  // A blank page shows nothing and the program does not script it.
  if (url == "about:blank") return true;
  return destino_do_popup(p, board, url) != DestinoDoPopup::Recusar;
}

std::string pagina_do_evento(std::string_view url) {
  auto u = net::Url::parse(url);
  if (!u) return std::string();
  return u->host() + u->path();
}

Json info_da_janela(const std::string& label, const std::string& url, const std::string& board, bool created) {
  Json j = Json::object();
  j["label"] = label;
  j["url"] = url;
  j["board_key"] = board;
  j["created"] = created;
  return j;
}

const std::string& script_de_captura() {
  static const std::string script = [] {
    std::string js(page::kCapturaGraphql);
    const std::string api = fmt::format("{}/graphql", kApiDoEmpregador);
    for (size_t at; (at = js.find("__API__")) != std::string::npos;) js.replace(at, 7, api);
    return js;
  }();
  return script;
}

std::string embrulhar_preload(std::string_view preload) {
  return fmt::format("(function(){{ try {{ {} }} catch(e) {{ console.error('[ZEVA Scraper preload]', e); }} }})();", preload);
}

}  // namespace zeva::scraper
