// The pairing record of one phone: the certificates and keys of the trust between this computer and
// the phone, the identifiers this computer presents to it, the phone's Wi-Fi address and the escrow
// bag it handed out. Apple's device service stores it (ReadPairRecord / SavePairRecord) as a property
// list whose certificates and keys are PEM text; in memory the certificates are DER.
//
// The readers accept records whose certificates were stored as PEM, bare Base64 or raw DER. The
// private keys are kept as stored (PEM text), never parsed or validated here, and never printed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "plist/value.hpp"
#include "tevrin/device_error.hpp"
#include "tevrin/secret_bytes.hpp"

namespace zeva::tevrin {

// The property-list form: certificates and keys as stored (PEM text in practice).
struct RawPairingFile {
  std::vector<uint8_t> device_certificate;   // DeviceCertificate
  SecretBytes host_private_key;              // HostPrivateKey
  std::vector<uint8_t> host_certificate;     // HostCertificate
  SecretBytes root_private_key;              // RootPrivateKey
  std::vector<uint8_t> root_certificate;     // RootCertificate
  std::string system_buid;                   // SystemBUID
  std::string host_id;                       // HostID
  std::optional<std::vector<uint8_t>> escrow_bag;  // EscrowBag
  std::string wifi_mac_address;              // WiFiMACAddress
  std::optional<std::string> udid;           // UDID
};

// The in-memory form: the three certificates as DER.
struct PairingFile {
  std::vector<uint8_t> device_certificate;
  SecretBytes host_private_key;
  std::vector<uint8_t> host_certificate;
  SecretBytes root_private_key;
  std::vector<uint8_t> root_certificate;
  std::string system_buid;
  std::string host_id;
  std::optional<std::vector<uint8_t>> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;

  friend bool operator==(const PairingFile&, const PairingFile&) = default;
};

// A readable rendering for diagnostics: identifiers and sizes; the keys show only their length.
std::string debug_render(const PairingFile& p);

// The record in the bytes of an XML or binary property list. Any reader failure is
// UnexpectedResponse "failed to parse raw pairing file from bytes", a certificate that cannot be
// decoded UnexpectedResponse "failed to convert raw pairing file into pairing file" (each with a
// warning on `tevrin::pairing_file`).
Result<PairingFile, DeviceError> pairing_file_from_bytes(std::span<const uint8_t> bytes);
// The record in a property-list dictionary (keys it does not know, such as DevicePublicKey, are
// skipped). A field-rule failure is `Plist` with the reader's text; certificates as above.
Result<PairingFile, DeviceError> pairing_file_from_value(const plist::Value& value);
// The XML property-list document of the record, keys in the stored order; absent optional fields
// write no key.
Result<std::vector<uint8_t>, DeviceError> pairing_file_to_xml(PairingFile record);

// The field rules shared by both readers. Errors: "duplicate field `{}`", "invalid type: {}, expected
// {}", "invalid value: {}, expected {}", "missing field `{}`".
Result<RawPairingFile, std::string> raw_pairing_file_from_value(const plist::Value& value);
// Certificates from PEM (or bare Base64 or DER, normalised first) to DER; the error is the PEM
// reader's text.
Result<PairingFile, std::string> raw_to_pairing_file(RawPairingFile raw);
// Certificates armoured as PEM again; keys armoured only when they are not PEM already.
RawPairingFile pairing_file_to_raw(PairingFile record);

}  // namespace zeva::tevrin
