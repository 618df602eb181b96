/*
 * Makes a throwaway certificate authority and a server certificate signed by it, then writes both
 * and the server's key as PEM files. make builds the CA first, because the leaf takes its issuer
 * name, its authority key identifier and its signature from it. Each certificate gets its
 * extensions before X509_sign, since the signature covers them. The CA's private key is freed
 * without being written, so nothing more can be signed by that CA afterwards.
 */
#include "peers/http_server/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <arpa/inet.h>

namespace zeva::test {
namespace {

[[noreturn]] void certificates_failed(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) certificates_failed("EVP_EC_gen");
  return k;
}

// The context tells OpenSSL which certificates to read: "hash" takes the public key of cert, and
// "keyid" copies the identifier out of issuer. X509_add_ext stores a copy, so ex is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ex) certificates_failed("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting one hour in the past keeps the certificate valid when clocks differ a little.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

void write_pem(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (!f) certificates_failed("fopen");
  if (cert && !PEM_write_X509(f, cert)) certificates_failed("PEM_write_X509");
  if (key && !PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)) certificates_failed("PEM_write_PrivateKey");
  std::fclose(f);
}

bool is_ip(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestCertificates TestCertificates::make(const std::filesystem::path& folder, const std::vector<std::string>& extra) {
  std::filesystem::create_directories(folder);
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // This must come before the leaf is built, whose "keyid:always" fails if the CA has no key
  // identifier.
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  if (!X509_sign(ca, ca_key, EVP_sha256())) certificates_failed("X509_sign (CA)");

  EVP_PKEY* key = new_key();
  X509* leaf = new_cert(key, "localhost", 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& n : extra) san += (is_ip(n) ? ",IP:" : ",DNS:") + n;
  add_ext(leaf, ca, NID_subject_alt_name, san.c_str());
  add_ext(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf, ca, NID_ext_key_usage, "serverAuth");
  add_ext(leaf, ca, NID_authority_key_identifier, "keyid:always");
  if (!X509_sign(leaf, ca_key, EVP_sha256())) certificates_failed("X509_sign (leaf)");

  TestCertificates t{folder / "ca.pem", folder / "cert.pem", folder / "key.pem"};
  write_pem(t.ca_file, ca, nullptr);
  write_pem(t.cert_file, leaf, nullptr);
  write_pem(t.key_file, nullptr, key);
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  return t;
}

}  // namespace zeva::test
