// The pairing key and certificates, checked with test-side OpenSSL and with the openssl program.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "core/text.hpp"
#include "device_service/phone_crypto.hpp"
#include "support/test_support.hpp"
#include "tevrin/pairing_certificates.hpp"

namespace zeva::tevrin {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert parse_pem_certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return c;
}

std::string hex(const unsigned char* p, size_t n) { return hex_lower(std::span<const uint8_t>(p, n)); }

std::string name_der_hex(X509_NAME* name) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(name, &der);
  std::string out = hex(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string time_text(const ASN1_TIME* t) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), static_cast<size_t>(ASN1_STRING_length(t)));
}

// SHA-1 of the RSAPublicKey DER: the content of an rsaEncryption subjectPublicKey BIT STRING.
std::string key_identifier_of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PublicKey(key, &der);
  unsigned char md[20];
  unsigned int len = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha1(), nullptr);
  OPENSSL_free(der);
  return hex(md, len);
}

// Every line ends with a line feed and every body line but the last holds 64 characters.
void expect_pem_layout(const std::string& pem, const std::string& label) {
  ASSERT_TRUE(pem.ends_with("\n"));
  EXPECT_TRUE(pem.starts_with("-----BEGIN " + label + "-----\n"));
  EXPECT_TRUE(pem.ends_with("-----END " + label + "-----\n"));
  std::vector<std::string> lines;
  for (size_t at = 0; at < pem.size();) {
    const size_t nl = pem.find('\n', at);
    lines.push_back(pem.substr(at, nl - at));
    at = nl + 1;
  }
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
  EXPECT_LE(lines[lines.size() - 2].size(), 64u);
}

CertificateTime at(int64_t unix_seconds) { return CertificateTime(std::chrono::seconds(unix_seconds)); }
CertificateTime at_2026() { return at(1767225600); }  // 2026-01-01T00:00:00Z

TEST(PairingCertificates, FollowTheTemplate) {
  const test::TestKey phone = test::cached_rsa_key(0);
  auto made = generate_pairing_certificates(bytes_of(test::rsa_public_key_pem(phone.get())), nullptr, at_2026());
  ASSERT_TRUE(made) << made.error();

  // The key: PKCS#8, a fresh 2048-bit RSA key with exponent 65537, the host certificate's key.
  expect_pem_layout(std::string(made->host_private_key.text()), "PRIVATE KEY");
  BIO* kb = BIO_new_mem_buf(made->host_private_key.bytes().data(), static_cast<int>(made->host_private_key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  BIGNUM* e = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(key, "e", &e));
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_NE(EVP_PKEY_eq(key, phone.get()), 1);

  expect_pem_layout(made->host_certificate, "CERTIFICATE");
  expect_pem_layout(made->device_certificate, "CERTIFICATE");
  const Cert host = parse_pem_certificate(made->host_certificate);
  const Cert device = parse_pem_certificate(made->device_certificate);
  ASSERT_TRUE(host && device);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(host.get()), key), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(device.get()), phone.get()), 1);
  EXPECT_EQ(X509_verify(host.get(), key), 1);
  EXPECT_EQ(X509_verify(device.get(), key), 1);  // the phone's certificate is signed by the host key

  struct Expect {
    X509* cert;
    std::string name_der;
    EVP_PKEY* subject_key;
  };
  for (const Expect& x : {Expect{host.get(), "3000", key},
                          Expect{device.get(), "3011310f300d06035504030c06446576696365", phone.get()}}) {
    SCOPED_TRACE(x.name_der);
    EXPECT_EQ(X509_get_version(x.cert), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.cert)), 1);
    EXPECT_EQ(name_der_hex(X509_get_subject_name(x.cert)), x.name_der);  // CN=Device as a UTF8String (0c)
    EXPECT_EQ(name_der_hex(X509_get_issuer_name(x.cert)), x.name_der);
    EXPECT_EQ(X509_get_signature_nid(x.cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(x.cert)), V_ASN1_UTCTIME);
    EXPECT_EQ(time_text(X509_get0_notBefore(x.cert)), "260101000000Z");
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(x.cert)), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(time_text(X509_get0_notAfter(x.cert)), "53711012000000Z");
    ASSERT_EQ(X509_get_ext_count(x.cert), 3);
    const int nids[] = {NID_subject_key_identifier, NID_basic_constraints, NID_key_usage};
    const int critical[] = {0, 1, 1};
    for (int i = 0; i < 3; ++i) {
      X509_EXTENSION* ext = X509_get_ext(x.cert, i);
      EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), nids[i]);
      EXPECT_EQ(X509_EXTENSION_get_critical(ext), critical[i]);
    }
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.cert);
    ASSERT_NE(ski, nullptr);
    EXPECT_EQ(hex(ASN1_STRING_get0_data(ski), static_cast<size_t>(ASN1_STRING_length(ski))), key_identifier_of(x.subject_key));
    // basicConstraints cA TRUE with no path length; keyUsage keyCertSign and cRLSign only.
    const std::string bc = hex(ASN1_STRING_get0_data(X509_EXTENSION_get_data(X509_get_ext(x.cert, 1))),
                               static_cast<size_t>(ASN1_STRING_length(X509_EXTENSION_get_data(X509_get_ext(x.cert, 1)))));
    EXPECT_EQ(bc, "30030101ff");
    EXPECT_EQ(X509_get_key_usage(x.cert), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  }
  EVP_PKEY_free(key);

  // The openssl program reads both.
  test::TempDir dir;
  for (const auto& [file, pem] : {std::pair{"host.pem", made->host_certificate}, std::pair{"device.pem", made->device_certificate}}) {
    test::write_file(dir / file, pem);
    const std::string cmd = "openssl x509 -noout -text -in '" + (dir / file).string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    for (const char* field : {"Version: 3 (0x2)", "Serial Number: 1 (0x1)", "sha256WithRSAEncryption",
                              "Not Before: Jan  1 00:00:00 2026 GMT", "Not After : Oct 12 00:00:00 5371 GMT",
                              "Public-Key: (2048 bit)", "X509v3 Subject Key Identifier", "X509v3 Basic Constraints: critical",
                              "CA:TRUE", "X509v3 Key Usage: critical", "Certificate Sign, CRL Sign"})
      EXPECT_NE(out.find(field), std::string::npos) << file << " lacks " << field << ":\n" << out;
    if (std::string(file) == "device.pem") {
      EXPECT_NE(out.find("Subject: CN = Device"), std::string::npos) << out;
    }
  }
}

