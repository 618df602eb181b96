// `poll_desktop_auth`: how the page's desktop sign-in stands, asked of the CRM's own web service.
// The request always goes to the configured production frontend; only the request id comes from
// the page, checked before it is placed in the address. The answer body goes back unread.
#pragma once

#include <string>
#include <string_view>

#include "config/context.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

namespace zeva::app {

// Cap of the answer body kept in memory (the service answers a small JSON text).
inline constexpr uint64_t kPollBodyCap = 1024 * 1024;

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_".
bool request_id_valido(std::string_view id);

// The settings of `cliente_do_poll_auth`: 15 s per request, at most 10 redirects (http and https
// only), no user agent, no cookies, Accept "*/*".
net::HttpClientConfig config_do_poll_auth();

// The body for one call. `cell` is the process's client cell and `build` makes the client in it.
Result<std::string> poll_desktop_auth(std::string_view request_id, const config::FrontendAddress& frontend,
                                      net::ClientCell& cell, const net::ClientCell::Builder& build);

// The builder the program uses: config_do_poll_auth(), a failure kept as "builder error".
net::ClientCell::Builder builder_do_poll_auth();

}  // namespace zeva::app
