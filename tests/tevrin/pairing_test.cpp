// Pairing a new computer with the simulated phone: the trust dialog's wait, acceptance and refusal,
// storing the record with the device service and using it for a session.
#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "phone_fixture.hpp"
#include "tevrin/services/lockdown.hpp"
#include "tevrin/usbmuxd/client.hpp"

namespace zeva::tevrin {
namespace {

using K = DeviceError::Kind;
using testing::PhoneFixture;

constexpr std::string_view kHostId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

struct Pairing : PhoneFixture {
  std::string buid() {
    auto client = UsbmuxdClient::open(endpoint, 0);
    EXPECT_TRUE(client);
    return *client->read_buid();
  }
  Result<PairingFile, DeviceError> pair(Clock& clock, std::stop_token stop = {}) {
    LockdownConnection conn = TRY(lockdown_connect(*provider));
    return lockdown_pair(conn, kHostId, buid(), "zeva", clock, stop);
  }
  size_t pair_requests() const { return lockdown->requests().with("Request", "Pair").size(); }
};

TEST_F(Pairing, ANewHostWaitsForTheTrustDialogThenStoresAndUsesItsRecord) {
  lockdown->set_pairing_answers({3, std::nullopt});
  ManualClock clock(SystemTime{}, /*auto_advance=*/true);
  const SteadyTime start = clock.now_steady();
  auto record = pair(clock);
  ASSERT_TRUE(record) << record.error().debug();
  // Four requests, one second apart, each one the phone found sound (no private key among them).
  EXPECT_EQ(pair_requests(), 4u);
  EXPECT_EQ(clock.now_steady() - start, std::chrono::seconds(3));
  EXPECT_EQ(lockdown->pair_request_problems(), std::vector<std::string>{});
  const auto sent = lockdown->requests().with("Request", "Pair");
  EXPECT_EQ(*sent[0].find("HostName")->as_string(), "zeva");
  EXPECT_EQ(*sent[0].find("Label")->as_string(), "zeva");
  for (const auto& r : sent) EXPECT_EQ(r, sent[0]);  // the same request again

  EXPECT_EQ(record->host_id, kHostId);
  EXPECT_EQ(record->system_buid, buid());
  EXPECT_EQ(record->wifi_mac_address, "a4:83:e7:00:11:22");
  EXPECT_EQ(record->escrow_bag, (std::vector<uint8_t>{0xE5, 0xC0, 0xBA, 0x90}));
  EXPECT_EQ(record->root_certificate, record->host_certificate);
  EXPECT_EQ(record->root_private_key, record->host_private_key);
  EXPECT_TRUE(record->host_private_key.text().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_FALSE(record->udid);

  // Stored with the device service and read back through the provider, it opens a session.
  auto xml = pairing_file_to_xml(*record);
  ASSERT_TRUE(xml);
  auto client = UsbmuxdClient::open(endpoint, 0);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->save_pair_record(testing::kUdid, *xml));
  auto reread = provider->pairing_file();
  ASSERT_TRUE(reread) << reread.error().debug();
  EXPECT_EQ(*reread, *record);
  auto echo = connect_service(*provider, testing::kEchoService);
  ASSERT_TRUE(echo) << echo.error().debug();
  EXPECT_EQ(echo->udid(), testing::kUdid);
  auto proxy = connect_service(*provider, "com.apple.mobile.installation_proxy");
  EXPECT_TRUE(proxy) << proxy.error().debug();
}

TEST_F(Pairing, TheAnswerOfThePhoneDecides) {
  struct Case {
    std::string name;
    test::PairingAnswers answers;
    std::optional<K> error;
  };
  const Case cases[] = {
      {"refused after the dialog", {1, "UserDeniedPairing"}, K::UserDeniedPairing},
      {"locked", {0, "PasswordProtected"}, K::PasswordProtected},
      {"accepted without an escrow bag", {0, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lockdown->set_pairing_answers(c.answers);
    ManualClock clock(SystemTime{}, true);
    auto r = pair(clock);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_FALSE(r->escrow_bag);
    }
  }
  EXPECT_EQ(lockdown->pair_request_problems(), std::vector<std::string>{});
}

TEST_F(Pairing, StoppingEndsTheWaitAtOnce) {
  lockdown->set_pairing_answers({1000000, std::nullopt});
  ManualClock clock;  // time moves only when told: the wait lasts until the stop
  std::stop_source stop;
  std::optional<Result<PairingFile, DeviceError>> result;
  std::thread t([&] { result.emplace(pair(clock, stop.get_token())); });
  ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }));
  stop.request_stop();
  t.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind(), K::PairingDialogResponsePending);
  EXPECT_EQ(pair_requests(), 1u);
}

TEST_F(Pairing, ThePhonesKeyAndAddressMustHaveTheirTypes) {
  const std::string key_pem = test::rsa_public_key_pem(lockdown->key());
  struct Case {
    std::string key;
    plist::Value wrong, right;
    std::string error, logged;
  };
  const Case cases[] = {
      {"DevicePublicKey", plist::Value("not data"), plist::Value(plist::Data{{key_pem.begin(), key_pem.end()}}),
       "missing DevicePublicKey data in pair response", "Did not get public key data response"},
      {"WiFiAddress", plist::Value(plist::Data{{1, 2, 3}}), plist::Value("a4:83:e7:00:11:22"),
       "missing WiFiAddress string in pair response", "Did not get WiFiAddress string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    lockdown->set_value(c.key, c.wrong);
    ScopedLogCapture logs;
    ManualClock clock(SystemTime{}, true);
    auto r = pair(clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(logs->contains(c.logged));
    EXPECT_EQ(pair_requests(), 0u);
    lockdown->set_value(c.key, c.right);
  }
}

}  // namespace
}  // namespace zeva::tevrin
