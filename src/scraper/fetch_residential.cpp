#include "scraper/fetch_residential.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/validar_bloqueante.hpp"

namespace zeva::scraper {

Json FetchResult::to_json() const {
  Json j = Json::object();
  j["html"] = html;
  j["status"] = status;
  j["final_url"] = final_url;
  j["bytes"] = bytes;
  return j;
}

uint64_t timeout_residencial_ms(std::optional<uint64_t> t) {
  if (!t) return 15000;
  return std::clamp<uint64_t>(*t, 1000, 60000);
}

Result<std::shared_ptr<net::HttpClient>> build_cliente_residencial(const FetchResidencial& deps) {
  net::HttpClientConfig c;
  c.user_agent = std::string(kUserAgentResidencial);
  c.redirects = net::RedirectPolicy::politica_de_redirect(kLimiteDeRedirects);
  c.guard = deps.guard;
  c.ca_file = deps.ca_file;
  c.body_cap = kMaxBytesResidencial;
  auto r = net::HttpClient::build(std::move(c));
  if (!r) return fail("client build: " + r.error().describe());
  return std::move(r).value();
}

Result<FetchResult> fetch_url_via_residential(const std::string& url_text, std::optional<uint64_t> timeout_ms,
                                              const FetchResidencial& deps) {
  auto url = net::Url::parse(url_text);
  if (!url) return fail("URL invalida: " + url.error());
  if (url->scheme() != "http" && url->scheme() != "https") return fail("Apenas http(s) permitido");

  auto verificacao = net::validar_destino_bloqueante(*deps.runtime, *deps.guard, *url);
  if (!verificacao) return fail("validacao do destino: " + verificacao.error());
  if (!*verificacao) return fail(std::move(*verificacao).error());

  auto client = TRY(deps.cell->get([&] { return build_cliente_residencial(deps); }));

  net::HttpRequest req(*url);
  req.timeout = std::chrono::milliseconds(timeout_residencial_ms(timeout_ms));
  req.headers = {{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                 {"Accept-Language", "pt-BR,pt;q=0.9,en;q=0.8"}};
  // The addresses the guard just checked are the ones the first request connects to.
  req.checked = std::move(*verificacao).value();

  auto sent = deps.runtime->run_blocking([&client, r = std::move(req)]() mutable { return client->send(std::move(r)); });
  if (!sent) return fail("fetch: " + sent.error());
  if (!*sent) {
    const net::HttpError& e = sent->error();
    switch (e.kind) {
      case net::HttpErrorKind::TooLarge: return fail(fmt::format("response too large: {} bytes", e.bytes));
      case net::HttpErrorKind::Body: return fail("body: " + e.describe());
      default: return fail("fetch: " + e.describe());
    }
  }
  net::HttpResponse resp = std::move(*sent).value();
  FetchResult out;
  out.bytes = resp.body.size();
  out.html = utf8_lossy(resp.body);
  out.status = resp.status;
  out.final_url = resp.url.href();
  return out;
}

FetchResidencial fetch_residencial_do_programa(Runtime& rt) {
  static net::ClientCell cliente_http_residencial;
  FetchResidencial d;
  d.guard = net::GuardaDeRede::producao();
  d.runtime = &rt;
  d.cell = &cliente_http_residencial;
  return d;
}

}  // namespace zeva::scraper
