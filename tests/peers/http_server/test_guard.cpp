/*
 * Applies the real destination rules first and overrides a refusal only for http or https URLs on
 * an allowed port whose addresses are all loopback. The resolver is wrapped in OneLookup, so the
 * override judges the very answer that the real rules saw. In every other case the real result is
 * returned unchanged.
 */
#include "peers/http_server/test_guard.hpp"

#include <optional>

namespace zeva::test {
namespace {

bool loopback(const net::IpAddress& a) {
  if (a.is_v4()) return a.octets()[0] == 127;
  return a == *net::IpAddress::from_text("::1");
}

// Asks the test's resolver once per check and keeps its answer, so that one check is one lookup.
class OneLookup final : public net::Resolver {
 public:
  explicit OneLookup(net::Resolver& inner) : inner_(inner) {}
  Result<std::vector<net::IpAddress>> resolve(std::string_view host, uint16_t port) override {
    if (!answer_) answer_ = inner_.resolve(host, port);
    return *answer_;
  }
  const std::optional<Result<std::vector<net::IpAddress>>>& answer() const { return answer_; }

 private:
  net::Resolver& inner_;
  std::optional<Result<std::vector<net::IpAddress>>> answer_;
};

}  // namespace

void LoopbackGuard::allow_port(uint16_t port) {
  std::lock_guard lk(mu_);
  ports_.insert(port);
}

std::vector<std::string> LoopbackGuard::checked() const {
  std::lock_guard lk(mu_);
  return checked_;
}

Result<net::DestinoVerificado> LoopbackGuard::validar(const net::Url& url) {
  bool port_allowed;
  {
    std::lock_guard lk(mu_);
    checked_.push_back(url.href());
    port_allowed = ports_.count(url.port_or_default().value_or(80)) > 0;
  }
  OneLookup lookup(*resolver_);
  auto real = net::rede_segura::validar_destino(url, lookup);
  if (real || !port_allowed || (url.scheme() != "http" && url.scheme() != "https")) return real;

  net::DestinoVerificado d;
  d.host = url.hostname();
  d.port = url.port_or_default().value_or(80);
  if (url.host_kind() == net::HostKind::Ipv4) {
    d.enderecos = {net::IpAddress::v4(url.ipv4())};
  } else if (url.host_kind() == net::HostKind::Ipv6) {
    // The three tests mean that a lookup took place, that it succeeded and that it gave at least
    // one address.
    d.enderecos = {net::IpAddress::v6(url.ipv6())};
  } else if (lookup.answer() && *lookup.answer() && !(*lookup.answer())->empty()) {
    d.enderecos = **lookup.answer();
  } else {
    return real;
  }
  for (const auto& a : d.enderecos)
    if (!loopback(a)) return real;
  return d;
}

}  // namespace zeva::test
