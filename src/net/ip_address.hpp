// An IP address as the resolver answers it and as a socket connects to it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace zeva::net {

class IpAddress {
 public:
  enum class Family { V4, V6 };

  static IpAddress v4(std::array<uint8_t, 4> octets);
  // From a host-order number, as the URL parser keeps an IPv4 host.
  static IpAddress v4(uint32_t host_order);
  static IpAddress v6(std::array<uint8_t, 16> bytes);
  static IpAddress v6(const std::array<uint16_t, 8>& pieces);
  // From a socket address (AF_INET or AF_INET6); nothing for another family.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* sa);
  // Dotted IPv4 or textual IPv6 (no brackets), as inet_pton reads them.
  static std::optional<IpAddress> from_text(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // The four octets of an IPv4 address.
  std::array<uint8_t, 4> octets() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  // The sixteen bytes of an IPv6 address.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  // The system's usual text: "127.0.0.1", "::1", "::ffff:192.168.0.1" (no brackets).
  std::string to_string() const;
  // The form a URL or a "host:port" pair needs: IPv6 in brackets.
  std::string to_uri_host() const;

  bool operator==(const IpAddress& o) const = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace zeva::net
