/*
 * Exchanges request and reply dictionaries with the lockdown service and builds two larger jobs on
 * them, pairing and opening a phone service. connect_service runs the steps in order: connect,
 * start a session under TLS, read the phone's identifier, ask for a port, then open a second
 * connection to that port. The legacy flag is worked out once, from ProductVersion, and handed to
 * both TLS handshakes. lockdown_pair starts no session and repeats its request while the phone's
 * answer is pending.
 */
#include "tevrin/services/lockdown.hpp"

#include <openssl/crypto.h>

#include <charconv>

#include <fmt/format.h>

#include "core/log.hpp"
#include "tevrin/pairing_certificates.hpp"
#include "tevrin/sni.hpp"

namespace zeva::tevrin {
namespace {

constexpr std::string_view kLockdownTarget = "tevrin::services::lockdown";

plist::Data certificate_data(std::string_view text) { return plist::Data{std::vector<uint8_t>(text.begin(), text.end())}; }

// Null covers both a missing key and a value that is not a boolean, so callers can tell these from
// an explicit false. lockdown_start_session refuses null, while lockdown_start_service takes it as
// false.
const bool* bool_at(const plist::Dictionary& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  return v ? v->as_bool() : nullptr;
}

// The Pair request. `record` is what the phone needs to trust this computer: it holds no private key.
plist::Dictionary pair_request(const std::string& label, std::optional<std::string_view> host_name,
                               const plist::Dictionary& record) {
  plist::Dictionary options;
  options.append("ExtendedPairingErrors", true);
  plist::Dictionary req;
  req.append("Label", label);
  req.append("Request", "Pair");
  if (host_name) req.append("HostName", std::string(*host_name));
  req.append("PairRecord", record);
  req.append("ProtocolVersion", "2");
  req.append("PairingOptions", std::move(options));
  return req;
}

}  // namespace

Result<LockdownConnection, DeviceError> lockdown_connect(const DeviceProvider& provider) {
  return LockdownConnection(TRY(provider.connect(kLockdownPort)));
}

Result<plist::Value, DeviceError> lockdown_get_value(LockdownConnection& lockdown, std::optional<std::string_view> key,
                                                     std::optional<std::string_view> domain) {
  DeviceConnection& conn = lockdown.connection();
  plist::Dictionary req;
  req.append("Label", conn.label());
  req.append("Request", "GetValue");
  if (key) req.append("Key", std::string(*key));
  if (domain) req.append("Domain", std::string(*domain));
  TRY_VOID(conn.send_plist(req));
  plist::Dictionary reply = TRY(conn.read_plist());
  // A reply without Value is an error, so a caller that can do without the value has to ignore the
  // failure, as lockdown_start_session does for ProductVersion and connect_service for
  // UniqueDeviceID.
  plist::Value* value = reply.find("Value");
  if (!value) return unexpected(DeviceError::unexpected_response("missing Value in GetValue response"));
  return std::move(*value);
}

bool is_legacy_product_version(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  // std::from_chars does not accept a plus sign, so one is removed here; a second one makes the
  // parse fail.
  if (major.starts_with('+')) major.remove_prefix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  // The whole part before the dot must be digits. "4.3.5" gives 4 and is legacy, "16.2" gives 16
  // and is not, and "4b.1" stops at the b, so it counts as not legacy, as does an empty text.
  return !major.empty() && ec == std::errc() && end == major.data() + major.size() && value <= 255 && value < 5;
}

Result<bool, DeviceError> lockdown_start_session(LockdownConnection& lockdown, const PairingFile& pairing) {
  DeviceConnection& conn = lockdown.connection();
  if (!conn.has_stream()) return unexpected(DeviceError(DeviceError::Kind::NoEstablishedConnection));
  // Read before StartSession because the TLS step below needs the flag. A failed read or a value
  // that is not text does not end the call; the phone is then treated as not legacy.
  const auto version = lockdown_get_value(lockdown, "ProductVersion");
  const bool legacy = version && version->as_string() && is_legacy_product_version(*version->as_string());

  plist::Dictionary req;
  req.append("Label", conn.label());
  req.append("Request", "StartSession");
  req.append("HostID", pairing.host_id);
  req.append("SystemBUID", pairing.system_buid);
  TRY_VOID(conn.send_plist(req));
  const plist::Dictionary reply = TRY(conn.read_plist());
  const bool* ssl = bool_at(reply, "EnableSessionSSL");
  if (!ssl) return unexpected(DeviceError::unexpected_response("missing EnableSessionSSL in StartSession response"));
  if (!*ssl) return unexpected(DeviceError::unexpected_response("EnableSessionSSL is false in StartSession response"));
  const plist::Value* id = reply.find("SessionID");
  // Set before the TLS handshake, so the id is kept even when the handshake fails. A reply without
  // a text SessionID clears the id of an earlier session.
  lockdown.set_session_id(id && id->as_string() ? std::optional<std::string>(*id->as_string()) : std::nullopt);

  // The StartSession reply must be read in full before this, since the handshake takes over the
  // same stream; later requests on conn go through TLS.
  TRY_VOID(start_tls_session(conn, pairing, legacy));
  return legacy;
}

Result<StartedService, DeviceError> lockdown_start_service(LockdownConnection& lockdown, std::string_view service) {
  DeviceConnection& conn = lockdown.connection();
  plist::Dictionary req;
  req.append("Request", "StartService");
  req.append("Service", std::string(service));
  TRY_VOID(conn.send_plist(req));
  const plist::Dictionary reply = TRY(conn.read_plist());
  StartedService started;
  const bool* ssl = bool_at(reply, "EnableServiceSSL");
  // A missing EnableServiceSSL means no TLS on the service's port.
  started.tls = ssl && *ssl;
  const plist::Value* port = reply.find("Port");
  if (!port || !port->as_integer()) {
    log(Level::Error, kLockdownTarget, "Response didn't contain an integer port");
    return unexpected(DeviceError::unexpected_response("missing Port in StartService response"));
  }
  // An integer with no unsigned form, such as a negative one, is refused here, apart from the
  // missing port above.
  const auto value = port->as_integer()->as_u64();
  if (!value) {
    log(Level::Error, kLockdownTarget, "Port isn't an unsigned integer!");
    return unexpected(DeviceError::unexpected_response("Port is not an unsigned integer in StartService response"));
  }
  started.port = static_cast<uint16_t>(*value & 0xFFFF);
  return started;
}

Result<PairingFile, DeviceError> lockdown_pair(LockdownConnection& lockdown, std::string_view host_id,
                                               std::string_view system_buid, std::optional<std::string_view> host_name,
                                               Clock& clock, std::stop_token stop) {
  // Both device values are read before a key is made or Pair is sent, so a phone that withholds
  // either one costs no key generation.
  const plist::Value public_key = TRY(lockdown_get_value(lockdown, "DevicePublicKey"));
  if (!public_key.as_data()) {
    log(Level::Warn, kLockdownTarget, "Did not get public key data response");
    return unexpected(DeviceError::unexpected_response("missing DevicePublicKey data in pair response"));
  }
  const plist::Value wifi = TRY(lockdown_get_value(lockdown, "WiFiAddress"));
  if (!wifi.as_string()) {
    log(Level::Warn, kLockdownTarget, "Did not get WiFiAddress string");
    return unexpected(DeviceError::unexpected_response("missing WiFiAddress string in pair response"));
  }
  PairingCertificates certs = TRY(generate_pairing_certificates(public_key.as_data()->bytes).transform_error([](std::string e) {
    return DeviceError::with_text(DeviceError::Kind::Tls, "making the pairing certificates: " + e);
  }));

  // What the phone is sent: every key of the new record but the private one.
  plist::Dictionary record;
  record.append("DevicePublicKey", *public_key.as_data());
  record.append("DeviceCertificate", certificate_data(certs.device_certificate));
  record.append("HostCertificate", certificate_data(certs.host_certificate));
  record.append("HostID", std::string(host_id));
  // The host certificate also serves as the root certificate, which is why one private key fills
  // both key entries of the local record further down.
  record.append("RootCertificate", certificate_data(certs.host_certificate));
  record.append("WiFiMACAddress", *wifi.as_string());
  record.append("SystemBUID", std::string(system_buid));
  // The request takes its own copy of the record at this point. The private keys must be added
  // after this line, or they would be sent to the phone.
  const plist::Dictionary request = pair_request(lockdown.connection().label(), host_name, record);

  DeviceConnection& conn = lockdown.connection();
  plist::Dictionary reply;
  for (;;) {
    TRY_VOID(conn.send_plist(request));
    auto answer = conn.read_plist();
    if (answer) {
      reply = std::move(*answer);
      break;
    }
    // Just the pending answer leads to another round, with the same request and so the same
    // certificates. Any other error, a broken stream included, ends the pairing.
    if (answer.error().kind() != DeviceError::Kind::PairingDialogResponsePending) return unexpected(std::move(answer).error());
    // The user has not answered the phone's trust dialog yet: ask again, unless the program stops.
    if (!clock.sleep_for(kPairingRetryInterval, stop)) return unexpected(std::move(answer).error());
  }

  // The local record also keeps the key, as both root and host key, and the phone's escrow bag.
  const auto key = [&] { return plist::Data{{certs.host_private_key.bytes().begin(), certs.host_private_key.bytes().end()}}; };
  record.append("RootPrivateKey", key());
  record.append("HostPrivateKey", key());
  // The escrow bag comes from the phone's reply, so it can be added only after the loop; a reply
  // without one leaves the entry out.
  if (const plist::Value* bag = reply.find("EscrowBag"); bag && bag->as_data()) record.append("EscrowBag", *bag->as_data());
  plist::Value value(std::move(record));
  // The result is held, whether it succeeded or failed, until the wipe below has run; returning
  // early on an error would skip the wipe.
  auto pairing = pairing_file_from_value(value);
  // The record's copies of the key go the way of the certificates' own (wiped when released).
  for (std::string_view k : {"RootPrivateKey", "HostPrivateKey"}) {
    // Both entries were appended above as data, which is why neither lookup is tested for null.
    // Renaming a key there means renaming it in this list too.
    plist::Data* copy = value.as_dictionary()->find(k)->as_data_mut();
    OPENSSL_cleanse(copy->bytes.data(), copy->bytes.size());
  }
  return pairing;
}

Result<DeviceConnection, DeviceError> connect_service(const DeviceProvider& provider, std::string_view service) {
  LockdownConnection lockdown = TRY(lockdown_connect(provider));
  const PairingFile pairing = TRY(provider.pairing_file());
  const bool legacy = TRY(lockdown_start_session(lockdown, pairing));
  std::optional<std::string> udid;
  // A phone that does not give its identifier still gets a connection, just without a udid;
  // mobilebackup2_backup then depends on its caller for a source.
  if (auto v = lockdown_get_value(lockdown, "UniqueDeviceID"); v && v->as_string()) {
    // A name from the phone that holds a NUL byte is refused: it would name another folder later.
    if (v->as_string()->find('\0') == std::string::npos)
      udid = *v->as_string();
    else
      log(Level::Warn, kLockdownTarget, "UniqueDeviceID holds a NUL byte; the connection goes on without it");
  }
  const StartedService started = TRY(lockdown_start_service(lockdown, service));
  DeviceConnection connection = TRY(provider.connect(started.port));
  if (started.tls) {
    // The service runs on a stream of its own, which the lockdown session's TLS does not cover, so
    // it needs a second handshake with the pairing record and the legacy flag found earlier.
    const PairingFile again = TRY(provider.pairing_file());
    TRY_VOID(start_tls_session(connection, again, legacy));
  }
  if (udid) connection.set_udid(std::move(*udid));
  return connection;
}

}  // namespace zeva::tevrin
