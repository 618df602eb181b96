/*
 * Builds the PEM certificates and private key for a pairing. generate_pairing_certificates checks
 * the phone's key, takes the caller's host key or generates one, uses it to sign a certificate for
 * itself and one for the phone's key, and encodes the results as PEM. build_pairing_certificate
 * fills one X509, adds the extensions and signs last, because the signature covers everything set
 * before it. Failures travel up as text through TRY, and unique_ptr owners free the OpenSSL
 * objects on early returns.
 */
#include "tevrin/pairing_certificates.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "tevrin/openssl_util.hpp"
#include "tevrin/pem.hpp"

namespace zeva::tevrin {
namespace {

// 10000-01-01T00:00:00Z: a certificate time from here on has no encoding.
constexpr int64_t kYear10000 = 253'402'300'800;

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, ossl::Deleter<T, Free>>;

// The phone's key: one "RSA PUBLIC KEY" block whose body is exactly a PKCS#1 RSAPublicKey that the
// checks below accept.
Result<ossl::Pkey, std::string> phone_public_key(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_utf8(text)) return fail("the phone's public key is not UTF-8 text");
  const PemBlock block = TRY(pem_first_block(text));
  if (block.label != "RSA PUBLIC KEY")
    return fail(fmt::format("the phone's public key is labelled `{}`, not `RSA PUBLIC KEY`", utf8_lossy(block.label)));
  const unsigned char* p = block.der.data();
  // d2i_PublicKey moves p past what it parsed, which lets the check below notice bytes left over
  // in the PEM body.
  ossl::Pkey key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(block.der.size())));
  if (!key) return fail(ossl::error_text("the phone's public key is not a PKCS#1 RSA public key"));
  if (p != block.der.data() + block.der.size()) return fail("the phone's public key is followed by other bytes");
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  // Both pointers start null, so OpenSSL allocates the numbers and the Bignum owners below free
  // them, even if only one was delivered.
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n_raw);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e_raw);
  const ossl::Bignum n(n_raw), e(e_raw);
  if (!n || !e) return fail(ossl::error_text("reading the phone's public key"));
  if (BN_num_bits(n.get()) > kMaxPhoneKeyBits)
    return fail(fmt::format("the phone's key has {} bits, more than {}", BN_num_bits(n.get()), kMaxPhoneKeyBits));
  if (!BN_is_odd(n.get())) return fail("the phone's key has an even modulus");
  // Needing two bits excludes the odd value 1 and admits 3; the limit of 33 bits admits up to 2^33
  // - 1. The common 65537 has 17 bits and passes when the modulus is larger.
  if (!BN_is_odd(e.get()) || BN_num_bits(e.get()) < 2 || BN_num_bits(e.get()) > 33 || BN_cmp(e.get(), n.get()) >= 0)
    return fail("the phone's key has an unacceptable public exponent");
  return key;
}

Result<ossl::Pkey, std::string> new_host_key() {
  // The bit count is a variadic argument that OpenSSL reads as size_t, so the cast is required: an
  // int passed here would have the wrong type.
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kPairingKeyBits)));
  if (!key) return fail(ossl::error_text("generating the host key"));
  return key;
}

// PKCS#8 PEM of the key. The DER and the Base64 made on the way are wiped before they are released.
Result<SecretBytes, std::string> private_key_pem(EVP_PKEY* key) {
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(key));
  if (!p8) return fail(ossl::error_text("encoding the host key"));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and returns its length; this function then owns it
  // and needs that length again to wipe it on release.
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (n <= 0) return fail(ossl::error_text("encoding the host key"));
  std::string pem = pem_encode("PRIVATE KEY", std::span<const uint8_t>(der, static_cast<size_t>(n)));
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  // out must be built before pem is wiped, or it would be built from zeros.
  SecretBytes out{std::string_view(pem)};
  OPENSSL_cleanse(pem.data(), pem.size());
  return out;
}

Result<void, std::string> add_extension(X509* cert, int nid, void* value, bool critical) {
  // value must point to the OpenSSL structure that belongs to nid, since a void pointer gives the
  // compiler nothing to check. It is encoded into the certificate, so the caller still owns and
  // frees it.
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) != 1)
    return fail(ossl::error_text(fmt::format("adding the {} extension", OBJ_nid2sn(nid))));
  return {};
}

