/*
 * Exercises the usbmuxd client against a simulated service: listing devices, reading and saving
 * pair records, listening for events, opening a stream to a phone's port and choosing the
 * endpoint. The fixture names its service in the environment, and each client connects through
 * that setting. Tests attach phones or script the answer to one message type, make the call, then
 * check the value or the error's kind and text, often together with the requests the service
 * recorded. The record and endpoint parsers are also tested directly, without the fixture.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "device_service/simulated_device_service.hpp"
#include "support/test_support.hpp"
#include "tevrin/device_connection.hpp"
#include "tevrin/usbmuxd/client.hpp"

namespace zeva::tevrin {
namespace {

using K = DeviceError::Kind;
using test::ServiceRequest;
using test::SimulatedDeviceService;
using test::SimulatedPhone;

// A simulated service on a Unix socket of the test's own folder, named by the environment setting.
struct ServiceFixture : ::testing::Test {
  // The service must be running before the variable is set, because its endpoint text is what the
  // variable holds.
  void SetUp() override {
    service = SimulatedDeviceService::start_unix(dir / "usbmuxd");
    ASSERT_TRUE(service);
    env.emplace(std::string(kUsbmuxdEndpointVariable), service->endpoint_text());
  }
  // Opens a new connection on each call. A test that counts connections or sends several requests
  // over one socket has to keep the returned client.
  UsbmuxdClient client() {
    auto c = UsbmuxdClient::connect_socket();
    EXPECT_TRUE(c) << c.error().debug();
    return std::move(*c);
  }
  // Destroyed from the bottom up: the environment setting first, then the service, then the folder
  // with its socket.
  test::TempDir dir;
  std::unique_ptr<SimulatedDeviceService> service;
  std::optional<test::ScopedEnv> env;
};

// Calls shutdown() on the listener if the test has not finished within the timeout, so that a
// missing event fails the test instead of hanging it.
class Watchdog {
 public:
  // Keeps a reference to the listener, so it must be declared after the listener and be destroyed
  // before it.
  Watchdog(UsbmuxdListener& l, std::chrono::seconds timeout)
      : t_([this, &l, timeout] {
          std::unique_lock lk(mu_);
          // The predicate covers a test that finishes before this thread starts waiting: `done_`
          // is then already true and the wait returns at once, even though the notification came
          // too early.
          if (!cv_.wait_for(lk, timeout, [this] { return done_; })) l.shutdown();
        }) {}
  // Wakes the thread and joins it, so nothing touches the listener once the destructor returns.
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Must stay the last member: the thread starts in the constructor and uses the mutex, the
  // condition variable and `done_`, which have to be initialised by then.
  std::thread t_;
};

// Leaves the connection type at its default, which the client reads as Usb. Tests that need
// another link change the returned phone before attaching it.
SimulatedPhone usb_phone(std::string udid, uint32_t id) {
  SimulatedPhone p;
  p.udid = std::move(udid);
  p.device_id = id;
  return p;
}

// Builds the 16-byte Windows layout of an IPv4 socket address: family 2 in byte 0, port bytes left
// at zero, the four address bytes at 4 to 7. The BSD layout differs in the first two bytes only.
std::vector<uint8_t> windows_ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::vector<uint8_t> v(16, 0);
  v[0] = 2;
  v[4] = a;
  v[5] = b;
  v[6] = c;
  v[7] = d;
  return v;
}

TEST_F(ServiceFixture, ListDevicesSendsTheDocumentedPacketAndReturnsRecordsInOrder) {
  service->attach(usb_phone("00008101-000A1B2C3D4E5F60", 7));
  SimulatedPhone net = usb_phone("00008030-0011223344556677", 9);
  net.connection_type = "Network";
  net.network_address = windows_ipv4(192, 168, 0, 5);
  service->attach(net);
  SimulatedPhone odd = usb_phone("odd", 11);
  // The connection type is compared with its case: "usb" is not "USB", and the record is kept with
  // an Unknown link that carries the text.
  odd.connection_type = "usb";
  service->attach(odd);

  auto c = client();
  auto list = c.list_devices();
  ASSERT_TRUE(list) << list.error().debug();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].udid, "00008101-000A1B2C3D4E5F60");
  EXPECT_EQ((*list)[0].device_id, 7u);
  EXPECT_EQ((*list)[0].link_type.debug(), "Usb");
  EXPECT_EQ((*list)[1].link_type.debug(), "Network(192.168.0.5)");
  EXPECT_EQ((*list)[2].link_type.debug(), "Unknown(\"usb\")");

  const auto reqs = service->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const ServiceRequest& r = reqs[0];
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.message, 8u);
  EXPECT_EQ(r.tag, 0u);
  std::vector<std::string> keys;
  // The order of the keys is checked as well as their names, since a dictionary keeps its entries
  // in the order they were added.
  for (const auto& e : r.body) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "ClientVersionString", "kLibUSBMuxVersion"}));
  EXPECT_EQ(r.body.find("ClientVersionString")->as_string()->size(), 10u);
  EXPECT_EQ(*r.body.find("kLibUSBMuxVersion")->as_integer(), plist::Integer::from_signed(3));
  // The length word counts the 16-byte header and the XML body.
  auto xml = plist::write_xml(plist::Value(r.body));
  EXPECT_EQ(r.length, 16 + xml->size());
}

TEST_F(ServiceFixture, SeveralRequestsFollowOneAnotherOnOneClient) {
  service->set_buid("BUID-1");
  auto c = client();
  EXPECT_TRUE(c.list_devices());
  auto buid = c.read_buid();
  ASSERT_TRUE(buid);
  EXPECT_EQ(*buid, "BUID-1");
  const std::vector<uint8_t> record = {'<', 'p', '>'};
  ASSERT_TRUE(c.save_pair_record("UDID-1", record));
  // Looks into the service's own store, so the save is proven separately from the read that
  // follows.
  EXPECT_EQ(service->pair_record("UDID-1"), record);
  auto back = c.read_pair_record("UDID-1");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
  const auto reqs = service->requests();
  // The requests are recorded in call order: list, BUID, save, read. Index 2 is therefore the
  // save.
  ASSERT_EQ(reqs.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& e : reqs[2].body) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "PairRecordData", "PairRecordID"}));
  // All four requests shared one socket; a client that reconnected for each would give 4.
  EXPECT_EQ(service->connections_accepted(), 1u);
}

TEST_F(ServiceFixture, RepliesThatMissTheirPartsGiveThePartsErrors) {
  struct Case {
    const char* message_type;
    plist::Dictionary reply;
    K kind;
    std::string text;
  };
  // One empty dictionary serves three calls, because each looks for a different field and names it
  // in its error.
  plist::Dictionary empty;
  plist::Dictionary failed;
  failed.append("MessageType", "Result");
  // A save succeeds only with a result number of 0, so 1 stands for any refusal.
  failed.append("Number", 1);
  plist::Dictionary wrong_list;
  wrong_list.append("DeviceList", "none");
  const Case cases[] = {
      {"ListDevices", empty, K::Plist, "missing field `DeviceList`"},
      {"ListDevices", wrong_list, K::Plist, "invalid type: string, expected a sequence"},
      {"ReadPairRecord", empty, K::UnexpectedResponse, "missing PairRecordData in pair record response"},
      {"ReadBUID", empty, K::UnexpectedResponse, "missing BUID string in ReadBUID response"},
      {"SavePairRecord", failed, K::UnexpectedResponse, "SavePairRecord did not return success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_type);
    // The scripted handler captures its own copy of the reply and so does not depend on the loop's
    // case.
    const plist::Dictionary reply = c.reply;
    service->script(c.message_type, [reply](const ServiceRequest&) {
      return test::ScriptedReply{reply, {}, false};
    });
    auto cl = client();
    DeviceError e;
    const std::string t = c.message_type;
    // The scripted message type also selects the client call, so a new row with another type needs
    // its own line here.
    if (t == "ListDevices") e = cl.list_devices().error();
    if (t == "ReadPairRecord") e = cl.read_pair_record("U").error();
    if (t == "ReadBUID") e = cl.read_buid().error();
    if (t == "SavePairRecord") e = cl.save_pair_record("U", std::vector<uint8_t>{1}).error();
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST_F(ServiceFixture, AStructuralErrorInAnyEntryFailsTheWholeList) {
  // The entry is complete except for SerialNumber. A missing field makes the whole reply invalid,
  // unlike an unreadable network address, which costs only its own entry.
  plist::Dictionary entry_without_serial;
  entry_without_serial.append("DeviceID", 1);
  plist::Dictionary props;
  props.append("ConnectionType", "USB");
  entry_without_serial.append("Properties", props);
  plist::Dictionary reply;
  reply.append("DeviceList", plist::Array{plist::Value(entry_without_serial)});
  service->script("ListDevices", [reply](const ServiceRequest&) { return test::ScriptedReply{reply, {}, false}; });
  auto r = client().list_devices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Plist);
  EXPECT_EQ(r.error().text(), "missing field `SerialNumber`");
}

TEST_F(ServiceFixture, ANetworkEntryWithAShortAddressIsDroppedAndTheOthersKept) {
  SimulatedPhone bad = usb_phone("short", 2);
  bad.connection_type = "Network";
  // Ten bytes pass the general minimum of 8 but fall short of the 16 that family 2 requires, so
  // the IPv4 check is the one that rejects it.
  bad.network_address = std::vector<uint8_t>{2, 0, 0, 0, 10, 0, 0, 1, 0, 0};
  service->attach(bad);
  // Attached after the bad entry, so it is returned only if the client goes on past the dropped
  // one.
  service->attach(usb_phone("good", 3));
  // Must exist before the call, since the dropped entry is reported only in the log.
  ScopedLogCapture logs;
  auto r = client().list_devices();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].udid, "good");
  EXPECT_TRUE(logs->contains("IPv4 address is less than 16 bytes"));
}

// Calls the conversion directly, so the errors that a device listing turns into log lines can be
// checked as results.
TEST(UsbmuxdRecords, NetworkAddressesOfBothLayoutsAreRead) {
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> address;
    std::string debug;       // the link type, when the record is built
    std::string error_text;  // else the error
  };
  std::vector<uint8_t> bsd_v4 = windows_ipv4(192, 168, 0, 5);
  // In the BSD layout byte 0 holds the structure's length, 16, and byte 1 the family. The address
  // bytes stay where they were.
  bsd_v4[0] = 16;
  bsd_v4[1] = 2;
  // The Windows IPv6 layout has 28 bytes, with family 23 in byte 0 and the address in bytes 8 to
  // 23. Setting the first two and the last of these gives the short form expected below.
  std::vector<uint8_t> win_v6(28, 0);
  win_v6[0] = 23;
  win_v6[8] = 0xfe;
  win_v6[9] = 0x80;
  win_v6[23] = 1;
  std::vector<uint8_t> bsd_v6 = win_v6;
  bsd_v6[0] = 28;
  bsd_v6[1] = 23;
  std::vector<uint8_t> unknown_family(16, 0);
  // 30 is neither a known family nor a BSD length, so byte 0 is taken as the family and printed in
  // hex: 30 becomes 1E.
  unknown_family[0] = 30;
  std::vector<uint8_t> bsd_other(16, 0);
  // Byte 0 is the BSD length 16, so the family comes from byte 1. The result is again 1E, not the
  // 10 that byte 0 would give.
  bsd_other[0] = 16;
  bsd_other[1] = 30;
  std::vector<uint8_t> bsd_v6_other(28, 0);
  // Family 2 under the IPv6 length 28 is not read as IPv4: length and family must agree, otherwise
  // the family is reported as unknown, here 02.
  bsd_v6_other[0] = 28;
  bsd_v6_other[1] = 2;
  const Case cases[] = {
      {"Windows IPv4", windows_ipv4(10, 0, 0, 2), "Network(10.0.0.2)", ""},
      {"BSD IPv4", bsd_v4, "Network(192.168.0.5)", ""},
      {"Windows IPv6", win_v6, "Network(fe80::1)", ""},
      {"BSD IPv6", bsd_v6, "Network(fe80::1)", ""},
      {"unknown family", unknown_family, "Unknown(\"Network 1E\")", ""},
      {"BSD length with another family", bsd_other, "Unknown(\"Network 1E\")", ""},
      {"BSD IPv6 length with another family", bsd_v6_other, "Unknown(\"Network 02\")", ""},
      {"absent", std::nullopt, "", "network device missing NetworkAddress field"},
      {"shorter than 8", std::vector<uint8_t>{2, 0, 0}, "", "network address too short, expected at least 8 bytes"},
      {"IPv4 of 10 bytes", std::vector<uint8_t>{2, 0, 0, 0, 1, 2, 3, 4, 0, 0}, "",
       "IPv4 network address too short, expected 16 bytes"},
      {"BSD IPv4 of 10 bytes", std::vector<uint8_t>{16, 2, 0, 0, 1, 2, 3, 4, 0, 0}, "",
       "IPv4 network address too short, expected 16 bytes"},
      {"IPv6 of 16 bytes", std::vector<uint8_t>(16, 0) = {23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "",
       "IPv6 network address too short, expected 28 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsbmuxdReplyEntry e;
    e.device_id = 4;
    e.connection_type = "Network";
    e.network_address = c.address;
    e.serial_number = "S";
    auto r = usbmuxd_device_record_from_properties(e);
    // A row with an empty `debug` expects an error; any other row expects a record.
    if (!c.debug.empty()) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->link_type.debug(), c.debug);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), K::UnexpectedResponse);
      EXPECT_EQ(r.error().text(), c.error_text);
    }
  }
}

TEST_F(ServiceFixture, ListenDeliversAttachAndDetachAndSkipsMalformedMessages) {
  service->attach(usb_phone("first", 1));
  auto listener = client().listen();
  ASSERT_TRUE(listener) << listener.error().debug();
  Watchdog dog(*listener, std::chrono::seconds(10));

  auto ev = listener->next_event();
  // Two levels to check: the outer value is empty once the listener has ended, and the inner one
  // holds either an event or an error.
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->kind, UsbmuxdDeviceEvent::Kind::Attached);
  EXPECT_EQ((*ev)->record.udid, "first");

  // The messages below go only to registered listeners, so the test waits until the service counts
  // this one before it pushes them.
  ASSERT_TRUE(test::wait_until([&] { return service->listener_count() == 1; }));
  // Starts before the pushes so that it catches the log lines written while `next_event` skips
  // them.
  ScopedLogCapture logs;
  // Four messages that must not surface as events: an unexpected type, an attach without
  // Properties, a detach whose DeviceID is text, and one without a MessageType.
  plist::Dictionary other;
  other.append("MessageType", "Paired");
  other.append("DeviceID", 1);
  service->push_to_listeners(other);
  plist::Dictionary no_props;
  no_props.append("MessageType", "Attached");
  no_props.append("DeviceID", 5);
  service->push_to_listeners(no_props);
  plist::Dictionary text_id;
  text_id.append("MessageType", "Detached");
  text_id.append("DeviceID", "five");
  service->push_to_listeners(text_id);
  plist::Dictionary no_type;
  no_type.append("DeviceID", 5);
  service->push_to_listeners(no_type);
  // Two good events follow the four bad ones. Getting exactly these next, in this order, shows
  // that the bad ones were skipped and did not end the listener.
  service->attach(usb_phone("second", 2));
  service->detach(1);

  ev = listener->next_event();
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->kind, UsbmuxdDeviceEvent::Kind::Attached);
  EXPECT_EQ((*ev)->record.udid, "second");
  EXPECT_EQ((*ev)->device_id, 2u);
  ev = listener->next_event();
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->kind, UsbmuxdDeviceEvent::Kind::Detached);
  EXPECT_EQ((*ev)->device_id, 1u);
  EXPECT_TRUE(logs->contains("Received unexpected message type during listen: Paired"));
  EXPECT_TRUE(logs->contains("Received malformed message during listen (no device props and ID)"));
  EXPECT_TRUE(logs->contains("Received malformed message during listen (no MessageType)"));

  // The service goes away: one Socket error, then the end.
  service.reset();
  ev = listener->next_event();
  // The outer value is present and the inner one is an error: the loss is reported once, and the
  // next call returns nothing.
  ASSERT_TRUE(ev);
  ASSERT_FALSE(*ev);
  EXPECT_EQ(ev->error().kind(), K::Socket);
  EXPECT_EQ(ev->error().text(), "early eof");
  EXPECT_FALSE(listener->next_event());
}

TEST_F(ServiceFixture, ListenFailsUnlessTheResultIsZero) {
  plist::Dictionary refused;
  refused.append("MessageType", "Result");
  // Listening starts only when the service answers with number 0; any other number is an error and
  // yields no listener.
  refused.append("Number", 1);
  service->script("Listen", [refused](const ServiceRequest&) { return test::ScriptedReply{refused, {}, false}; });
  auto r = client().listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "usbmuxd Listen request did not return success");
}

TEST_F(ServiceFixture, ConnectOpensAStreamToThePhonesPort) {
  SimulatedPhone phone = usb_phone("P", 3);
  // An echo service on the lockdown port: answers each framed dictionary with itself plus a key.
  phone.services[62078] = test::plist_service(
      [](const plist::Dictionary& request) -> std::optional<plist::Value> {
        plist::Dictionary d = request;
        d.append("Echo", true);
        return plist::Value(std::move(d));
      },
      plist::Format::Binary);
  service->attach(phone);
  // The client is a temporary and is gone after this line; the returned stream carries on alone
  // and is handed to the connection.
  auto stream = client().open_device_port(3, 62078);
  ASSERT_TRUE(stream) << stream.error().debug();
  DeviceConnection conn(std::move(*stream), "zeva");
  plist::Dictionary req;
  req.append("Request", "QueryType");
  ASSERT_TRUE(conn.send_plist(req));
  auto reply = conn.read_plist();
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(*reply->find("Request")->as_string(), "QueryType");
  EXPECT_TRUE(*reply->find("Echo")->as_bool());

  const auto reqs = service->requests();
  // Only the Connect is recorded. What follows on the stream goes to the phone's handler and is
  // not a usbmuxd request.
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& e : reqs[0].body) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "DeviceID", "PortNumber"}));
  // The port travels with its two bytes swapped: 62078 is 0xF27E, sent as 0x7EF2, which is 32498.
  EXPECT_EQ(*reqs[0].body.find("PortNumber")->as_integer(), plist::Integer::from_signed(32498));
}

TEST_F(ServiceFixture, ConnectRefusalsMapToTheirErrors) {
  service->attach(usb_phone("P", 3));
  struct Case {
    const char* name;
    std::optional<plist::Value> number;  // nothing: the service's own answer
    uint32_t device_id;
    std::string display;
  };
  // With the service's own answers, device 3 exists but has nothing on port 1234, while device 99
  // is not attached. The scripted numbers check the mapping: 4 and -1 have no error of their own,
  // and the text "0" counts as a missing number, not as success.
  const Case cases[] = {
      {"no service on the port", std::nullopt, 3, "device refused connection"},
      {"unknown device", std::nullopt, 99, "bad device"},
      {"number 1", plist::Value(1), 3, "bad command"},
      {"number 6", plist::Value(6), 3, "usb bad version"},
      {"number 4", plist::Value(4), 3, "unexpected response from device: unknown usbmuxd connect error code"},
      {"number -1", plist::Value(-1), 3, "unexpected response from device: unknown usbmuxd connect error code"},
      {"number as text", plist::Value("0"), 3, "unexpected response from device: missing Number field in usbmuxd connect response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.number) {
      plist::Dictionary reply;
      reply.append("MessageType", "Result");
      reply.append("Number", *c.number);
      service->script("Connect", [reply](const ServiceRequest&) { return test::ScriptedReply{reply, {}, false}; });
    } else {
      // A script that returns nothing leaves the answer to the service, and it also replaces any
      // script set for Connect before.
      service->script("Connect", [](const ServiceRequest&) { return std::nullopt; });
    }
    auto r = client().open_device_port(c.device_id, 1234);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST_F(ServiceFixture, BrokenRepliesGiveSocketErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    std::string text;
  };
  // Builds a 16-byte reply header: the length with its low byte first, then three more words. The
  // length counts the header too, so 100 promises 84 bytes of body.
  auto header = [](uint32_t length) {
    std::vector<uint8_t> h = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24), 1, 0, 0, 0, 8, 0, 0, 0,
                              0, 0, 0, 0};
    return h;
  };
  // One body byte of the promised 84, after which the connection closes.
  std::vector<uint8_t> partial = header(100);
  partial.push_back('<');
  // Length 15 must be refused before 16 is subtracted, since the unsigned result would wrap round.
  // For 0xFFFFFFFF the body is 4294967295 - 16 = 4294967279 bytes. No body follows that header, so
  // getting the limit error and not "early eof" shows that the size is checked before any body is
  // read.
  const Case cases[] = {
      {"closed inside the header", {0x20, 0, 0}, "early eof"},
      {"closed inside the body", partial, "early eof"},
      {"length below the header", header(15), "usbmuxd packet length 15 is shorter than its header"},
      {"oversized reply", header(0xFFFFFFFF), "usbmuxd reply of 4294967279 bytes is over the limit of 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = c.raw;
    // The reply is given as raw bytes in place of a dictionary, and the final `true` closes the
    // connection after them, which the "early eof" cases rely on.
    service->script("ReadBUID", [raw](const ServiceRequest&) { return test::ScriptedReply{std::nullopt, raw, true}; });
    auto r = client().read_buid();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Socket);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(ServiceFixture, ReplyHeaderWordsOtherThanTheLengthAreIgnored) {
  plist::Dictionary reply;
  reply.append("BUID", "B");
  const std::string xml = *plist::write_xml(plist::Value(reply));
  std::vector<uint8_t> raw;
  const uint32_t len = static_cast<uint32_t>(16 + xml.size());
  // Writes the length with its low byte first, as the client reads it; it has to be right because
  // it decides how much body is read.
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<uint8_t>(len >> (8 * i)));
  // Fills the other three header words with bytes that match no request. The reply is still
  // accepted, so the client does not compare its version, message or tag.
  for (int i = 0; i < 12; ++i) raw.push_back(0xEE);
  raw.insert(raw.end(), xml.begin(), xml.end());
  service->script("ReadBUID", [raw](const ServiceRequest&) { return test::ScriptedReply{std::nullopt, raw, false}; });
  auto r = client().read_buid();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, "B");
}

TEST(UsbmuxdEndpoints, SettingFormsAndLoopbackOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> parsed;
  };
  // A bare path gains the `unix:` prefix. Of the TCP forms only literal loopback addresses pass,
  // with the whole 127 block included; a host name is refused even when it means this machine. The
  // port is required and must lie between 1 and 65535.
  const Case cases[] = {
      {"unix:/run/x/usbmuxd", "unix:/run/x/usbmuxd"},
      {"/var/run/usbmuxd", "unix:/var/run/usbmuxd"},
      {"127.0.0.1:27015", "127.0.0.1:27015"},
      {"127.5.0.1:1", "127.5.0.1:1"},
      {"[::1]:27015", "[::1]:27015"},
      {"192.168.0.10:27015", std::nullopt},
      {"0.0.0.0:27015", std::nullopt},
      {"localhost:27015", std::nullopt},
      {"127.0.0.1:70000", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"[::1]27015", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = UsbmuxdEndpoint::parse(c.text);
    // Compares success with expected success first and stops on a mismatch, so the value is read
    // below only when both sides have one.
    ASSERT_EQ(e.has_value(), c.parsed.has_value()) << (e ? e->to_string() : e.error());
    if (e) {
      EXPECT_EQ(e->to_string(), *c.parsed);
    }
  }
  {
    // Without the variable the default socket path applies. The block ends this override before
    // the next one begins.
    test::ScopedEnv env(std::string(kUsbmuxdEndpointVariable), std::nullopt);
    EXPECT_EQ(UsbmuxdEndpoint::from_environment()->to_string(), "unix:/var/run/usbmuxd");
  }
  test::ScopedEnv env(std::string(kUsbmuxdEndpointVariable), "10.0.0.1:27015");
  // A setting that is present but not acceptable is an error; the client does not fall back to the
  // default path.
  auto bad = UsbmuxdClient::connect_socket();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::AddrParseError);
  EXPECT_EQ(bad.error().display(), "cannot parse string as IpAddr");
}

TEST(UsbmuxdEndpoints, NothingListeningIsASocketErrorWithTheSystemsText) {
  test::TempDir dir;
  // The folder exists but the socket file does not, so connecting fails with system error 2. The
  // text is the one Linux gives.
  auto r = UsbmuxdClient::open(UsbmuxdEndpoint::unix_socket((dir / "absent").string()), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Socket);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(r.error().display(), "device socket io failed");
}

TEST(UsbmuxdEndpoints, TheTcpFormReachesALoopbackService) {
  auto service = SimulatedDeviceService::start_tcp_loopback();
  ASSERT_TRUE(service);
  service->attach(usb_phone("tcp-phone", 1));
  auto endpoint = UsbmuxdEndpoint::parse(service->endpoint_text());
  ASSERT_TRUE(endpoint);
  auto c = UsbmuxdClient::open(*endpoint, 0);
  ASSERT_TRUE(c);
  auto list = c->list_devices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].udid, "tcp-phone");
  const std::string port = service->endpoint_text().substr(service->endpoint_text().rfind(':') + 1);
  // Stopping the service frees its port, so the same endpoint is now refused with Linux error 111.
  // The earlier client does not matter, because `open` makes a new connection.
  service.reset();
  auto refused = UsbmuxdClient::open(*endpoint, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace zeva::tevrin
