// The key and certificates a new pairing needs, made from the phone's public key. One fresh RSA
// key serves as both host and root key, one certificate with an empty name (signed by that key) as
// both host and root certificate; the phone's certificate (CN=Device) carries the phone's key and
// is signed by the host key too.
//
// Both certificates follow one template: X.509 v3, serial 1, issuer equal to subject, notBefore the
// clock in whole seconds and notAfter 105,582,528,000 seconds later (UTCTime up to 2049, then
// GeneralizedTime), rsaEncryption key, then subjectKeyIdentifier (SHA-1 of the subjectPublicKey
// bits), basicConstraints (critical, cA) and keyUsage (critical, keyCertSign and cRLSign), signed
// sha256WithRSAEncryption.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>
#include "core/result.hpp"
#include "tevrin/secret_bytes.hpp"

namespace zeva::tevrin {

// notAfter - notBefore: 1,222,020 days.
inline constexpr int64_t kPairingCertificateLifetimeSeconds = 105'582'528'000;
inline constexpr int kPairingKeyBits = 2048;
// A phone key with a larger modulus is refused.
inline constexpr int kMaxPhoneKeyBits = 4096;

struct PairingCertificates {
  std::string host_certificate;    // PEM "CERTIFICATE", also the root certificate
  std::string device_certificate;  // PEM "CERTIFICATE"
  SecretBytes host_private_key;    // PEM "PRIVATE KEY" (PKCS#8), also the root key
};

// A clock reading in whole seconds (wide enough for the dates the template can reach).
using CertificateTime = std::chrono::sys_seconds;
inline CertificateTime certificate_time_now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// `device_public_key`: the phone's DevicePublicKey as lockdown answers it, UTF-8 PEM text of one
// "RSA PUBLIC KEY" (PKCS#1) block; an odd modulus of at most 4096 bits and an odd exponent from 3
// to 2^33 - 1 below the modulus. `host_key`: the RSA key to use, or nothing for a fresh 2048-bit key
// (exponent 65537) from OpenSSL's generator, which the kernel's random source seeds. `now`: the
// clock reading for both certificates. Every PEM text ends with a line feed. The error is the
// cause's text; no partial output is returned.
Result<PairingCertificates, std::string> generate_pairing_certificates(std::span<const uint8_t> device_public_key,
                                                                       EVP_PKEY* host_key = nullptr,
                                                                       CertificateTime now = certificate_time_now());

// One certificate of the template (its DER): `public_key` signed by `signing_key`, the subject
// "CN={common_name}" (a UTF8String) or the empty name.
Result<std::vector<uint8_t>, std::string> build_pairing_certificate(EVP_PKEY* signing_key, EVP_PKEY* public_key,
                                                                    std::optional<std::string_view> common_name,
                                                                    CertificateTime now);

}  // namespace zeva::tevrin
