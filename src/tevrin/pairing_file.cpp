/*
 * Converts pairing records between property lists and PairingFile, with RawPairingFile as the step
 * between. Reading checks the fields' types, duplicates and presence first, then turns the stored
 * certificates from PEM into DER; writing brings certificates and private keys to PEM and emits
 * the fields in a fixed order. The Field enum, kKeys and the seen array share one index, which
 * ties reader and writer to the same key names. Copies of the private keys made for the XML are
 * wiped before pairing_file_to_xml returns its result.
 */
#include "tevrin/pairing_file.hpp"

#include <openssl/crypto.h>

#include <array>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "plist/plist.hpp"
#include "tevrin/pem.hpp"

namespace zeva::tevrin {
namespace {

constexpr std::string_view kPairingFileTarget = "tevrin::pairing_file";
constexpr std::string_view kCertificate = "CERTIFICATE";
constexpr std::string_view kPrivateKey = "PRIVATE KEY";

// The keys in the order the writer emits them, and the order in which missing ones are reported.
enum Field : size_t {
  // These values index kKeys and the reader's seen array, so a new field needs its name at the
  // same position in kKeys. kFieldCount must stay last, as it sizes both arrays.
  DeviceCertificate, HostPrivateKey, HostCertificate, RootPrivateKey, RootCertificate, SystemBUID, HostID,
  EscrowBag, WiFiMACAddress, UDID, kFieldCount
};
constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "DeviceCertificate", "HostPrivateKey", "HostCertificate", "RootPrivateKey", "RootCertificate",
    "SystemBUID",        "HostID",         "EscrowBag",       "WiFiMACAddress", "UDID"};
// EscrowBag and UDID are left out because a record may lack them; the writer then omits their keys
// too.
constexpr Field kRequired[] = {DeviceCertificate, HostPrivateKey, HostCertificate, RootPrivateKey,
                               RootCertificate,   SystemBUID,     HostID,          WiFiMACAddress};

std::string invalid_type(const plist::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", plist::type_name(v.type()), expected);
}

// Only plist data is accepted here: a string is an error even if it holds PEM text, whereas
// text_field takes both forms.
Result<std::vector<uint8_t>, std::string> bytes_field(const plist::Value& v) {
  if (const plist::Data* d = v.as_data()) return d->bytes;
  return fail(invalid_type(v, "a byte array"));
}

// A string, or data holding UTF-8 text.
Result<std::string, std::string> text_field(const plist::Value& v) {
  if (const std::string* s = v.as_string()) return *s;
  if (const plist::Data* d = v.as_data()) {
    std::string text(d->bytes.begin(), d->bytes.end());
    if (!is_utf8(text)) return fail("invalid value: byte array, expected a string");
    return text;
  }
  return fail(invalid_type(v, "a string"));
}

// The stored bytes pass through ensure_pem first because the block search works on PEM text. The
// search result, or its error text, goes back unchanged.
Result<std::vector<uint8_t>, std::string> certificate_der(const std::vector<uint8_t>& stored) {
  const std::vector<uint8_t> pem = ensure_pem(stored, kCertificate);
  return pem_find_block(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()), kCertificate);
}

// The detailed cause goes only to the log; the caller gets a fixed UnexpectedResponse text.
Result<PairingFile, DeviceError> convert(RawPairingFile raw) {
  auto record = raw_to_pairing_file(std::move(raw));
  if (!record) {
    logf(Level::Warn, kPairingFileTarget, "Unable to convert raw pairing file into pairing file: {}", record.error());
    return unexpected(DeviceError::unexpected_response("failed to convert raw pairing file into pairing file"));
  }
  return std::move(*record);
}

plist::Data data_of(std::vector<uint8_t> bytes) { return plist::Data{std::move(bytes)}; }
// Copies the key out of SecretBytes into an ordinary vector, which pairing_file_to_xml has to wipe
// itself.
plist::Data data_of(const SecretBytes& s) { return plist::Data{std::vector<uint8_t>(s.bytes().begin(), s.bytes().end())}; }

}  // namespace

