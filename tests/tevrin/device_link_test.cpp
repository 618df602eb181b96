// DeviceLink messages and the backup service's handshake: the bytes the host sends, and what it
// makes of the phone's messages, good and bad.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "device_service/peer_socket.hpp"
#include "plist/plist.hpp"
#include "tevrin/services/device_link.hpp"
#include "tevrin/services/mobilebackup2.hpp"

namespace zeva::tevrin {
namespace {

using K = DeviceError::Kind;

struct LinkPair {
  LinkPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    backup.emplace(DeviceConnection(std::make_unique<SocketStream>(UniqueFd(fds[0])), "zeva"));
    phone_fd = fds[1];
    phone.emplace(phone_fd);
  }
  ~LinkPair() {
    phone.reset();
    ::close(phone_fd);
  }
  DeviceConnection& conn() { return backup->connection(); }
  void send(const plist::Value& v, plist::Format f = plist::Format::Binary) { ASSERT_TRUE(phone->write_plist_frame(v, f)); }
  // Nothing more comes from the host: the phone's end sees the end of the stream once the host's
  // end is closed.
  bool host_sent_nothing() {
    backup.reset();
    return !phone->read_exact(1);
  }
  std::optional<MobileBackup2Connection> backup;
  int phone_fd;
  std::optional<test::PeerSocket> phone;
};

plist::Array arr(std::initializer_list<plist::Value> v) { return plist::Array(v); }

plist::Dictionary dl_dict(std::initializer_list<std::pair<std::string, plist::Value>> entries) {
  plist::Dictionary d;
  for (const auto& [k, v] : entries) d.append(k, v);
  return d;
}

plist::Value process_message(plist::Dictionary d) { return plist::Value(arr({"DLMessageProcessMessage", std::move(d)})); }

TEST(DeviceLinkHandshake, AnswersTheVersionExchangeWhateverThePhoneSent) {
  LinkPair p;
  p.send(plist::Value(arr({"DLMessageVersionExchange", 300, 0})));
  p.send(plist::Value(arr({"DLMessageDeviceReady"})), plist::Format::Xml);
  ASSERT_TRUE(dl_version_exchange(p.conn()));
  auto answer = p.phone->read_plist_value_frame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, plist::Value(arr({"DLMessageVersionExchange", "DLVersionsOk", 400})));
}

