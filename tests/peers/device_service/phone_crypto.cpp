#include "device_service/phone_crypto.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "plist/plist.hpp"

namespace zeva::test {
namespace {

[[noreturn]] void crypto_failed(const char* what) {
  std::fprintf(stderr, "simulated phone: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

X509* cert_from_der(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

std::vector<uint8_t> cert_der(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) crypto_failed("i2d_X509");
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// The phone's client check: the computer must present exactly the certificate it paired with.
int client_certificate_is_the_paired_one(X509_STORE_CTX* store, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* expected = static_cast<const std::vector<uint8_t>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  X509* presented = X509_STORE_CTX_get0_cert(store);
  return presented && cert_der(presented) == *expected ? 1 : 0;
}

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

void SslCtxFree::operator()(SSL_CTX* c) const {
  if (!c) return;
  delete static_cast<std::vector<uint8_t>*>(SSL_CTX_get_app_data(c));
  SSL_CTX_free(c);
}

TestKey cached_rsa_key(int slot) {
  static std::mutex mu;
  static std::array<TestKey, 3> keys;
  std::lock_guard lk(mu);
  TestKey& k = keys.at(static_cast<size_t>(slot));
  if (!k) {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    if (!raw) crypto_failed("EVP_PKEY_Q_keygen");
    k = TestKey(raw, PkeyFree{});
  }
  return k;
}

std::string rsa_public_key_pem(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PublicKey(key, &der);  // PKCS#1 RSAPublicKey for an RSA key
  if (n <= 0) crypto_failed("i2d_PublicKey");
  BIO* bio = BIO_new(BIO_s_mem());
  if (!PEM_write_bio(bio, "RSA PUBLIC KEY", "", der, n)) crypto_failed("PEM_write_bio");
  OPENSSL_free(der);
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

std::string private_key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)) crypto_failed("PEM_write_bio_PrivateKey");
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

std::string certificate_pem(const std::vector<uint8_t>& der) {
  X509* cert = cert_from_der(der);
  if (!cert) crypto_failed("d2i_X509");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string out = bio_text(bio);
  BIO_free(bio);
  X509_free(cert);
  return out;
}

std::vector<uint8_t> make_certificate(EVP_PKEY* subject_key, EVP_PKEY* signer, const std::string& common_name) {
  X509* c = X509_new();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, subject_key);
  X509_NAME* name = X509_NAME_new();
  if (!common_name.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
  X509_set_subject_name(c, name);
  X509_set_issuer_name(c, name);
  X509_NAME_free(name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(c, ex, -1);
  X509_EXTENSION_free(ex);
  if (!X509_sign(c, signer, EVP_sha256())) crypto_failed("X509_sign");
  std::vector<uint8_t> der = cert_der(c);
  X509_free(c);
  return der;
}

TestPairing make_test_pairing(EVP_PKEY* phone_key, const std::string& device_name) {
  TestPairing p;
  p.host_key = cached_rsa_key(1);
  p.host_certificate = make_certificate(p.host_key.get(), p.host_key.get(), "");
  p.device_certificate = make_certificate(phone_key, p.host_key.get(), device_name);
  return p;
}

std::vector<uint8_t> TestPairing::record_bytes() const {
  const std::string host_pem = certificate_pem(host_certificate);
  const std::string key_pem = private_key_pem(host_key.get());
  plist::Dictionary d;
  d.append("DeviceCertificate", plist::Data{bytes(certificate_pem(device_certificate))});
  d.append("HostPrivateKey", plist::Data{bytes(key_pem)});
  d.append("HostCertificate", plist::Data{bytes(host_pem)});
  d.append("RootPrivateKey", plist::Data{bytes(key_pem)});
  d.append("RootCertificate", plist::Data{bytes(host_pem)});
  d.append("SystemBUID", system_buid);
  d.append("HostID", host_id);
  if (escrow_bag) d.append("EscrowBag", plist::Data{*escrow_bag});
  d.append("WiFiMACAddress", wifi_mac_address);
  auto xml = plist::write_xml(plist::Value(std::move(d)));
  if (!xml) crypto_failed("plist::write_xml");
  return bytes(*xml);
}

std::optional<std::vector<uint8_t>> certificate_der_from_pem(const std::vector<uint8_t>& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::vector<uint8_t> der = cert_der(cert);
  X509_free(cert);
  return der;
}

std::vector<std::string> pair_request_problems(const plist::Dictionary& request, EVP_PKEY* phone_key,
                                               const std::string& wifi_mac_address) {
  std::vector<std::string> problems;
  auto text = [&](const plist::Dictionary& d, std::string_view key) -> std::string {
    const plist::Value* v = d.find(key);
    return v && v->as_string() ? *v->as_string() : std::string();
  };
  if (text(request, "ProtocolVersion") != "2") problems.push_back("ProtocolVersion is not \"2\"");
  if (text(request, "Label").empty()) problems.push_back("no Label");
  const plist::Value* options = request.find("PairingOptions");
  const plist::Value* extended = options && options->as_dictionary() ? options->as_dictionary()->find("ExtendedPairingErrors") : nullptr;
  if (!extended || !extended->as_bool() || !*extended->as_bool()) problems.push_back("no ExtendedPairingErrors");
  const plist::Value* rv = request.find("PairRecord");
  const plist::Dictionary* record = rv ? rv->as_dictionary() : nullptr;
  if (!record) {
    problems.push_back("no PairRecord dictionary");
    return problems;
  }
  std::vector<std::string> keys;
  for (const auto& e : *record) keys.push_back(e.key);
  const std::vector<std::string> expected_keys = {"DevicePublicKey", "DeviceCertificate", "HostCertificate", "HostID",
                                                  "RootCertificate", "WiFiMACAddress",    "SystemBUID"};
  if (keys != expected_keys) problems.push_back(fmt::format("PairRecord keys are {}", fmt::join(keys, ", ")));
  for (const auto& k : keys)
    if (k.find("PrivateKey") != std::string::npos) problems.push_back("PairRecord carries " + k);

  auto data = [&](std::string_view key) -> std::vector<uint8_t> {
    const plist::Value* v = record->find(key);
    return v && v->as_data() ? v->as_data()->bytes : std::vector<uint8_t>();
  };
  if (data("DevicePublicKey") != bytes(rsa_public_key_pem(phone_key))) problems.push_back("DevicePublicKey is not the phone's");
  if (text(*record, "WiFiMACAddress") != wifi_mac_address) problems.push_back("WiFiMACAddress is not the phone's");
  if (text(*record, "HostID").empty() || text(*record, "SystemBUID").empty()) problems.push_back("no HostID or SystemBUID");
  if (data("RootCertificate") != data("HostCertificate")) problems.push_back("RootCertificate differs from HostCertificate");

  const auto host_der = certificate_der_from_pem(data("HostCertificate"));
  const auto device_der = certificate_der_from_pem(data("DeviceCertificate"));
  if (!host_der || !device_der) {
    problems.push_back("a certificate is not PEM X.509");
    return problems;
  }
  X509* host = cert_from_der(*host_der);
  X509* device = cert_from_der(*device_der);
  EVP_PKEY* host_key = X509_get0_pubkey(host);
  if (X509_verify(host, host_key) != 1) problems.push_back("HostCertificate is not self-signed");
  if (X509_verify(device, host_key) != 1) problems.push_back("DeviceCertificate is not signed by the host key");
  if (EVP_PKEY_eq(X509_get0_pubkey(device), phone_key) != 1) problems.push_back("DeviceCertificate is not for the phone's key");
  X509_free(host);
  X509_free(device);
  ERR_clear_error();
  return problems;
}

std::unique_ptr<SSL_CTX, SslCtxFree> phone_tls_context(const std::vector<uint8_t>& certificate, EVP_PKEY* key,
                                                       const std::vector<uint8_t>& client_certificate, int max_version) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) crypto_failed("SSL_CTX_new");
  SSL_CTX_set_app_data(ctx.get(), new std::vector<uint8_t>(client_certificate));
  X509* cert = cert_from_der(certificate);
  if (!cert || SSL_CTX_use_certificate(ctx.get(), cert) != 1) crypto_failed("SSL_CTX_use_certificate");
  X509_free(cert);
  if (SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) crypto_failed("SSL_CTX_use_PrivateKey");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), client_certificate_is_the_paired_one, nullptr);
  return ctx;
}

}  // namespace zeva::test
