// TLS over a device connection. Lockdown sessions, and the services for which lockdown asks for it,
// run TLS over the plain stream the device service handed over. This computer authenticates with
// the pairing record's host certificate and key; the phone's certificate is accepted when the
// pairing record's root key signed it, and nothing else about it is checked: the certificates of a
// pairing have empty or "Device" names, the CA flag and validities of thousands of years, which a
// host-name or chain check would refuse. The handshake's own signatures are checked as usual, with
// the key of the phone's certificate.
//
// TLS 1.3 and 1.2, nothing older; the client presents the server name "Device". The TLS layer reads
// the plain stream only as far as each TLS record reaches, so nothing the phone sent after the
// hand-over is read ahead or lost.
#pragma once

#include <memory>
#include <string_view>

#include "core/result.hpp"
#include "tevrin/device_connection.hpp"
#include "tevrin/device_error.hpp"
#include "tevrin/pairing_file.hpp"

namespace zeva::tevrin {

inline constexpr std::string_view kDeviceServerName = "Device";

// The client configuration of one TLS start, made from a pairing record. Opaque; it lives as long
// as the TLS stream made with it.
class DeviceTlsConfig {
 public:
  struct State;
  explicit DeviceTlsConfig(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Prepares the TLS library once per process (later calls return at once).
void install_crypto_provider();

// From the pairing record: RootCertificate as the one trust anchor (`Tls` when it is not a
// certificate), the first private key of HostPrivateKey (`PemParseFailed` when there is none that
// reads), HostCertificate with that key as this computer's identity (`Tls` when either is unusable or
// they do not match), and the phone's verifier over the root's key (`TlsBuilderFailed`).
Result<DeviceTlsConfig, DeviceError> device_tls_config(const PairingFile& pairing);

// Turns the connection's plain stream into a TLS client session. `legacy` (a phone older than
// version 5) only adds a warning: such a phone needs SSL versions this client does not speak.
// A configuration failure leaves the plain stream in place; from the hand-over on, the connection
// has no stream until the handshake succeeds, and after a failed handshake (`Socket`, also for a
// refused phone certificate) it has none for good: the socket is closed, nothing stays half open.
// A connection without a stream gives NoEstablishedConnection.
Result<void, DeviceError> start_tls_session(DeviceConnection& connection, const PairingFile& pairing, bool legacy);

}  // namespace zeva::tevrin
