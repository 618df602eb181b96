/*
 * Asks the configured frontend how a desktop sign-in stands and returns the answer body as text.
 * The request id and the frontend address are checked first, so a bad one ends the call before a
 * client is fetched from the cell or a request is sent.
 */
#include "app/poll_desktop_auth.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace zeva::app {

bool request_id_valido(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

net::HttpClientConfig config_do_poll_auth() {
  net::HttpClientConfig c;
  c.timeout = std::chrono::seconds(15);
  c.redirects = net::RedirectPolicy::follow(10);
  c.default_headers = {{"Accept", "*/*"}};
  c.body_cap = kPollBodyCap;
  return c;
}

net::ClientCell::Builder builder_do_poll_auth() {
  return []() -> Result<std::shared_ptr<net::HttpClient>> {
    auto r = net::HttpClient::build(config_do_poll_auth());
    if (!r) return fail(r.error().text());
    return std::move(r).value();
  };
}

Result<std::string> poll_desktop_auth(std::string_view request_id, const config::FrontendAddress& frontend,
                                      net::ClientCell& cell, const net::ClientCell::Builder& build) {
  if (!request_id_valido(request_id)) return fail("requestId invalido");

  constexpr std::string_view kNotUrl = "frontendDist nao e URL — poll_desktop_auth so fala com o host do app";
  if (!frontend.is_url) return fail(std::string(kNotUrl));
  auto base = net::Url::parse(frontend.text);
  if (!base) return fail(std::string(kNotUrl));
  std::string origin = base->href();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();

  // The id goes in without percent-encoding, which holds only because request_id_valido refuses
  // characters such as "&", "#" and "%".
  std::string address = fmt::format("{}/api/auth/desktop-poll?requestId={}", origin, request_id);
  auto url = net::Url::parse(address);
  if (!url) return fail("builder error");

  auto client = TRY(cell.get(build));
  auto resp = client->get(*url);
  if (!resp) {
    // A body past its cap is a failure to read the body, like any other.
    if (resp.error().kind == net::HttpErrorKind::TooLarge) return fail("request or response body error");
    return fail(resp.error().text());
  }
  // Whatever the status, the body is the answer.
  return resp->text();
}

}  // namespace zeva::app
