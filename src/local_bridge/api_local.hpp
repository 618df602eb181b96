// The bridge to the local companion service: plain http on 127.0.0.1, never through a proxy. The port
// and the token are read again on every call, so a change takes effect at the next one.
//
// The token is a secret: it is never logged, never kept between calls, and never leaves for another
// host. The client follows no redirect at all, so a service that answers 3xx gets that status as its
// answer instead of carrying the token somewhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

namespace zeva::local_bridge {

inline constexpr std::string_view kVariavelDaPorta = "ZEVA_LOCAL_API_PORT";
inline constexpr std::string_view kVariavelDoToken = "ZEVA_LOCAL_TOKEN_PATH";
inline constexpr uint16_t kPortaPadrao = 17872;
inline constexpr std::string_view kCabecalhoDoToken = "x-qx-token";
inline constexpr std::string_view kTokenSobHome = ".zeva-system/.qx-local-token";
// Every request of the shared client: 1 s + 500 ms. The send has its own, longer limit.
inline constexpr std::chrono::milliseconds kTimeoutDoCliente{1500};
inline constexpr std::chrono::milliseconds kTimeoutDoEnvio{30'000};

// One attachment as the page sends it: {nome, base64} or ["nome", "base64"].
struct AnexoLocal {
  std::string nome;
  std::string base64;
};
constexpr auto record_fields(std::type_identity<AnexoLocal>) {
  return std::tuple{field("nome", &AnexoLocal::nome), field("base64", &AnexoLocal::base64)};
}
// The reader's own texts ("missing field `base64`", ...), framed by the argument reader.
Result<AnexoLocal> ler_anexo_local(const Json& v);
Result<std::vector<AnexoLocal>> ler_anexos_locais(const Json& v);

struct SaudeDaApiLocal {
  bool disponivel = false;
  uint64_t ms = 0;
  std::optional<std::string> detalhe;
};
constexpr auto record_fields(std::type_identity<SaudeDaApiLocal>) {
  return std::tuple{field("disponivel", &SaudeDaApiLocal::disponivel), field("ms", &SaudeDaApiLocal::ms),
                    field("detalhe", &SaudeDaApiLocal::detalhe)};
}

struct EnvioLocal {
  int64_t org_id = 0;
  int64_t chat_id = 0;
  std::string user_id;
  std::string front;
  std::string texto;
  std::optional<std::vector<AnexoLocal>> anexos;  // absent: the body carries null
};

// The port of a ZEVA_LOCAL_API_PORT value: digits with one optional leading "+", up to 65535;
// anything else (absent included) gives 17872.
uint16_t porta_da_api_local(std::optional<std::string_view> valor);
// "http://127.0.0.1:{port}" with the port of the environment.
std::string url_base_da_api_local();
// The token: the file ZEVA_LOCAL_TOKEN_PATH names, else $HOME (or %USERPROFILE%) + "/" + kTokenSobHome;
// its whole text without surrounding white space.
Result<std::string> ler_token_local();
// [{nome, base64}, ...] in the page's order, or null for none.
Json anexos_para_json(const std::optional<std::vector<AnexoLocal>>& anexos);

// What the bridge uses from outside. The program wires the process's one client cell, its clock and
// the real limits; tests shorten the limits.
struct ApiLocal {
  net::ClientCell* cell = nullptr;  // `cliente_http_local`
  Clock* clock = nullptr;
  std::chrono::milliseconds timeout = kTimeoutDoCliente;
  std::chrono::milliseconds timeout_do_envio = kTimeoutDoEnvio;
};

// No proxy of any kind, no redirect, the client's limit per request.
net::HttpClientConfig config_do_cliente_local(std::chrono::milliseconds timeout);
// The shared client, or the text of its failed build (kept for every later call).
Result<std::shared_ptr<net::HttpClient>> cliente_da_api_local(const ApiLocal& deps);

// The service's answers, read: the pane of a /pane body ({"pane": text}; any other JSON is no pane,
// text that is not JSON is "error decoding response body: ..."), and the value of an /enviar body
// (null when it is not JSON).
Result<std::string> pane_da_resposta(std::string_view corpo);
Json valor_da_resposta(std::string_view corpo);

// These block on the network: run them on the blocking pool.
SaudeDaApiLocal zeva_local_saude(const ApiLocal& deps);
Result<std::string> zeva_local_pane(const std::string& front, const ApiLocal& deps);
Result<Json> zeva_local_enviar(const EnvioLocal& envio, const ApiLocal& deps);

// The deps of the running program: the process-wide cell, the given clock, the real limits.
ApiLocal api_local_do_programa(Clock& clock);

}  // namespace zeva::local_bridge