// cert must already hold its public key, from which the first extension is computed. Extensions
// are appended, so the order of the calls is their order in the DER.
Result<void, std::string> add_template_extensions(X509* cert) {
  // subjectKeyIdentifier: SHA-1 over the subjectPublicKey bits (the BIT STRING's content without its
  // unused-bits octet).
  const ASN1_BIT_STRING* spk = X509_get0_pubkey_bitstr(cert);
  if (!spk) return fail(ossl::error_text("reading the certificate's public key"));
  Hasher sha1(Hasher::Kind::Sha1);
  sha1.update(std::span<const uint8_t>(ASN1_STRING_get0_data(spk), static_cast<size_t>(ASN1_STRING_length(spk))));
  const std::vector<uint8_t> ski = sha1.finish();
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> ski_value(ASN1_OCTET_STRING_new());
  if (!ski_value || !ASN1_OCTET_STRING_set(ski_value.get(), ski.data(), static_cast<int>(ski.size())))
    return fail(ossl::error_text("building the subjectKeyIdentifier"));
  TRY_VOID(add_extension(cert, NID_subject_key_identifier, ski_value.get(), false));

  Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(BASIC_CONSTRAINTS_new());
  if (!bc) return fail(ossl::error_text("building basicConstraints"));
  bc->ca = 0xFF;  // DER TRUE; no pathLenConstraint
  TRY_VOID(add_extension(cert, NID_basic_constraints, bc.get(), true));

  Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> ku(ASN1_BIT_STRING_new());
  // Bit 0 is the highest bit of the first octet, so bits 5 and 6 are 0x04 and 0x02, and the value
  // is the octet 0x06 with one unused bit.
  if (!ku || !ASN1_BIT_STRING_set_bit(ku.get(), 5, 1) || !ASN1_BIT_STRING_set_bit(ku.get(), 6, 1))
    return fail(ossl::error_text("building keyUsage"));  // bit 5 keyCertSign, bit 6 cRLSign
  return add_extension(cert, NID_key_usage, ku.get(), true);
}

}  // namespace

Result<std::vector<uint8_t>, std::string> build_pairing_certificate(EVP_PKEY* signing_key, EVP_PKEY* public_key,
                                                                    std::optional<std::string_view> common_name,
                                                                    CertificateTime now) {
  ossl::Name name(X509_NAME_new());
  if (!name) return fail(ossl::error_text("building the certificate name"));
  // Without a common name no entry is added and the name stays empty. The -1 appends the entry and
  // the 0 starts a new name component for it.
  if (common_name &&
      !X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                  reinterpret_cast<const unsigned char*>(common_name->data()),
                                  static_cast<int>(common_name->size()), -1, 0))
    return fail(ossl::error_text("building the certificate name"));

  const int64_t not_before = now.time_since_epoch().count();
  if (not_before < 0) return fail(fmt::format("system time before unix epoch: {}s", -not_before));
  // The last accepted start is 147,819,772,799, which puts notAfter at 253,402,300,799, one second
  // before kYear10000. Comparing with a difference of constants keeps a huge clock value from
  // overflowing a sum.
  if (not_before > kYear10000 - 1 - kPairingCertificateLifetimeSeconds)
    return fail("the certificate's validity would end after the year 9999");

  ossl::Cert cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) ||
      !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) || !X509_set_subject_name(cert.get(), name.get()) ||
      !X509_set_issuer_name(cert.get(), name.get()) ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                     static_cast<time_t>(not_before + kPairingCertificateLifetimeSeconds)) ||
      !X509_set_pubkey(cert.get(), public_key))
    return fail(ossl::error_text("building the certificate"));
  // This must follow X509_set_pubkey above and precede the signature below.
  TRY_VOID(add_template_extensions(cert.get()));
  // RSASSA-PKCS1-v1_5 with SHA-256: OpenSSL's default padding for an RSA signing key.
  if (X509_sign(cert.get(), signing_key, EVP_sha256()) <= 0) return fail(ossl::error_text("signing the certificate"));
  return ossl::cert_to_der(cert.get());
}

Result<PairingCertificates, std::string> generate_pairing_certificates(std::span<const uint8_t> device_public_key,
                                                                       EVP_PKEY* host_key, CertificateTime now) {
  // The phone's key is checked first, so a refused one costs no key generation.
  const ossl::Pkey phone_key = TRY(phone_public_key(device_public_key));
  ossl::Pkey fresh;
  // fresh owns a generated key until the function returns; a key passed in is only borrowed and
  // never freed here.
  if (!host_key) {
    fresh = TRY(new_host_key());
    host_key = fresh.get();
  }
  const std::vector<uint8_t> host_der = TRY(build_pairing_certificate(host_key, host_key, std::nullopt, now));
  const std::vector<uint8_t> device_der = TRY(build_pairing_certificate(host_key, phone_key.get(), "Device", now));
  PairingCertificates out;
  out.host_certificate = pem_encode("CERTIFICATE", host_der);
  out.device_certificate = pem_encode("CERTIFICATE", device_der);
  out.host_private_key = TRY(private_key_pem(host_key));
  return out;
}

}  // namespace zeva::tevrin