TEST(DeviceLinkHandshake, WrongMessagesEndIt) {
  {
    LinkPair p;
    ScopedLogCapture logs;
    p.send(plist::Value(arr({"DLMessageDeviceReady"})));
    auto r = dl_version_exchange(p.conn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unexpected response from device: expected DLMessageVersionExchange during handshake");
    EXPECT_TRUE(logs->contains("Expected DLMessageVersionExchange, got DLMessageDeviceReady"));
    EXPECT_TRUE(p.host_sent_nothing());
  }
  {
    LinkPair p;
    p.send(plist::Value(arr({"DLMessageVersionExchange"})));
    p.send(plist::Value(arr({"DLMessageVersionExchange"})));
    EXPECT_EQ(dl_version_exchange(p.conn()).error().text(), "expected DLMessageDeviceReady after version exchange");
  }
}

TEST(DeviceLinkMessages, OnlyArraysWithANameFirstAreMessages) {
  const std::string text = "invalid DL message format: expected array with string tag";
  struct Case {
    const char* name;
    plist::Value value;
  };
  const Case cases[] = {
      {"dictionary", plist::Value(dl_dict({{"a", 1}}))},
      {"empty array", plist::Value(plist::Array{})},
      {"integer first", plist::Value(arr({1, "DLMessageDisconnect"}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkPair p;
    p.send(c.value);
    auto r = dl_read_message(p.conn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }
  LinkPair p;
  p.send(plist::Value(arr({"DLMessageUploadFiles", plist::Dictionary{}, 12.5})), plist::Format::Xml);
  auto m = dl_read_message(p.conn());
  ASSERT_TRUE(m) << m.error().debug();
  EXPECT_EQ(m->name, "DLMessageUploadFiles");
  EXPECT_EQ(m->message.as_array()->size(), 3u);
  // A frame that is not a property list, and one over the limit.
  ASSERT_TRUE(p.phone->write_all(std::string_view("\0\0\0\x05hello", 9)));
  EXPECT_EQ(dl_read_message(p.conn()).error().kind(), K::Plist);
  ASSERT_TRUE(p.phone->write_all(std::string_view("\xFF\xFF\xFF\xFF", 4)));
  EXPECT_EQ(dl_read_message(p.conn()).error().kind(), K::Socket);
}

TEST(DeviceLinkMessages, StatusResponsesAndProcessMessagesAsSent) {
  LinkPair p;
  ASSERT_TRUE(dl_send_status_response(p.conn(), -13, std::nullopt, std::nullopt));
  ASSERT_TRUE(dl_send_status_response(p.conn(), 0, std::string("ok"), plist::Value(uint64_t{7})));
  plist::Dictionary entries = dl_dict({{"TargetIdentifier", "T"}, {"SourceIdentifier", "S"}});
  ASSERT_TRUE(dl_send_process_message(p.conn(), "Backup", entries));
  EXPECT_EQ(*p.phone->read_plist_value_frame(),
            plist::Value(arr({"DLMessageStatusResponse", -13, "___EmptyParameterString___", "___EmptyParameterString___"})));
  EXPECT_EQ(*p.phone->read_plist_value_frame(), plist::Value(arr({"DLMessageStatusResponse", 0, "ok", uint64_t{7}})));
  EXPECT_EQ(*p.phone->read_plist_value_frame(),
            process_message(dl_dict({{"MessageName", "Backup"}, {"TargetIdentifier", "T"}, {"SourceIdentifier", "S"}})));
}

TEST(MobileBackup2Hello, TheReplyDecides) {
  struct Case {
    const char* name;
    plist::Value reply;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"chosen version", process_message(dl_dict({{"MessageName", "Response"}, {"ErrorCode", 0}, {"ProtocolVersion", 2.1}})), ""},
      {"negative code goes on", process_message(dl_dict({{"MessageName", "Response"}, {"ErrorCode", -1}, {"ProtocolVersion", 2.0}})),
       ""},
      {"refusal", process_message(dl_dict({{"MessageName", "Response"}, {"ErrorCode", 3}, {"ProtocolVersion", 2.1}})),
       "version exchange failed with non-zero ErrorCode"},
      {"integer version", process_message(dl_dict({{"MessageName", "Response"}, {"ProtocolVersion", 2}})),
       "missing ProtocolVersion in version exchange response"},
      {"other name", process_message(dl_dict({{"MessageName", "Hello"}, {"ProtocolVersion", 2.1}})),
       "device link MessageName does not match expected"},
      {"no name", process_message(dl_dict({{"ProtocolVersion", 2.1}})), "missing MessageName in DLMessageProcessMessage"},
      {"not a process message", plist::Value(arr({"DLMessageDisconnect", dl_dict({})})), "invalid device link message format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkPair p;
    ScopedLogCapture logs;
    p.send(c.reply);
    auto r = mobilebackup2_hello(*p.backup);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(p.backup->protocol_version(), c.reply.as_array()->at(1).as_dictionary()->find("ProtocolVersion")->as_real()->value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), K::UnexpectedResponse);
      EXPECT_EQ(r.error().text(), c.error);
    }
    if (std::string(c.name) == "other name") {
      EXPECT_TRUE(logs->contains("Expected message 'Response', got 'Hello'"));
    }
    // What the host asked for.
    EXPECT_EQ(*p.phone->read_plist_value_frame(),
              process_message(dl_dict({{"MessageName", "Hello"},
                                    {"SupportedProtocolVersions", plist::Array{plist::Value(2.0), plist::Value(2.1)}}})));
  }
}

}  // namespace
}  // namespace zeva::tevrin