// Fails on the first problem met in dictionary order, so a wrong type or a duplicate is reported
// before any missing field. No PEM or DER is examined here; that is left to raw_to_pairing_file.
Result<RawPairingFile, std::string> raw_pairing_file_from_value(const plist::Value& value) {
  const plist::Dictionary* d = value.as_dictionary();
  if (!d) return fail(invalid_type(value, "struct RawPairingFile"));
  RawPairingFile raw;
  std::array<bool, kFieldCount> seen{};
  for (const plist::Entry& e : *d) {
    // Linear search for the key's index; f ends at kFieldCount when no name matches. "HostID", for
    // example, stops at 6.
    size_t f = 0;
    while (f < kFieldCount && kKeys[f] != e.key) ++f;
    if (f == kFieldCount) continue;  // unknown keys (DevicePublicKey, ...) are skipped with their values
    if (seen[f]) return fail(fmt::format("duplicate field `{}`", kKeys[f]));
    // Presence is tracked apart from the value, so an empty string or empty data still counts as
    // present.
    seen[f] = true;
    switch (static_cast<Field>(f)) {
      case DeviceCertificate: raw.device_certificate = TRY(bytes_field(e.value)); break;
      case HostPrivateKey: raw.host_private_key = SecretBytes(TRY(bytes_field(e.value))); break;
      case HostCertificate: raw.host_certificate = TRY(bytes_field(e.value)); break;
      case RootPrivateKey: raw.root_private_key = SecretBytes(TRY(bytes_field(e.value))); break;
      case RootCertificate: raw.root_certificate = TRY(bytes_field(e.value)); break;
      case SystemBUID: raw.system_buid = TRY(text_field(e.value)); break;
      case HostID: raw.host_id = TRY(text_field(e.value)); break;
      case EscrowBag: raw.escrow_bag = TRY(bytes_field(e.value)); break;
      case WiFiMACAddress: raw.wifi_mac_address = TRY(text_field(e.value)); break;
      case UDID: raw.udid = TRY(text_field(e.value)); break;
      case kFieldCount: break;
    }
  }
  // The order of kRequired decides which gap is named: a record lacking both HostID and
  // WiFiMACAddress fails with "missing field `HostID`".
  for (Field f : kRequired)
    if (!seen[f]) return fail(fmt::format("missing field `{}`", kKeys[f]));
  return raw;
}

// Only the certificates are decoded and can fail. The private keys move over in whatever form they
// were stored, without being parsed, so a malformed key is not noticed here.
Result<PairingFile, std::string> raw_to_pairing_file(RawPairingFile raw) {
  PairingFile p;
  p.device_certificate = TRY(certificate_der(raw.device_certificate));
  p.host_certificate = TRY(certificate_der(raw.host_certificate));
  p.root_certificate = TRY(certificate_der(raw.root_certificate));
  p.host_private_key = std::move(raw.host_private_key);
  p.root_private_key = std::move(raw.root_private_key);
  p.system_buid = std::move(raw.system_buid);
  p.host_id = std::move(raw.host_id);
  p.wifi_mac_address = std::move(raw.wifi_mac_address);
  p.escrow_bag = std::move(raw.escrow_bag);
  p.udid = std::move(raw.udid);
  return p;
}

// Private keys go through ensure_pem here although the opposite direction leaves them as stored,
// so a record read and written again can differ in its key bytes.
RawPairingFile pairing_file_to_raw(PairingFile p) {
  RawPairingFile raw;
  raw.device_certificate = ensure_pem(p.device_certificate, kCertificate);
  raw.host_certificate = ensure_pem(p.host_certificate, kCertificate);
  raw.root_certificate = ensure_pem(p.root_certificate, kCertificate);
  raw.host_private_key = SecretBytes(ensure_pem(p.host_private_key.bytes(), kPrivateKey));
  raw.root_private_key = SecretBytes(ensure_pem(p.root_private_key.bytes(), kPrivateKey));
  raw.system_buid = std::move(p.system_buid);
  raw.host_id = std::move(p.host_id);
  raw.wifi_mac_address = std::move(p.wifi_mac_address);
  raw.escrow_bag = std::move(p.escrow_bag);
  raw.udid = std::move(p.udid);
  return raw;
}

