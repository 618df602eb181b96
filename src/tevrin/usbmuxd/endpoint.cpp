/*
 * Turns an endpoint setting into a checked address and opens the matching socket. Text goes
 * through parse, which sends paths to unix_socket and everything else to tcp, where the loopback
 * rule is applied. connect relies on that earlier check and does not repeat it.
 */
#include "tevrin/usbmuxd/endpoint.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace zeva::tevrin {
namespace {

bool is_loopback_literal(const std::string& ip) {
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

}  // namespace

Result<UsbmuxdEndpoint, std::string> UsbmuxdEndpoint::tcp(std::string ip_literal, uint16_t port) {
  if (!is_loopback_literal(ip_literal))
    return fail(fmt::format("`{}` is not a loopback IP address; the device service is reached on this machine only", ip_literal));
  if (port == 0) return fail("port 0 is not a port");
  return UsbmuxdEndpoint{Kind::TcpSocket, std::move(ip_literal), port};
}

Result<UsbmuxdEndpoint, std::string> UsbmuxdEndpoint::parse(std::string_view text) {
  if (text.starts_with("unix:")) text.remove_prefix(5);
  if (text.starts_with("/")) return unix_socket(std::string(text));
  std::string_view host, port_text;
  if (text.starts_with("[")) {
    const size_t close = text.find(']');
    // Tests the length before reading past the bracket. "[::1]:27015" has its bracket at 4, giving
    // host "::1" and port text "27015".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail(fmt::format("`{}` is not of the form [address]:port", text));
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // Splits at the last colon, so colons within the host stay with it.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("`{}` is neither a socket path nor address:port", text));
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Wider than 16 bits so that 70000 is seen as out of range instead of wrapping. Requiring p at
  // the end rejects "80x".
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
    return fail(fmt::format("`{}` is not a port", port_text));
  return tcp(std::string(host), static_cast<uint16_t>(port));
}

Result<UsbmuxdEndpoint, DeviceError> UsbmuxdEndpoint::from_environment() {
  const char* v = std::getenv(std::string(kUsbmuxdEndpointVariable).c_str());
  // A variable that is set but empty counts as unset.
  if (!v || !*v) return unix_socket(std::string(kUsbmuxdSocketPath));
  auto e = parse(v);
  if (!e) return unexpected(DeviceError::with_text(DeviceError::Kind::AddrParseError, e.error()));
  return std::move(*e);
}

Result<std::unique_ptr<SocketStream>, IoError> UsbmuxdEndpoint::connect() const {
  if (kind == Kind::UnixSocket) return connect_unix_socket(address);
  return connect_tcp_socket(address, port);
}

std::string UsbmuxdEndpoint::to_string() const {
  if (kind == Kind::UnixSocket) return "unix:" + address;
  // Only an IPv6 literal contains a colon; the brackets let parse read the text back.
  if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

}  // namespace zeva::tevrin
