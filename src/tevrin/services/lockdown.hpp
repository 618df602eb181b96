// The lockdown client: the phone's gatekeeper service on device port 62078. It reads device values,
// opens a session under TLS with the pairing record's host identity, asks the phone to start a
// service and says on which port, and pairs a phone that has no pairing record yet. connect_service
// is the one way every phone service gets a ready connection.
//
// Every call blocks until the phone answers or the stream fails; callers run it on the blocking
// pool. Requests are XML property lists; lockdown's error strings become DeviceError members.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "plist/value.hpp"
#include "tevrin/device_connection.hpp"
#include "tevrin/device_error.hpp"
#include "tevrin/pairing_file.hpp"
#include "tevrin/provider.hpp"

namespace zeva::tevrin {

inline constexpr uint16_t kLockdownPort = 62078;
// While the phone shows its trust dialog, the Pair request goes again after this long.
inline constexpr std::chrono::seconds kPairingRetryInterval{1};

class LockdownConnection {
 public:
  explicit LockdownConnection(DeviceConnection connection) : connection_(std::move(connection)) {}

  DeviceConnection& connection() { return connection_; }
  // The SessionID of the last successful StartSession, when it carried one.
  const std::optional<std::string>& session_id() const { return session_id_; }
  void set_session_id(std::optional<std::string> id) { session_id_ = std::move(id); }

 private:
  DeviceConnection connection_;
  std::optional<std::string> session_id_;
};

struct StartedService {
  uint16_t port = 0;
  bool tls = false;  // EnableServiceSSL
};

// A plain connection to port 62078; nothing is sent.
Result<LockdownConnection, DeviceError> lockdown_connect(const DeviceProvider& provider);

// GetValue: the reply's Value, of whatever type (with a domain and no key, the whole domain).
Result<plist::Value, DeviceError> lockdown_get_value(LockdownConnection& lockdown, std::optional<std::string_view> key,
                                                     std::optional<std::string_view> domain = std::nullopt);

// Whether a ProductVersion names a system older than version 5: the part before the first "." is a
// decimal number from 0 to 255 (one leading "+" allowed) below 5.
bool is_legacy_product_version(std::string_view version);

// StartSession with the record's HostID and SystemBUID, then TLS over the lockdown stream. Returns
// the legacy flag (a phone older than version 5, from ProductVersion; a failed read leaves it clear).
Result<bool, DeviceError> lockdown_start_session(LockdownConnection& lockdown, const PairingFile& pairing);

// StartService (after a session): the port to connect to and whether TLS is required there.
Result<StartedService, DeviceError> lockdown_start_service(LockdownConnection& lockdown, std::string_view service);

// Pairs this computer with a phone that has no pairing record: reads DevicePublicKey and WiFiAddress,
// makes a fresh host key and the certificates, and sends Pair. While the phone answers
// PairingDialogResponsePending (its trust dialog is open), the request goes again every second, with
// no limit, sleeping on `clock`; a stop request ends the wait at once with that pending error. The
// request carries what the phone needs to trust this computer and never a private key: the keys stay
// in the returned record only. Storing the record (SavePairRecord) is the caller's step.
Result<PairingFile, DeviceError> lockdown_pair(LockdownConnection& lockdown, std::string_view host_id,
                                               std::string_view system_buid, std::optional<std::string_view> host_name,
                                               Clock& clock, std::stop_token stop = {});

// A connection ready for a phone service: lockdown, the pairing record from the provider, a session,
// the phone's UniqueDeviceID (kept as the connection's udid when it reads, holds no NUL byte), then
// StartService, a connection to the port it names and TLS there when the phone asks for it. The
// lockdown connection is dropped before returning; any failure drops everything opened so far.
Result<DeviceConnection, DeviceError> connect_service(const DeviceProvider& provider, std::string_view service);

}  // namespace zeva::tevrin