TEST(PairingCertificates, AGivenHostKeyIsUsedAndTheTimeHasItsLimits) {
  const test::TestKey phone = test::cached_rsa_key(0);
  const test::TestKey host = test::cached_rsa_key(1);
  const auto phone_pem = bytes_of(test::rsa_public_key_pem(phone.get()));
  auto made = generate_pairing_certificates(phone_pem, host.get(), at_2026());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(std::string(made->host_private_key.text()), test::private_key_pem(host.get()));

  auto before_1970 = generate_pairing_certificates(phone_pem, host.get(), at(-2));
  ASSERT_FALSE(before_1970);
  EXPECT_EQ(before_1970.error(), "system time before unix epoch: 2s");
  // 6654-03-23 puts notAfter in the year 10000.
  auto too_late = generate_pairing_certificates(phone_pem, host.get(), at(147'819'772'800));
  EXPECT_FALSE(too_late);
  auto last_day = generate_pairing_certificates(phone_pem, host.get(), at(147'819'686'400));
  EXPECT_TRUE(last_day) << last_day.error();
}

// DER of a PKCS#1 RSAPublicKey with the given modulus and exponent (big-endian magnitudes).
std::vector<uint8_t> rsa_public_key_der(std::vector<uint8_t> n, std::vector<uint8_t> e) {
  auto integer = [](std::vector<uint8_t> v) {
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    std::vector<uint8_t> out{0x02};
    if (v.size() < 128) {
      out.push_back(static_cast<uint8_t>(v.size()));
    } else {
      out.push_back(0x82);
      out.push_back(static_cast<uint8_t>(v.size() >> 8));
      out.push_back(static_cast<uint8_t>(v.size()));
    }
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  std::vector<uint8_t> body = integer(std::move(n));
  const auto ei = integer(std::move(e));
  body.insert(body.end(), ei.begin(), ei.end());
  std::vector<uint8_t> out{0x30, 0x82, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> pem(const std::string& label, const std::vector<uint8_t>& der) {
  return bytes_of("-----BEGIN " + label + "-----\n" + base64_encode(der) + "\n-----END " + label + "-----\n");
}

TEST(PairingCertificates, RefusesAPhoneKeyTheyCannotTrust) {
  const test::TestKey host = test::cached_rsa_key(1);
  std::vector<uint8_t> odd_4096(512, 0xA5), odd_4104(513, 0xA5);
  odd_4096.front() = odd_4104.front() = 0xC1;
  odd_4096.back() = odd_4104.back() = 0x01;
  std::vector<uint8_t> even = odd_4096;
  even.back() = 0x02;
  // A SubjectPublicKeyInfo of the phone's key.
  unsigned char* spki = nullptr;
  const int spki_len = i2d_PUBKEY(test::cached_rsa_key(0).get(), &spki);
  const std::vector<uint8_t> spki_der(spki, spki + spki_len);
  OPENSSL_free(spki);
  struct Case {
    std::string name;
    std::vector<uint8_t> key;
    bool accepted;
  };
  const Case cases[] = {
      {"a 4096-bit modulus", pem("RSA PUBLIC KEY", rsa_public_key_der(odd_4096, {0x01, 0x00, 0x01})), true},
      {"a 4104-bit modulus", pem("RSA PUBLIC KEY", rsa_public_key_der(odd_4104, {0x01, 0x00, 0x01})), false},
      {"an even modulus", pem("RSA PUBLIC KEY", rsa_public_key_der(even, {0x01, 0x00, 0x01})), false},
      {"an even exponent", pem("RSA PUBLIC KEY", rsa_public_key_der(odd_4096, {0x01, 0x00, 0x00})), false},
      {"an exponent of 2^33 + 1", pem("RSA PUBLIC KEY", rsa_public_key_der(odd_4096, {0x02, 0, 0, 0, 0x01})), false},
      {"an exponent of 1", pem("RSA PUBLIC KEY", rsa_public_key_der(odd_4096, {0x01})), false},
      {"a PUBLIC KEY block", pem("PUBLIC KEY", spki_der), false},
      {"bytes after the key", pem("RSA PUBLIC KEY", [&] {
         auto d = rsa_public_key_der(odd_4096, {0x01, 0x00, 0x01});
         d.push_back(0);
         return d;
       }()), false},
      {"not UTF-8", {0xFF, 0xFE, 0x00}, false},
      {"not PEM", bytes_of("MIIBCgKCAQEA"), false},
  };
  for (const Case& c : cases) {
    auto r = generate_pairing_certificates(c.key, host.get(), at_2026());
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << ": " << (r ? std::string() : r.error());
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zeva::tevrin
