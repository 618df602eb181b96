/*
 * Resolves a name through getaddrinfo, blocking until it answers, and returns the distinct
 * addresses in the order received. The list can be empty without an error, when no entry is IPv4
 * or IPv6.
 */
#include "net/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/error.hpp"

namespace zeva::net {

Result<std::vector<IpAddress>> SystemResolver::resolve(std::string_view host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  std::string name(host);
  std::string service = std::to_string(port);
  int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM leaves the real cause in errno, which must be read before another call changes
    // it.
    if (rc == EAI_SYSTEM) return fail(os_error_text(errno));
    return fail(gai_strerror(rc));
  }
  std::vector<IpAddress> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto a = IpAddress::from_sockaddr(ai->ai_addr);
    if (!a) continue;
    bool seen = false;
    // A linear search is enough for short lists and keeps the resolver's order.
    for (const auto& o : out) seen = seen || o == *a;
    if (!seen) out.push_back(*a);
  }
  freeaddrinfo(res);
  return out;
}

std::shared_ptr<SystemResolver> SystemResolver::shared() {
  static auto r = std::make_shared<SystemResolver>();
  return r;
}

}  // namespace zeva::net
