// The pairing record: PEM normalisation, the two readers with their field rules, and the writer,
// against records made with test-side OpenSSL.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "device_service/phone_crypto.hpp"
#include "plist/plist.hpp"
#include "tevrin/pairing_file.hpp"
#include "tevrin/pem.hpp"

namespace zeva::tevrin {
namespace {

using K = DeviceError::Kind;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(EnsurePem, ArmoursWhatIsNotPemAlready) {
  const std::string b76 = std::string(76, 'A') + "\r\n" + std::string(76, 'B') + "\n" + std::string(4, 'C');
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", {}, "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----"},
      {"PEM with CRLF stays as it is", bytes("-----BEGIN X-----\r\nQUJD\r\n-----END X-----\r\n"),
       "-----BEGIN X-----\r\nQUJD\r\n-----END X-----\r\n"},
      {"several blocks stay", bytes("-----BEGIN A-----\nQQ==\n-----END A-----\n-----BEGIN B-----\nQg==\n-----END B-----\n"),
       "-----BEGIN A-----\nQQ==\n-----END A-----\n-----BEGIN B-----\nQg==\n-----END B-----\n"},
      {"76-column Base64 is wrapped again at 64", bytes(b76),
       "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n" + std::string(12, 'A') + std::string(52, 'B') + "\n" +
           std::string(24, 'B') + "CCCC\n-----END CERTIFICATE-----"},
      {"64 characters make one line", bytes(std::string(64, 'Q')),
       "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'Q') + "\n-----END CERTIFICATE-----"},
      {"65 make two", bytes(std::string(65, 'Q')),
       "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'Q') + "\nQ\n-----END CERTIFICATE-----"},
      {"tabs stay in the body", bytes("QU\tJD"), "-----BEGIN CERTIFICATE-----\nQU\tJD\n-----END CERTIFICATE-----"},
      {"a begin prefix without an end is Base64 again", bytes("-----BEGIN"),
       "-----BEGIN CERTIFICATE-----\nLS0tLS1CRUdJTg==\n-----END CERTIFICATE-----"},
      {"raw DER is Base64", {0x30, 0x82, 0x01, 0x0A}, "-----BEGIN CERTIFICATE-----\nMIIBCg==\n-----END CERTIFICATE-----"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(ensure_pem(c.in, "CERTIFICATE")), c.out) << c.name;
}

// A record as Apple's service keeps it, made by test-side code for a real phone key.
struct PairingRecordTest : ::testing::Test {
  test::TestPairing made = test::make_test_pairing(test::cached_rsa_key(0).get());
  plist::Dictionary stored() const {
    auto v = plist::read(made.record_bytes());
    EXPECT_TRUE(v);
    return *v->as_dictionary();
  }
  static plist::Dictionary with(plist::Dictionary d, const std::string& key, plist::Value v) {
    d.set(key, std::move(v));
    return d;
  }
  static plist::Dictionary without(plist::Dictionary d, std::initializer_list<std::string_view> keys) {
    for (auto k : keys) d.erase(k);
    return d;
  }
};

TEST_F(PairingRecordTest, ReadsTheStoredFormsOfCertificatesAndTexts) {
  const std::string host_pem = test::certificate_pem(made.host_certificate);
  struct Case {
    std::string name;
    plist::Dictionary record;
  };
  const Case cases[] = {
      {"as stored", stored()},
      {"with the phone's public key, skipped", with(stored(), "DevicePublicKey", plist::Data{bytes("x")})},
      {"certificate as raw DER", with(stored(), "HostCertificate", plist::Data{made.host_certificate})},
      {"certificate as bare Base64 lines",
       with(stored(), "HostCertificate", plist::Data{bytes(host_pem.substr(28, host_pem.size() - 28 - 26))})},
      {"a PUBLIC KEY block before the certificate",
       with(stored(), "HostCertificate", plist::Data{bytes("-----BEGIN PUBLIC KEY-----\nQUJD\n-----END PUBLIC KEY-----\n" + host_pem)})},
      {"SystemBUID as UTF-8 data", with(stored(), "SystemBUID", plist::Data{bytes(made.system_buid)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto xml = plist::write_xml(plist::Value(c.record));
    ASSERT_TRUE(xml);
    auto from_bytes = pairing_file_from_bytes(bytes(*xml));
    ASSERT_TRUE(from_bytes) << from_bytes.error().debug();
    auto from_value = pairing_file_from_value(plist::Value(c.record));
    ASSERT_TRUE(from_value) << from_value.error().debug();
    EXPECT_EQ(*from_bytes, *from_value);
    EXPECT_EQ(from_bytes->host_certificate, made.host_certificate);
    EXPECT_EQ(from_bytes->root_certificate, made.host_certificate);
    EXPECT_EQ(from_bytes->device_certificate, made.device_certificate);
    EXPECT_EQ(from_bytes->host_private_key.text(), test::private_key_pem(made.host_key.get()));
    EXPECT_EQ(from_bytes->system_buid, made.system_buid);
    EXPECT_EQ(from_bytes->host_id, made.host_id);
    EXPECT_EQ(from_bytes->wifi_mac_address, made.wifi_mac_address);
    EXPECT_EQ(from_bytes->escrow_bag, made.escrow_bag);
    EXPECT_FALSE(from_bytes->udid);
  }
}

TEST_F(PairingRecordTest, RefusesBrokenRecordsWithTheReadersTexts) {
  plist::Dictionary twice = stored();
  twice.append("HostID", "outro");
  struct Case {
    std::string name;
    plist::Value record;
    std::string value_error;  // what the value reader says (`Plist` text), or empty for a conversion failure
  };
  const Case cases[] = {
      {"HostID twice", plist::Value(twice), "duplicate field `HostID`"},
      {"two required fields missing", plist::Value(without(stored(), {"WiFiMACAddress", "HostCertificate"})),
       "missing field `HostCertificate`"},
      {"a certificate as text", plist::Value(with(stored(), "DeviceCertificate", "texto")),
       "invalid type: string, expected a byte array"},
      {"an identifier as a number", plist::Value(with(stored(), "HostID", 7)), "invalid type: integer, expected a string"},
      {"an identifier as data that is not UTF-8", plist::Value(with(stored(), "UDID", plist::Data{{0xFF, 0xFE}})),
       "invalid value: byte array, expected a string"},
      {"not a dictionary", plist::Value(plist::Array{}), "invalid type: array, expected struct RawPairingFile"},
      {"a certificate that does not decode", plist::Value(with(stored(), "RootCertificate", plist::Data{bytes("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----")})), ""},
      {"no certificate block", plist::Value(with(stored(), "HostCertificate", plist::Data{bytes("-----BEGIN PUBLIC KEY-----\nQUJD\n-----END PUBLIC KEY-----")})), ""},
      {"a begin line without its end", plist::Value(with(stored(), "DeviceCertificate", plist::Data{bytes("-----BEGIN CERTIFICATE-----\nQUJD\n-----END")})), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    auto from_value = pairing_file_from_value(c.record);
    ASSERT_FALSE(from_value);
    if (!c.value_error.empty()) {
      EXPECT_EQ(from_value.error().kind(), K::Plist);
      EXPECT_EQ(from_value.error().text(), c.value_error);
    } else {
      EXPECT_EQ(from_value.error().kind(), K::UnexpectedResponse);
      EXPECT_EQ(from_value.error().text(), "failed to convert raw pairing file into pairing file");
      EXPECT_TRUE(logs->contains("Unable to convert raw pairing file into pairing file: "));
    }
    // From bytes every reader failure is the one UnexpectedResponse, with its warning.
    auto xml = plist::write_xml(c.record);
    ASSERT_TRUE(xml);
    auto from_bytes = pairing_file_from_bytes(bytes(*xml));
    ASSERT_FALSE(from_bytes);
    EXPECT_EQ(from_bytes.error().kind(), K::UnexpectedResponse);
    EXPECT_EQ(from_bytes.error().text(), c.value_error.empty() ? "failed to convert raw pairing file into pairing file"
                                                               : "failed to parse raw pairing file from bytes");
    if (!c.value_error.empty()) {
      EXPECT_TRUE(logs->contains("Unable to convert bytes to raw pairing file: "));
    }
  }
  EXPECT_EQ(pairing_file_from_bytes(bytes("not a property list")).error().text(), "failed to parse raw pairing file from bytes");
}

TEST_F(PairingRecordTest, WritesWhatItReadsAndNeverPrintsAKey) {
  plist::Dictionary d = stored();
  d.set("SystemBUID", plist::Data{bytes(made.system_buid)});
  d.set("UDID", "00008101-000A1B2C3D4E5F60");
  auto xml = plist::write_xml(plist::Value(d));
  ASSERT_TRUE(xml);
  auto record = pairing_file_from_bytes(bytes(*xml));
  ASSERT_TRUE(record) << record.error().debug();

  const std::string rendered = debug_render(*record);
  EXPECT_EQ(rendered.find("PRIVATE KEY"), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("HostID: \"" + made.host_id + "\""), std::string::npos) << rendered;

  auto written = pairing_file_to_xml(*record);
  ASSERT_TRUE(written) << written.error().debug();
  auto doc = plist::read(*written);
  ASSERT_TRUE(doc);
  const plist::Dictionary& out = *doc->as_dictionary();
  std::vector<std::string> keys;
  for (const auto& e : out) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"DeviceCertificate", "HostPrivateKey", "HostCertificate", "RootPrivateKey",
                                            "RootCertificate", "SystemBUID", "HostID", "EscrowBag", "WiFiMACAddress", "UDID"}));
  EXPECT_EQ(*out.find("SystemBUID")->as_string(), made.system_buid);  // text stored as data comes back a string
  EXPECT_TRUE(text(out.find("HostCertificate")->as_data()->bytes).ends_with("\n-----END CERTIFICATE-----"));
  EXPECT_EQ(text(out.find("HostPrivateKey")->as_data()->bytes), test::private_key_pem(made.host_key.get()));

  auto again = pairing_file_from_bytes(*written);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, *record);

  // Optional fields that are absent write no key.
  PairingFile bare = *record;
  bare.escrow_bag.reset();
  bare.udid.reset();
  auto bare_doc = plist::read(*pairing_file_to_xml(bare));
  ASSERT_TRUE(bare_doc);
  EXPECT_FALSE(bare_doc->as_dictionary()->contains("EscrowBag"));
  EXPECT_FALSE(bare_doc->as_dictionary()->contains("UDID"));
  EXPECT_EQ(*pairing_file_from_bytes(*pairing_file_to_xml(bare)), bare);
}

}  // namespace
}  // namespace zeva::tevrin
