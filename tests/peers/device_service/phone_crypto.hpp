// The simulated phone's cryptography, written with OpenSSL on the test side only (never with the
// device library's own code, which the tests check against it): RSA keys, certificates, a pairing
// record as a phone and Apple's service would hold it, the checks a phone makes on a Pair request,
// and the phone's TLS server context.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plist/value.hpp"

namespace zeva::test {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using TestKey = std::shared_ptr<EVP_PKEY>;

// A 2048-bit RSA key made once per process for each slot (key generation is slow under the
// sanitizers): slot 0 is the phone's, slot 1 a computer's that paired earlier, slot 2 a stranger's.
TestKey cached_rsa_key(int slot);

// "-----BEGIN RSA PUBLIC KEY-----" (PKCS#1), as a phone answers DevicePublicKey.
std::string rsa_public_key_pem(EVP_PKEY* key);
// "-----BEGIN PRIVATE KEY-----" (PKCS#8).
std::string private_key_pem(EVP_PKEY* key);
std::string certificate_pem(const std::vector<uint8_t>& der);

// A certificate for `subject_key` signed by `signer`, named CN=`common_name` (empty: the empty name),
// valid from an hour ago for a week, with the CA flag.
std::vector<uint8_t> make_certificate(EVP_PKEY* subject_key, EVP_PKEY* signer, const std::string& common_name);

// A computer that paired with the phone earlier: what the phone remembers of it and the record
// Apple's service keeps for it.
struct TestPairing {
  std::string host_id = "5C2C6C3A-1B7E-4C0D-9E55-6B2F8D9A0E11";
  std::string system_buid = "00000000-1111-2222-3333-444444444444";
  std::string wifi_mac_address = "a4:83:e7:00:11:22";
  TestKey host_key;                          // also the root key
  std::vector<uint8_t> host_certificate;     // DER, also the root certificate
  std::vector<uint8_t> device_certificate;   // DER: the phone's key, signed by the host key
  std::optional<std::vector<uint8_t>> escrow_bag = std::vector<uint8_t>{0xE5, 0xC0, 0xBA, 0x90};
  // The record as Apple's service stores it: an XML property list with PEM certificates and keys.
  std::vector<uint8_t> record_bytes() const;
};
// Host key slot 1, certificates made for `phone_key`; the phone's certificate names `device_name`.
TestPairing make_test_pairing(EVP_PKEY* phone_key, const std::string& device_name = "Device");

// What a phone checks in a Pair request before it shows its trust dialog. Nothing when the request
// is sound, else each problem found.
std::vector<std::string> pair_request_problems(const plist::Dictionary& request, EVP_PKEY* phone_key,
                                               const std::string& wifi_mac_address);

// The phone's TLS server: `certificate` (DER) with `key`; a client must present `client_certificate`
// (DER) exactly. `max_version` 0 allows TLS 1.3.
struct SslCtxFree {
  void operator()(SSL_CTX* c) const;
};
std::unique_ptr<SSL_CTX, SslCtxFree> phone_tls_context(const std::vector<uint8_t>& certificate, EVP_PKEY* key,
                                                       const std::vector<uint8_t>& client_certificate, int max_version);

// DER of the first CERTIFICATE block of a PEM text, or nothing.
std::optional<std::vector<uint8_t>> certificate_der_from_pem(const std::vector<uint8_t>& pem);

}  // namespace zeva::test
