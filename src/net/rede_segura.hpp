// The program's two network-safety rules:
//   - the URL guard `validar_destino`: only http and https, no local name, no internal address,
//     and a name is resolved and every address it resolves to is tested;
//   - the job-site allowlist HOSTS_DE_SCRAPER with its match `host_na_allowlist`.
// The guard answers the addresses it checked; whoever connects afterwards connects only to those,
// so a name cannot resolve to something else between the check and the connection.
//
// Services take a UrlGuard through their constructors. The program always wires
// `GuardaDeRede::producao()`; tests wire a guard of their own so that their 127.0.0.1 servers are
// reachable. Nothing relaxes the production guard.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "net/ip_address.hpp"
#include "net/resolver.hpp"
#include "net/url.hpp"

namespace zeva::net {

// What passed the guard: the host as the URL names it (without brackets), the port the request
// uses, and the only addresses a connection may go to.
struct DestinoVerificado {
  std::string host;
  uint16_t port = 0;
  std::vector<IpAddress> enderecos;
};

namespace rede_segura {

// The job-board sites that the job-board windows may show (a build setting, lower case).
std::span<const std::string_view> hosts_de_scraper();

bool ipv4_interno(const std::array<uint8_t, 4>& octets);
bool ipv6_interno(const std::array<uint8_t, 16>& bytes);
bool endereco_interno(const IpAddress& a);

// Pure: does not resolve.
bool host_na_allowlist(std::string_view host);

// The guard's first rule alone: only http and https ("esquema '{}' nao permitido — so http(s)").
// Redirects of clients without a guard follow it too.
Result<void> validar_esquema(const Url& url);

// The guard. Blocks while `resolver` answers. The error is the refusal text, for the page as is.
Result<DestinoVerificado> validar_destino(const Url& url, Resolver& resolver);

// One row of an internal-range table, for the tests that walk the same tables.
struct Bloco {
  std::string_view cidr;
  std::string_view o_que_e;
};
std::span<const Bloco> blocos_ipv4_internos();

}  // namespace rede_segura

class UrlGuard {
 public:
  virtual ~UrlGuard() = default;
  virtual Result<DestinoVerificado> validar(const Url& url) = 0;
};

// The real guard over a resolver (the system's in the program).
class GuardaDeRede final : public UrlGuard {
 public:
  explicit GuardaDeRede(std::shared_ptr<Resolver> resolver) : resolver_(std::move(resolver)) {}
  Result<DestinoVerificado> validar(const Url& url) override { return rede_segura::validar_destino(url, *resolver_); }
  // The one the program wires: the system resolver.
  static std::shared_ptr<UrlGuard> producao();

 private:
  std::shared_ptr<Resolver> resolver_;
};

}  // namespace zeva::net
