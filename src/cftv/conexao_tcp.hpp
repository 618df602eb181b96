// TCP connections to devices on the store's network (recorders' alert streams, the LAN diagnosis's
// probes): an IPv4 address and port, a connect with a time limit, and the dialer seam through which
// tests send these connections to their loopback peers while every text the program writes (the
// Host header, the probe's result) still names the device's own address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/fd.hpp"
#include "core/result.hpp"
#include "net/ip_address.hpp"

namespace zeva::cftv {

struct DestinoTcp {
  net::IpAddress endereco;
  uint16_t porta = 0;
};

// Where a connection to a device really goes. The program connects to the device itself (no dialer);
// tests map the device's private address to a listener on 127.0.0.1.
using Discador = std::function<DestinoTcp(const DestinoTcp&)>;

// A failed connect: the system's error number (ETIMEDOUT when the time limit passed).
struct FalhaDeConexao {
  int erro = 0;
  std::string texto() const;  // "{strerror} (os error {n})"
};

// Connects by TCP within `limite` (a blocking socket once connected, close-on-exec). With a dialer,
// to the address the dialer gives for `destino`.
Result<UniqueFd, FalhaDeConexao> conectar_tcp(const DestinoTcp& destino, std::chrono::milliseconds limite,
                                              const Discador& discador = {});

}  // namespace zeva::cftv
