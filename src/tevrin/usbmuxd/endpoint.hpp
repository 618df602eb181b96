// Where Apple's device service listens. On Linux it is the Unix socket "/var/run/usbmuxd"; the
// TCP form (127.0.0.1:27015 on Windows) is supported for loopback addresses only. The environment
// variable ZEVA_USBMUXD_ENDPOINT names another endpoint ("unix:/path", "/path", "127.0.0.1:27015",
// "[::1]:27015"), which is how tests reach their own simulated service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "tevrin/device_error.hpp"
#include "tevrin/stream.hpp"

namespace zeva::tevrin {

inline constexpr std::string_view kUsbmuxdEndpointVariable = "ZEVA_USBMUXD_ENDPOINT";
inline constexpr std::string_view kUsbmuxdSocketPath = "/var/run/usbmuxd";
inline constexpr uint16_t kUsbmuxdTcpPort = 27015;

struct UsbmuxdEndpoint {
  enum class Kind { TcpSocket, UnixSocket };
  Kind kind = Kind::UnixSocket;
  std::string address;  // IP literal (TcpSocket) or socket path (UnixSocket)
  uint16_t port = 0;

  static UsbmuxdEndpoint unix_socket(std::string path) { return {Kind::UnixSocket, std::move(path), 0}; }
  // Fails unless the address is a loopback IP literal: pair records travel over this socket.
  static Result<UsbmuxdEndpoint, std::string> tcp(std::string ip_literal, uint16_t port);
  // 127.0.0.1:27015, the endpoint of the Windows service.
  static UsbmuxdEndpoint loopback_tcp() { return {Kind::TcpSocket, "127.0.0.1", kUsbmuxdTcpPort}; }
  // The forms of ZEVA_USBMUXD_ENDPOINT.
  static Result<UsbmuxdEndpoint, std::string> parse(std::string_view text);
  // ZEVA_USBMUXD_ENDPOINT when set, else the system socket. An unparsable setting is an
  // AddrParseError rather than a silent fall back to another endpoint.
  static Result<UsbmuxdEndpoint, DeviceError> from_environment();

  Result<std::unique_ptr<SocketStream>, IoError> connect() const;
  std::string to_string() const;
  friend bool operator==(const UsbmuxdEndpoint&, const UsbmuxdEndpoint&) = default;
};

}  // namespace zeva::tevrin
