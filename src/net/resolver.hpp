// Name resolution behind an interface: the guard and the HTTP client resolve through a Resolver,
// so tests decide what a name resolves to and never send a packet beyond loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "net/ip_address.hpp"

namespace zeva::net {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host` (a name, never an IP literal) in the resolver's order. Blocks. The
  // error is the resolver's own text.
  virtual Result<std::vector<IpAddress>> resolve(std::string_view host, uint16_t port) = 0;
};

// The operating system's resolver (getaddrinfo). Each address appears once, in the system's order.
class SystemResolver final : public Resolver {
 public:
  Result<std::vector<IpAddress>> resolve(std::string_view host, uint16_t port) override;
  static std::shared_ptr<SystemResolver> shared();
};

}  // namespace zeva::net
