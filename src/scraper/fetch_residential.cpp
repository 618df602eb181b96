/*
 * Fetches one http or https page through a shared client and returns its text, status, final
 * address and size. The address is parsed, limited by scheme and checked by the network guard
 * before a client is obtained. The checked destination then travels with the request, which is
 * sent through the runtime's blocking call. A failure at any of these steps ends the fetch with an
 * error.
 */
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
  // An explicit 0 is a value, not an absence, so it becomes 1000 and not the default; 90000
  // becomes 60000.
  return std::clamp<uint64_t>(*t, 1000, 60000);
}

Result<std::shared_ptr<net::HttpClient>> build_cliente_residencial(const FetchResidencial& deps) {
  net::HttpClientConfig c;
  c.user_agent = std::string(kUserAgentResidencial);
  c.redirects = net::RedirectPolicy::politica_de_redirect(kLimiteDeRedirects);
  c.guard = deps.guard;
  c.ca_file = deps.ca_file;
  c.body_cap = kMaxBytesResidencial;
  return net::HttpClient::build(std::move(c)).transform_error([](const net::HttpError& e) { return "client build: " + e.describe(); });
}

namespace {

// The client's failure in the command's words.
std::string texto_da_falha(const net::HttpError& e) {
  switch (e.kind) {
    case net::HttpErrorKind::TooLarge: return fmt::format("response too large: {} bytes", e.bytes);
    case net::HttpErrorKind::Body: return "body: " + e.describe();
    default: return "fetch: " + e.describe();
  }
}

// An error text with the command's prefix in front.
auto prefixo(std::string_view p) {
  // The lambda keeps only a view of the prefix, so the text must outlive it; the callers here pass
  // string literals.
  return [p](std::string e) { return std::string(p) + e; };
}

}  // namespace

Result<FetchResult> fetch_url_via_residential(const std::string& url_text, std::optional<uint64_t> timeout_ms,
                                              const FetchResidencial& deps) {
  net::Url url = TRY(net::Url::parse(url_text).transform_error(prefixo("URL invalida: ")));
  if (url.scheme() != "http" && url.scheme() != "https") return fail("Apenas http(s) permitido");

  // Two nested results are unwrapped: the outer error gets the prefix, the inner one passes on
  // with its own text.
  auto verificacao = TRY(net::validar_destino_bloqueante(*deps.runtime, *deps.guard, url)
                             .transform_error(prefixo("validacao do destino: ")));
  net::DestinoVerificado verificado = TRY(std::move(verificacao));

  auto client = TRY(deps.cell->get([&] { return build_cliente_residencial(deps); }));

  net::HttpRequest req(url);
  req.timeout = std::chrono::milliseconds(timeout_residencial_ms(timeout_ms));
  req.headers = {{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                 {"Accept-Language", "pt-BR,pt;q=0.9,en;q=0.8"}};
  // The addresses the guard just checked are the ones the first request connects to.
  req.checked = std::move(verificado);

  // The client is captured by reference, so this frame must outlive the task. The request is moved
  // in and out again, which is why the lambda is mutable.
  auto sent = TRY(deps.runtime->run_blocking([&client, r = std::move(req)]() mutable { return client->send(std::move(r)); })
                      .transform_error(prefixo("fetch: ")));
  net::HttpResponse resp = TRY(std::move(sent).transform_error(texto_da_falha));
  FetchResult out;
  // Counted on the raw body, because replacing invalid sequences can give the decoded text a
  // different length.
  out.bytes = resp.body.size();
  out.html = utf8_lossy(resp.body);
  out.status = resp.status;
  out.final_url = resp.url.href();
  return out;
}

FetchResidencial fetch_residencial_do_programa(Runtime& rt) {
  // Built on the first call and kept until the program ends, so the pointer handed out stays valid
  // and all callers share one cell.
  static net::ClientCell cliente_http_residencial;
  FetchResidencial d;
  d.guard = net::GuardaDeRede::producao();
  d.runtime = &rt;
  d.cell = &cliente_http_residencial;
  return d;
}

}  // namespace zeva::scraper