Result<PairingFile, DeviceError> pairing_file_from_bytes(std::span<const uint8_t> bytes) {
  // The lambda gives TRY a function to return from, so plist syntax errors and field errors meet
  // in one result, with one log line and one fixed error text.
  auto fields = [&]() -> Result<RawPairingFile, std::string> {
    const plist::Value v = TRY(plist::read(bytes).transform_error([](plist::PlistError e) { return std::move(e.message); }));
    return raw_pairing_file_from_value(v);
  }();
  if (!fields) {
    logf(Level::Warn, kPairingFileTarget, "Unable to convert bytes to raw pairing file: {}", fields.error());
    return unexpected(DeviceError::unexpected_response("failed to parse raw pairing file from bytes"));
  }
  return convert(std::move(*fields));
}

Result<PairingFile, DeviceError> pairing_file_from_value(const plist::Value& value) {
  // Unlike pairing_file_from_bytes, a field error here keeps its own text and becomes a Plist
  // error; only a failed certificate conversion ends as UnexpectedResponse.
  RawPairingFile raw = TRY(raw_pairing_file_from_value(value).transform_error(&DeviceError::plist));
  return convert(std::move(raw));
}

// Takes the record by value, so a caller that still needs it must pass a copy. The append order
// below sets the order of the keys and should stay in step with Field.
Result<std::vector<uint8_t>, DeviceError> pairing_file_to_xml(PairingFile record) {
  RawPairingFile raw = pairing_file_to_raw(std::move(record));
  plist::Dictionary d;
  d.append(std::string(kKeys[DeviceCertificate]), data_of(std::move(raw.device_certificate)));
  d.append(std::string(kKeys[HostPrivateKey]), data_of(raw.host_private_key));
  d.append(std::string(kKeys[HostCertificate]), data_of(std::move(raw.host_certificate)));
  d.append(std::string(kKeys[RootPrivateKey]), data_of(raw.root_private_key));
  d.append(std::string(kKeys[RootCertificate]), data_of(std::move(raw.root_certificate)));
  d.append(std::string(kKeys[SystemBUID]), std::move(raw.system_buid));
  d.append(std::string(kKeys[HostID]), std::move(raw.host_id));
  if (raw.escrow_bag) d.append(std::string(kKeys[EscrowBag]), data_of(std::move(*raw.escrow_bag)));
  d.append(std::string(kKeys[WiFiMACAddress]), std::move(raw.wifi_mac_address));
  if (raw.udid) d.append(std::string(kKeys[UDID]), std::move(*raw.udid));
  plist::Value root(std::move(d));
  // The result is not checked until the wipe below has run, so the key copies are cleared even
  // when writing fails.
  auto xml = plist::write_xml(root);
  // The dictionary's copies of the keys go the way of the record's own.
  for (Field f : {HostPrivateKey, RootPrivateKey}) {
    // find can be dereferenced without a check because both keys were appended unconditionally
    // above; making either optional would break this.
    plist::Data* key = root.as_dictionary()->find(kKeys[f])->as_data_mut();
    OPENSSL_cleanse(key->bytes.data(), key->bytes.size());
  }
  if (!xml) return unexpected(DeviceError::from_plist(std::move(xml).error()));
  std::vector<uint8_t> out(xml->begin(), xml->end());
  // The text holds both private keys as well, and it is wiped only after out has taken its copy.
  OPENSSL_cleanse(xml->data(), xml->size());
  return out;
}

// Shows just the sizes of keys, certificates and escrow bag, so their contents stay out of debug
// text; the identifiers are printed in full.
std::string debug_render(const PairingFile& p) {
  return fmt::format(
      "PairingFile {{ DeviceCertificate: {} bytes, HostPrivateKey: <{} bytes>, HostCertificate: {} bytes, "
      "RootPrivateKey: <{} bytes>, RootCertificate: {} bytes, SystemBUID: \"{}\", HostID: \"{}\", EscrowBag: {}, "
      "WiFiMACAddress: \"{}\", UDID: {} }}",
      p.device_certificate.size(), p.host_private_key.size(), p.host_certificate.size(), p.root_private_key.size(),
      p.root_certificate.size(), p.system_buid, p.host_id,
      p.escrow_bag ? fmt::format("{} bytes", p.escrow_bag->size()) : std::string("None"), p.wifi_mac_address,
      p.udid ? fmt::format("\"{}\"", *p.udid) : std::string("None"));
}

}  // namespace zeva::tevrin
