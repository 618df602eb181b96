/*
 * Checks how a device connection frames property lists and raw bytes, by running it over a real
 * socket pair with the test answering as the phone. Each plist frame is a four-byte big-endian
 * length followed by the body, and the tests write or decode such frames by hand to pin the wire
 * format and the error each malformed one gives. Small frames are written and then read on a
 * single thread, relying on the kernel's socket buffer, while bulk transfers need a second thread.
 * Every test builds its own Pair, so no stream state carries over between tests.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "device_service/peer_socket.hpp"
#include "plist/plist.hpp"
#include "tevrin/device_connection.hpp"

namespace zeva::tevrin {
namespace {

using K = DeviceError::Kind;

// A connection over one end of a socket pair; the test plays the phone on the other end.
struct Pair {
  // The connection takes ownership of fds[0] through UniqueFd, while fds[1] stays a plain
  // descriptor that the destructor must close.
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn.emplace(std::make_unique<SocketStream>(UniqueFd(fds[0])), "zeva");
    phone_fd = fds[1];
    phone.emplace(phone_fd);
  }
  ~Pair() { ::close(phone_fd); }
  // Frees the phone's end so the connection reads end of stream.
  void close_phone() {
    ::shutdown(phone_fd, SHUT_RDWR);
  }
  std::optional<DeviceConnection> conn;
  // Still open after close_phone, which shuts the socket down without releasing the descriptor. A
  // test that closes it directly must set it to -1, or the destructor would close that number a
  // second time.
  int phone_fd;
  std::optional<test::PeerSocket> phone;
};

// Each cast keeps the low eight bits of the shifted value, most significant byte first: 100
// becomes 00 00 00 64 in hex.
std::string be32(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The length counts the body alone, not its own four bytes.
std::string frame(const std::string& body) { return be32(static_cast<uint32_t>(body.size())) + body; }

// Both frames are queued before the first read, so reading one byte too many or too few for the
// XML frame would spoil the binary one.
TEST(DeviceConnectionFrames, ReadsXmlAndBinaryRepliesAlike) {
  Pair p;
  plist::Dictionary d;
  d.append("Request", "QueryType");
  d.append("Type", "com.apple.mobile.lockdown");
  ASSERT_TRUE(p.phone->write_plist_frame(plist::Value(d), plist::Format::Xml));
  ASSERT_TRUE(p.phone->write_plist_frame(plist::Value(d), plist::Format::Binary));
  for (int i = 0; i < 2; ++i) {
    auto r = p.conn->read_plist();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, d);
  }
}

TEST(DeviceConnectionFrames, RepliesCarryingErrorBecomeDeviceErrors) {
  struct Case {
    const char* name;
    plist::Dictionary reply;
    K kind;
    std::string text;
  };
  auto dict = [](std::initializer_list<std::pair<const char*, plist::Value>> kv) {
    plist::Dictionary d;
    for (const auto& [k, v] : kv) d.append(k, v);
    return d;
  };
  // An empty text is the expectation for errors translated to a kind of their own; untranslated
  // ones keep the phone's wording. With Error 7, the ErrorString decides the kind if present,
  // otherwise the number itself becomes the text "7".
  const Case cases[] = {
      {"untranslated string", dict({{"Error", "Strange"}}), K::UnknownErrorType, "Strange"},
      {"with description", dict({{"Error", "Strange"}, {"ErrorDescription", "it broke"}}), K::UnknownErrorType,
       "Strange (it broke)"},
      {"integer with ErrorString", dict({{"Error", 7}, {"ErrorString", "SessionInactive"}}), K::SessionInactive, ""},
      {"integer alone", dict({{"Error", 7}}), K::UnknownErrorType, "7"},
      {"translated with other keys", dict({{"Request", "GetValue"}, {"Error", "DeviceLocked"}, {"Value", 1}}),
       K::DeviceLocked, ""},
      {"boolean", dict({{"Error", true}}), K::UnexpectedResponse, "error value is not a string or integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ScopedLogCapture logs;
    ASSERT_TRUE(p.phone->write_plist_frame(plist::Value(c.reply)));
    auto r = p.conn->read_plist();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
    if (c.kind == K::UnexpectedResponse) {
      EXPECT_TRUE(logs->contains("Error is not a string or integer from read_plist: true"));
    }
    // The connection stays usable after an error reply.
    ASSERT_TRUE(p.phone->write_plist_frame(plist::Value(dict({{"Status", "Complete"}}))));
    // Succeeds only if the error reply was consumed whole, leaving the stream at the start of the
    // next frame.
    EXPECT_TRUE(p.conn->read_plist());
  }
}

TEST(DeviceConnectionFrames, BrokenFramesGiveTheirErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    K kind;
    std::string text;
  };
  // The oversized case sends no body, so getting the limit error rather than "early eof" shows
  // that the length is rejected before any body is read. The two-byte case passes its size
  // explicitly because a plain literal would end at the first zero.
  const Case cases[] = {
      {"zero length", be32(0), K::Plist, "property list of 0 bytes is too short"},
      {"two of the four length bytes", std::string("\0\0", 2), K::Socket, "early eof"},
      {"body cut short", be32(100) + "<?xml", K::Socket, "early eof"},
      {"oversized frame", be32(0xFFFFFFFF), K::Socket, "plist frame of 4294967295 bytes is over the limit of 67108864 bytes"},
      {"not a property list", be32(12) + "hello world!", K::Plist, ""},
      {"not a dictionary", frame("<plist><array><string>a</string></array></plist>"), K::Plist,
       "expected a dictionary, found array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(p.phone->write_all(c.bytes));
    // Bytes already written can still be read after the shutdown. Without it, the truncated cases
    // would wait forever for the rest.
    p.close_phone();
    auto r = p.conn->read_plist();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    // An empty text here means the message is left unchecked, unlike in the error reply cases.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

TEST(DeviceConnectionFrames, SendsXmlAndBinaryFramesWithKeysInInsertionOrder) {
  Pair p;
  plist::Dictionary d;
  d.append("Label", "zeva");
  d.append("Request", "StartSession");
  d.append("HostID", "ABC");
  ASSERT_TRUE(p.conn->send_plist(d));
  auto len = p.phone->read_exact(4);
  ASSERT_TRUE(len);
  // Widening to uint32_t before shifting keeps a high byte from overflowing a signed int.
  const uint32_t n = (uint32_t{(*len)[0]} << 24) | (uint32_t{(*len)[1]} << 16) | (uint32_t{(*len)[2]} << 8) | (*len)[3];
  auto body = p.phone->read_exact(n);
  ASSERT_TRUE(body);
  const std::string xml(body->begin(), body->end());
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_NE(xml.find("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\""), std::string::npos);
  EXPECT_LT(xml.find("Label"), xml.find("Request"));
  EXPECT_LT(xml.find("Request"), xml.find("HostID"));

  ASSERT_TRUE(p.conn->send_binary_plist(plist::Value(d)));
  auto frame = p.phone->read_exact(4);
  ASSERT_TRUE(frame);
  // Only the low two length bytes are used, which is enough while the body stays under 65536
  // bytes.
  auto bin = p.phone->read_exact((uint32_t{(*frame)[2]} << 8) | (*frame)[3]);
  ASSERT_TRUE(bin);
  EXPECT_EQ(std::string(bin->begin(), bin->begin() + 8), "bplist00");
  EXPECT_EQ(*plist::read(*bin)->as_dictionary(), d);

  plist::Dictionary bad;
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the string
  // cannot be encoded and the send must fail.
  bad.append("Name", std::string("\xC3\x28"));
  auto r = p.conn->send_plist(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Utf8);
}

TEST(DeviceConnectionRaw, WritesAndReadsExactByteCounts) {
  // Covers an empty transfer, both sides of the 64 KiB boundary, and a size well beyond it.
  for (size_t size : {size_t{0}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    SCOPED_TRACE(size);
    Pair p;
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
    std::optional<std::vector<uint8_t>> got;
    // Reads while the main thread sends, since a large payload can fill the socket buffer and
    // block the sender. The result is looked at only after the join.
    std::thread reader([&] { got = p.phone->read_exact(size); });
    ASSERT_TRUE(p.conn->send_raw(data));
    reader.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);

    std::thread writer([&] { p.phone->write_all(std::span<const uint8_t>(data)); });
    auto back = p.conn->read_raw(size);
    writer.join();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
}

TEST(DeviceConnectionRaw, AClaimedLengthIsNotAllocatedBeforeTheBytesCome) {
  Pair p;
  ASSERT_TRUE(p.phone->write_all(std::string_view("abc")));
  p.close_phone();
  // Four gigabytes claimed, three bytes sent: early eof, without a 4 GiB buffer.
  auto r = p.conn->read_raw(size_t{4} << 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Socket);
  EXPECT_EQ(r.error().text(), "early eof");
}

TEST(DeviceConnectionStream, OperationsWithoutAStreamGiveNoEstablishedConnection) {
  Pair p;
  auto taken = p.conn->take_stream();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(p.conn->has_stream());
  EXPECT_EQ(p.conn->read_plist().error().kind(), K::NoEstablishedConnection);
  EXPECT_EQ(p.conn->send_plist({}).error().kind(), K::NoEstablishedConnection);
  EXPECT_EQ(p.conn->send_binary_plist(plist::Value(plist::Dictionary())).error().kind(), K::NoEstablishedConnection);
  EXPECT_EQ(p.conn->send_raw({}).error().kind(), K::NoEstablishedConnection);
  EXPECT_EQ(p.conn->read_raw(1).error().kind(), K::NoEstablishedConnection);
  // Putting the same stream back makes the connection usable again; the single byte sent next fits
  // in the socket buffer and needs no reader.
  p.conn->set_stream(std::move(taken));
  EXPECT_TRUE(p.conn->send_raw(std::vector<uint8_t>{1}));
}

TEST(DeviceConnectionStream, AWriteToAClosedPeerIsAnErrorNotASignal) {
  Pair p;
  ::close(p.phone_fd);
  p.phone_fd = -1;
  std::vector<uint8_t> data(1 << 20, 1);
  auto r = p.conn->send_raw(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Socket);
  // Error 32 is EPIPE on Linux. By default such a write also raises SIGPIPE, which would kill the
  // whole test process before this check.
  EXPECT_NE(r.error().text().find("(os error 32)"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace zeva::tevrin
