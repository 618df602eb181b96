/*
 * Checks that a provider built from a listed device record opens tagged connections to the phone's
 * ports, fetches the pair record and passes failures on as the right error kind. The fixture
 * starts a simulated service on a Unix socket, attaches one phone with three port handlers, lists
 * it through a plain client and builds the provider from that record. The tests then go only
 * through the provider and compare the results with the requests the service recorded.
 */
#include <gtest/gtest.h>

#include "device_service/phone_crypto.hpp"
#include "device_service/simulated_device_service.hpp"
#include "support/test_support.hpp"
#include "tevrin/provider.hpp"

namespace zeva::tevrin {
namespace {

using K = DeviceError::Kind;

struct ProviderFixture : ::testing::Test {
  // A failed ASSERT here ends the setup and GoogleTest skips the test body, so the tests can use
  // `service` and `provider` without checking them.
  void SetUp() override {
    service = test::SimulatedDeviceService::start_unix(dir / "usbmuxd");
    ASSERT_TRUE(service);
    test::SimulatedPhone phone;
    phone.udid = "00008101-000A1B2C3D4E5F60";
    phone.device_id = 42;
    // Echoes each frame back until the peer closes, so a reply shows which connection it came
    // from.
    phone.services[62078] = [](test::PeerSocket& s) {
      while (auto d = s.read_plist_frame()) {
        if (!s.write_plist_frame(plist::Value(*d))) return;
      }
    };
    // A service that breaks its first frame: a length, then half the body, then the socket closes.
    phone.services[1001] = [](test::PeerSocket& s) {
      // The view needs its explicit length because the bytes start with NULs. The prefix reads as
      // 64 but only five body bytes follow, so the reader meets the end of the stream inside the
      // body.
      if (s.read_plist_frame()) s.write_all(std::string_view("\0\0\0\x40<?xml", 9));
    };
    // A service that claims a frame of 4 GiB.
    phone.services[1002] = [](test::PeerSocket& s) {
      if (s.read_plist_frame()) s.write_all(std::string_view("\xff\xff\xff\xff", 4));
      // Waits for the client so that the socket stays open. Otherwise the client could meet an end
      // of stream instead of judging the length.
      s.read_exact(1);
    };
    service->attach(phone);
    auto ep = UsbmuxdEndpoint::parse(service->endpoint_text());
    ASSERT_TRUE(ep);
    // This client's listing is the first request the service records, ahead of anything the
    // provider sends.
    auto c = UsbmuxdClient::open(*ep, 0);
    ASSERT_TRUE(c);
    auto list = c->list_devices();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    provider.emplace(provider_for_device((*list)[0], *ep, "zeva"));
  }
  // Members are destroyed in reverse order: the provider, then the service, then the folder that
  // holds its socket.
  test::TempDir dir;
  std::unique_ptr<test::SimulatedDeviceService> service;
  std::optional<UsbmuxdProvider> provider;
};

TEST_F(ProviderFixture, TakesItsFieldsFromTheRecordAndPrintsThemInOrder) {
  EXPECT_EQ(provider->tag(), 42u);
  EXPECT_EQ(provider->device_id(), 42u);
  EXPECT_EQ(provider->udid(), "00008101-000A1B2C3D4E5F60");
  EXPECT_EQ(provider->label(), "zeva");
  const std::string d = provider->debug();
  EXPECT_EQ(d.rfind("UsbmuxdProvider {", 0), 0u);
  size_t at = 0;
  for (const char* field : {"addr: ", "tag: 42", "udid: ", "device_id: 42", "label: \"zeva\""}) {
    // Each search starts where the previous field was found, so a field printed too early is not
    // found and fails the test.
    const size_t pos = d.find(field, at);
    ASSERT_NE(pos, std::string::npos) << field << " in " << d;
    at = pos;
  }
}

TEST_F(ProviderFixture, EachConnectIsItsOwnSocketTaggedWithTheDeviceId) {
  // The setup has already used a connection, so the test counts from here and not from zero.
  const size_t before = service->connections_accepted();
  auto a = provider->connect(62078);
  auto b = provider->connect(62078);
  ASSERT_TRUE(a) << a.error().debug();
  ASSERT_TRUE(b) << b.error().debug();
  EXPECT_EQ(service->connections_accepted(), before + 2);
  EXPECT_EQ(a->label(), "zeva");
  EXPECT_FALSE(a->udid());
  plist::Dictionary ping;
  ping.append("Request", "A");
  plist::Dictionary pong;
  pong.append("Request", "B");
  // Sent in the opposite order to the connects: if the two shared a stream or were swapped, A and
  // B would come back on the wrong side.
  ASSERT_TRUE(b->send_plist(pong));
  ASSERT_TRUE(a->send_plist(ping));
  EXPECT_EQ(*a->read_plist()->find("Request")->as_string(), "A");
  EXPECT_EQ(*b->read_plist()->find("Request")->as_string(), "B");
  const auto reqs = service->requests();
  // Starts at 1 because request 0 is the setup's listing, which was not sent by the provider.
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].tag, 42u) << reqs[i].message_type();

  // The phone has no handler on port 1. The service itself answers here, so the kind is Usbmuxd
  // and not Socket.
  auto refused = provider->connect(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::Usbmuxd);
  EXPECT_EQ(refused.error().display(), "device refused connection");
}

TEST_F(ProviderFixture, APhoneServiceThatBreaksItsFrameGivesSocketErrors) {
  struct Case {
    uint16_t port;
    std::string text;
  };
  const Case cases[] = {
      {1001, "early eof"},
      {1002, "plist frame of 4294967295 bytes is over the limit of 67108864 bytes"},
  };
  // Connecting and sending succeed in both cases; the failure appears only when the reply is read.
  // `text` tells the cases apart, while `display` is the same for both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto conn = provider->connect(c.port);
    ASSERT_TRUE(conn) << conn.error().debug();
    plist::Dictionary req;
    req.append("Request", "GetValue");
    ASSERT_TRUE(conn->send_plist(req));
    auto r = conn->read_plist();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Socket);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().display(), "device socket io failed");
  }
}

TEST_F(ProviderFixture, ThePairRecordIsAskedForAgainOnEveryCall) {
  // One provider sees three states in turn: no record, three unreadable bytes, then a real record.
  // A result kept from an earlier call would make a later step fail.
  auto missing = provider->pairing_file();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing PairRecordData in pair record response");
  // A stored record that is not a pairing record fails with the reader's error.
  service->set_pair_record(provider->udid(), {1, 2, 3});
  auto unreadable = provider->pairing_file();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "failed to parse raw pairing file from bytes");
  const test::TestPairing made = test::make_test_pairing(test::cached_rsa_key(0).get());
  service->set_pair_record(provider->udid(), made.record_bytes());
  auto found = provider->pairing_file();
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(found->host_id, made.host_id);
  EXPECT_EQ(found->device_certificate, made.device_certificate);
  const auto reqs = service->requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs.back().message_type(), "ReadPairRecord");
  EXPECT_EQ(reqs.back().tag, 42u);
  EXPECT_EQ(*reqs.back().body.find("PairRecordID")->as_string(), provider->udid());
}

TEST_F(ProviderFixture, AServiceThatIsGoneIsASocketError) {
  // The provider keeps only the endpoint it was given, so the loss of the service shows at the
  // next connect.
  service.reset();
  auto r = provider->connect(62078);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Socket);
}

}  // namespace
}  // namespace zeva::tevrin
