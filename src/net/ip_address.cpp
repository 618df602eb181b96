/*
 * Converts addresses between raw bytes, socket structures and text. Both families share one
 * sixteen-byte array in network order, where an IPv4 address fills the first four bytes. The
 * conversions from sockets and text end in the v4 and v6 factories, which leave the other twelve
 * bytes of an IPv4 address zero, so equality can compare whole arrays.
 */
#include "net/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace zeva::net {

IpAddress IpAddress::v4(std::array<uint8_t, 4> o) {
  IpAddress a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), o.data(), 4);
  return a;
}

IpAddress IpAddress::v4(uint32_t h) {
  return v4(std::array<uint8_t, 4>{static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                                   static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)});
}

IpAddress IpAddress::v6(std::array<uint8_t, 16> b) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = b;
  return a;
}

// Each piece is split high byte first, so 0x2001 is stored as 0x20, 0x01.
IpAddress IpAddress::v6(const std::array<uint16_t, 8>& pieces) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[2 * i] = static_cast<uint8_t>(pieces[i] >> 8);
    b[2 * i + 1] = static_cast<uint8_t>(pieces[i]);
  }
  return v6(b);
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    // Copied out instead of cast, so the read does not depend on the pointer's alignment. The
    // caller's storage must hold the full structure of its family.
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> o;
    std::memcpy(o.data(), &in.sin_addr, 4);
    return v4(o);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return v6(b);
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_text(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string t(text);
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET, t.c_str(), b.data()) == 1) return v4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]});
  if (inet_pton(AF_INET6, t.c_str(), b.data()) == 1) return v6(b);
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::string IpAddress::to_uri_host() const {
  if (is_v4()) return to_string();
  std::string s(1, '[');
  s += to_string();
  s.push_back(']');
  return s;
}

}  // namespace zeva::net
