// The guard that tests wire into services in place of the program's: the real rules, except that
// loopback destinations on the ports a test allows pass (its own servers). Names resolve through
// the resolver the test gives, so nothing leaves the machine; every check is recorded.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/rede_segura.hpp"

namespace zeva::test {

class LoopbackGuard final : public net::UrlGuard {
 public:
  explicit LoopbackGuard(std::shared_ptr<net::Resolver> resolver) : resolver_(std::move(resolver)) {}

  void allow_port(uint16_t port);
  Result<net::DestinoVerificado> validar(const net::Url& url) override;

  // The addresses checked so far, in order.
  std::vector<std::string> checked() const;

 private:
  std::shared_ptr<net::Resolver> resolver_;
  mutable std::mutex mu_;
  std::set<uint16_t> ports_;
  std::vector<std::string> checked_;
};

}  // namespace zeva::test
