// `fetch_url_via_residential`: a web page fetched through the user's own connection, with a desktop
// browser's identity, guarded on its first address and on every redirect hop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"
#include "net/rede_segura.hpp"

namespace zeva::scraper {

inline constexpr std::string_view kUserAgentResidencial =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36";
inline constexpr uint64_t kMaxBytesResidencial = 5 * 1024 * 1024;
inline constexpr size_t kLimiteDeRedirects = 5;

struct FetchResult {
  std::string html;       // the body as UTF-8, invalid sequences replaced
  uint16_t status = 0;    // of the last response
  std::string final_url;  // the address of the last response
  uint64_t bytes = 0;     // body length before decoding

  // {html, status, final_url, bytes}, in this order.
  Json to_json() const;
};

// What the fetch uses from outside. The program wires the production guard, the runtime's blocking
// pool and the process's one client cell; tests wire a loopback guard and a CA of their own.
struct FetchResidencial {
  std::shared_ptr<net::UrlGuard> guard;
  Runtime* runtime = nullptr;
  net::ClientCell* cell = nullptr;           // `cliente_http_residencial`
  std::optional<std::string> ca_file;        // tests only: trust their CA
};

// The client settings: the browser identity, the redirect policy with its limit of 5, the guard.
Result<std::shared_ptr<net::HttpClient>> build_cliente_residencial(const FetchResidencial& deps);

// timeoutMs: absent gives 15000 ms, else clamped to 1000..60000.
uint64_t timeout_residencial_ms(std::optional<uint64_t> timeout_ms);

Result<FetchResult> fetch_url_via_residential(const std::string& url, std::optional<uint64_t> timeout_ms,
                                              const FetchResidencial& deps);

// The deps of the running program: production guard, the given runtime, the process-wide cell.
FetchResidencial fetch_residencial_do_programa(Runtime& rt);

}  // namespace zeva::scraper
