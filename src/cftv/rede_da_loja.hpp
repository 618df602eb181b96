// Addresses on the store's network, as the page names cameras, recorders and diagnosis targets: a
// strict IPv4 literal (four decimal octets 0..255, no leading zero, nothing else) in one of the
// private ranges 10/8, 172.16/12 and 192.168/16. Never a host name: nothing here resolves.
#pragma once

#include <optional>
#include <string_view>

#include "net/ip_address.hpp"

namespace zeva::cftv {

// The strict dotted-decimal IPv4 form of the whole text (no trimming), or none.
std::optional<net::IpAddress> ipv4_literal(std::string_view texto);

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool ipv4_privado(const net::IpAddress& ip);

// The text, trimmed of Unicode white space, as an IPv4 address of the store's network; none when it
// is not a strict literal or lies outside the private ranges.
std::optional<net::IpAddress> ipv4_da_rede_local(std::string_view texto);

}  // namespace zeva::cftv
