// The phone's file service: the packets on the wire (requests byte for byte, replies judged and
// refused), attributes, handles, and reads and listings end to end through the simulated device
// service, TLS and the phone's file service over a folder of the test.
#include <gtest/gtest.h>

#include <cstring>

#include "core/log.hpp"
#include "device_service/phone_file_bytes.hpp"
#include "phone_fixture.hpp"
#include "tevrin/services/afc.hpp"

namespace zeva::tevrin {
namespace {

using K = DeviceError::Kind;
namespace fs = std::filesystem;

// A stream that answers with prepared bytes and keeps what the client wrote.
class ScriptedStream final : public DeviceStream {
 public:
  // The stream owns the replies but only borrows `written`, so that vector has to outlive it; Wire
  // arranges this through the order of its members.
  explicit ScriptedStream(std::vector<uint8_t> replies, std::vector<uint8_t>* written)
      : replies_(std::move(replies)), written_(written) {}
  // Hands out no more than the caller's buffer holds and no more than is left of the script. Since
  // at_ grows only by n, it cannot pass the end and the subtraction cannot wrap. Once the script
  // is used up the call succeeds with 0 bytes, which is how a stream ends.
  Result<size_t, IoError> read_some(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), replies_.size() - at_);
    std::memcpy(buf.data(), replies_.data() + at_, n);
    at_ += n;
    return n;
  }
  // Requests pile up in one vector with no gaps, and a write succeeds whatever the script holds,
  // so a request is recorded even when there is no reply for it.
  Result<void, IoError> write_all(std::span<const uint8_t> data) override {
    written_->insert(written_->end(), data.begin(), data.end());
    return {};
  }
  Result<void, IoError> flush() override { return {}; }
  void shutdown() override {}

 private:
  std::vector<uint8_t> replies_;
  size_t at_ = 0;
  std::vector<uint8_t>* written_;
};

// Encodes the reply with the client's own packet encoder under packet number 0, then writes over
// the first 8 bytes, the magic. The cast of op is unchecked, which lets a test send an operation
// the client does not know, such as 31. The magic must hold at least 8 bytes, because the copy
// takes exactly that many.
std::vector<uint8_t> reply(uint64_t op, std::vector<uint8_t> header_payload, std::vector<uint8_t> payload = {},
                           std::string magic = "CFA6LPAA") {
  AfcPacket p = afc_request(0, static_cast<AfcOpcode>(op), header_payload, payload);
  std::vector<uint8_t> bytes = afc_encode_packet(p);
  std::memcpy(bytes.data(), magic.data(), 8);
  return bytes;
}

// Operation 1 with one little-endian word after the header: 40 + 8 = 48 bytes, and both lengths in
// the header say 48. The cases with broken lengths start from this packet.
std::vector<uint8_t> status(uint64_t word) { return reply(1, encode_u64_le_list({word})); }

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each key and each value ends in a zero byte, the last one included: {"st_size", "1"} becomes 7 +
// 1 + 1 + 1 = 10 bytes. Malformed lists are spelled out by the tests instead.
std::vector<uint8_t> kv(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  std::vector<uint8_t> out;
  for (const auto& [k, v] : pairs) {
    out.insert(out.end(), k.begin(), k.end());
    out.push_back(0);
    out.insert(out.end(), v.begin(), v.end());
    out.push_back(0);
  }
  return out;
}

struct Wire {
  explicit Wire(std::vector<uint8_t> replies)
      : afc(DeviceConnection(std::make_unique<ScriptedStream>(std::move(replies), &written), "zeva")) {}
  // The requests written so far, split by their lengths.
  std::vector<AfcPacket> requests() const {
    std::vector<AfcPacket> out;
    // Both lengths in a header count its own 40 bytes. The header payload is therefore the range
    // from 40 to header_payload_len, the payload runs from there to entire_len, and the next
    // packet begins entire_len further on. A tail shorter than 40 bytes is ignored.
    for (size_t at = 0; at + 40 <= written.size();) {
      std::span<const uint8_t, 40> h(written.data() + at, 40);
      AfcPacket p;
      p.header = afc_decode_header(h).header;
      p.header_payload.assign(written.begin() + static_cast<std::ptrdiff_t>(at + 40),
                              written.begin() + static_cast<std::ptrdiff_t>(at + p.header.header_payload_len));
      p.payload.assign(written.begin() + static_cast<std::ptrdiff_t>(at + p.header.header_payload_len),
                       written.begin() + static_cast<std::ptrdiff_t>(at + p.header.entire_len));
      out.push_back(std::move(p));
      at += p.header.entire_len;
    }
    return out;
  }
  // Has to stay declared before afc, whose initializer passes its address to the stream: members
  // are built in this order and destroyed in reverse, so the vector is there for as long as the
  // stream may write to it.
  std::vector<uint8_t> written;
  AfcConnection afc;
};

// The script does not look at what it answers, so the replies must match the calls one to one:
// attributes, an open that yields descriptor 5, then status 0 for the Read and for the close.
TEST(AfcWire, RequestsCarryTheirNumbersLengthsAndFields) {
  const std::string path26 = "DCIM/100APPLE/IMG_0001.JPG";
  const std::string path23 = "DCIM/100APPLE/IMG_1.JPG";
  Wire w(join({reply(2, {}, kv({{"st_size", "1"}})), reply(14, encode_u64_le_list({5})), status(0), status(0)}));
  ASSERT_TRUE(afc_get_file_info(w.afc, path26));
  auto handle = afc_file_open(w.afc, path23, kAfcModeReadOnly);
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->fd(), 5u);
  // A Read for descriptor 5 and 1 MiB goes through the handle with the next number.
  ASSERT_TRUE(afc_file_round_trip(**handle, AfcOpcode::Read, encode_u64_le_list({5, 1048576})));
  ASSERT_TRUE(afc_file_close(**handle));
  EXPECT_EQ(w.afc.packet_counter(), 4u);

  const auto reqs = w.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(w.written.begin(), w.written.begin() + 8), std::vector<uint8_t>(kAfcMagic.begin(), kAfcMagic.end()));
  // The path travels without a terminator: 40 header bytes + 26 = 66. With no payload behind it,
  // the entire length is the same.
  EXPECT_EQ(reqs[0].header.entire_len, 66u);
  EXPECT_EQ(reqs[0].header.header_payload_len, 66u);
  EXPECT_EQ(reqs[0].header.operation, AfcOpcode::GetFileInfo);
  EXPECT_EQ(std::string(reqs[0].header_payload.begin(), reqs[0].header_payload.end()), path26);
  EXPECT_TRUE(reqs[0].payload.empty());
  // An open puts the 8-byte mode before the path: 8 + 23 = 31 bytes.
  ASSERT_EQ(reqs[1].header_payload.size(), 31u);
  EXPECT_EQ(std::vector<uint8_t>(reqs[1].header_payload.begin(), reqs[1].header_payload.begin() + 8),
            (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  // The descriptor and the size are two little-endian words; 1 MiB is 0x100000, so 0x10 is the
  // third byte of the second word.
  EXPECT_EQ(reqs[2].header_payload, (std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reqs[3].header.operation, AfcOpcode::FileClose);
  EXPECT_EQ(reqs[3].header_payload, encode_u64_le_list({5}));
  // Numbers start at 0 and the counter holds the next one to use, hence 4 after these requests.
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(reqs[i].header.packet_num, i);
}

TEST(AfcWire, RepliesAreJudgedByOperationMagicLengthsAndStatusWord) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    K kind;
    std::string display;
    bool usable_after;  // the next request can go
  };
  // Bytes 8 to 15 hold the entire length and bytes 16 to 23 the header length, little-endian.
  // status(0) carries 48 in both, so changing the low byte is enough: an entire length of 40 then
  // lies below the header length of 48.
  std::vector<uint8_t> short_header_len = status(0);
  short_header_len[16] = 39;  // header_payload_len below 40
  std::vector<uint8_t> entire_below_header = status(0);
  entire_below_header[8] = 40;
  std::vector<uint8_t> huge = reply(2, {});
  huge[8 + 7] = 0x01;  // entire_len 2^56 + 40
  // The first case is wrong in operation and magic and expects the opcode error, so the operation
  // is judged before the magic. A refused status still arrives in a well-formed packet, so the
  // next request can follow it. An empty display means that the text is not compared.
  const Case cases[] = {
      {"operation 0, magic wrong too", reply(0, {}, {}, "XXXXXXXX"), K::Afc, "afc error: Unknown AFC opcode", false},
      {"operation 31", reply(31, {}), K::Afc, "afc error: Unknown AFC opcode", false},
      {"operation 1, magic wrong", reply(1, encode_u64_le_list({0}), {}, "CFA6LPAB"), K::Afc, "afc error: Invalid AFC magic", false},
      {"status 8", status(8), K::Afc, "afc error: Object not found", true},
      {"status 26", status(26), K::Afc, "afc error: Unknown error", true},
      {"status 99", status(99), K::Afc, "afc error: Unknown error", true},
      {"status of 4 bytes", reply(1, {8, 0, 0, 0}), K::UnexpectedResponse,
       "unexpected response from device: AFC error status response too short for error code", true},
      {"header length below 40", short_header_len, K::UnexpectedResponse, "", false},
      {"entire length below header length", entire_below_header, K::UnexpectedResponse, "", false},
      {"entire length over the cap", huge, K::UnexpectedResponse, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    // The extra status 0 answers the follow-up request. It is understood only if the first packet
    // was consumed to its exact end, so it also checks that the stream stays in step after an
    // error.
    Wire w(join({c.bytes, status(0)}));
    auto r = afc_round_trip(w.afc, AfcOpcode::GetFileInfo, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
    if (c.usable_after) {
      EXPECT_TRUE(afc_round_trip(w.afc, AfcOpcode::GetFileInfo, {}));
    }
    // Only the status of 4 bytes meets both conditions: its code cannot be read, but the packet
    // around it was whole.
    if (c.kind == K::UnexpectedResponse && c.usable_after) {
      EXPECT_TRUE(logs->contains("AFC returned error opcode, but not a code"));
    }
  }
  // Impossible lengths leave no stream to read on (nothing after them can be trusted).
  Wire w(join({short_header_len, status(0)}));
  ASSERT_FALSE(afc_round_trip(w.afc, AfcOpcode::GetFileInfo, {}));
  // A status 0 is still waiting in the script, so this failure does not come from running out of
  // replies: the connection gave up its stream at the first error.
  EXPECT_EQ(afc_round_trip(w.afc, AfcOpcode::GetFileInfo, {}).error().kind(), K::NoEstablishedConnection);
  // Status 0 is a successful reply without data.
  Wire ok(status(0));
  auto r = afc_round_trip(ok.afc, AfcOpcode::FileClose, encode_u64_le_list({1}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.operation, AfcOpcode::Status);
}

TEST(AfcWire, ShortDescriptorAndPositionRepliesAreErrors) {
  ScopedLogCapture logs;
  // The 3-byte descriptor fails the first open, the second open gets descriptor 9 over the same
  // connection, and the 1-byte position fails the tell.
  Wire w(join({reply(14, {1, 2, 3}), reply(14, encode_u64_le_list({9})), reply(19, {1})}));
  auto open = afc_file_open(w.afc, "a", kAfcModeReadOnly);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), "AFC FileOpen response header payload too short for fd");
  EXPECT_TRUE(logs->contains("Header payload fd is less than 8 bytes"));
  auto handle = afc_file_open(w.afc, "a", kAfcModeReadOnly);
  ASSERT_TRUE(handle);
  auto tell = afc_file_tell(**handle);
  ASSERT_FALSE(tell);
  EXPECT_EQ(tell.error().text(), "AFC FileTell response missing position bytes");
  (*handle)->mark_closed();
}

TEST(AfcAttributes, KeyValueRepliesAndTheirConversion) {
  const std::vector<uint8_t> odd = {'a', 0, 0, 'b', 0, 'c'};
  // Split at the zero bytes this is "a", "", "b", "c". The empty piece is skipped, not taken as
  // the value of "a", so "a" pairs with "b"; "c" has no partner and is dropped.
  EXPECT_EQ(afc_parse_key_value_reply(odd), (std::map<std::string, std::string>{{"a", "b"}}));
  // The entries "." and ".." are left out, the empty name is skipped, and "y" counts although no
  // zero byte ends it.
  EXPECT_EQ(afc_parse_name_list(join({kv({{".", ".."}}), {'x', 0, 0, 'y'}})), (std::vector<std::string>{"x", "y"}));

  const int64_t instant = 1'700'000'000'123'456'789;
  // A complete set of attributes that converts without error. Entries in `more` replace values or
  // add keys, so each case differs from the good map only in what it names.
  const auto base = [&](std::initializer_list<std::pair<std::string, std::string>> more) {
    std::map<std::string, std::string> m = {{"st_size", "12"}, {"st_blocks", "8"}, {"st_nlink", "1"}, {"st_ifmt", "S_IFREG"},
                                            {"st_mtime", std::to_string(instant)}, {"st_birthtime", std::to_string(instant)}};
    for (const auto& [k, v] : more) m.insert_or_assign(k, v);
    return m;
  };
  {
    ScopedLogCapture logs;
    auto info = afc_file_info_from_map(base({}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->st_size, 12u);
    EXPECT_EQ(info->st_blocks, 8u);
    EXPECT_EQ(info->st_modtime.time_since_epoch().count(), instant);
    EXPECT_EQ(info->st_birthtime, info->st_modtime);
    EXPECT_FALSE(info->st_link_target);
    EXPECT_TRUE(logs->records().empty());
  }
  {
    ScopedLogCapture logs;
    // A key the conversion does not use is logged and fails nothing. A leading plus is accepted in
    // a size, and a time may be negative.
    auto info = afc_file_info_from_map(base({{"st_flags", "0"}, {"st_size", "+12"}, {"st_mtime", "-1"}}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->st_size, 12u);
    EXPECT_EQ(info->st_modtime.time_since_epoch().count(), -1);  // one nanosecond before 1970
    EXPECT_TRUE(logs->contains("File info kvs not empty"));
  }
  // One good attribute is replaced at a time. 18446744073709551616 is 2^64, one past the largest
  // unsigned 64-bit value, and 9223372036854775808 is 2^63, one past the largest signed one. "1e9"
  // must fail as a whole; stopping at the first odd character would give 1.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"st_size", "-1"}, {"st_size", "+"}, {"st_size", ""}, {"st_blocks", "18446744073709551616"},
           {"st_mtime", "9223372036854775808"}, {"st_mtime", "1e9"}, {"st_birthtime", "+-1"}}) {
    SCOPED_TRACE(key + "=" + value);
    auto info = afc_file_info_from_map(base({{key, value}}));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().afc_code(), 36u);
  }
  auto m = base({});
  m.erase("st_ifmt");
  EXPECT_EQ(afc_file_info_from_map(m).error().display(), "afc error: Missing file attribute");
}

TEST(AfcReads, PiecesOfOneMebibyteAndShortReplies) {
  const auto read_reply = [](size_t n) { return reply(2, {}, std::vector<uint8_t>(n, 0x5A)); };
  // A Read request's header payload is the descriptor in 8 bytes and then the size asked for, so
  // skipping 8 bytes leaves the size.
  const auto sizes_asked = [](const Wire& w) {
    std::vector<uint64_t> out;
    for (const AfcPacket& p : w.requests())
      if (p.header.operation == AfcOpcode::Read) out.push_back(*decode_u64_le(std::span(p.header_payload).subspan(8)));
    return out;
  };
  {
    // With no replies scripted, a read of zero bytes has to return without sending anything.
    Wire w({});
    AfcFileHandle h(w.afc, "f", 3);
    auto r = afc_file_read(h, 0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(w.written.empty());
    // This handle was made directly and no reply is scripted for a close. Marking it closed keeps
    // its release from printing the error for a handle left open.
    h.mark_closed();
  }
  {
    // An empty reply ends the read even with pieces left.
    Wire w(join({read_reply(1048576), read_reply(0)}));
    AfcFileHandle h(w.afc, "f", 3);
    // 2 MiB + 1 byte would take three pieces: 1048576, 1048576 and 1. The second reply is empty,
    // so the third is not asked for.
    EXPECT_EQ(afc_file_read(h, 1048577 + 1048576)->size(), 1048576u);
    EXPECT_EQ(sizes_asked(w), (std::vector<uint64_t>{1048576, 1048576}));
    h.mark_closed();
  }
  // Reading to the end asks for the position, then the attributes, and reads size minus position;
  // the replies stand in that order, with one more per piece. From position 0 the 2500000 bytes
  // are 1048576 + 1048576 + 402848.
  const auto file_of = [&](std::vector<size_t> pieces) {
    std::vector<uint8_t> bytes = join({reply(19, encode_u64_le_list({0})), reply(2, {}, kv({{"st_size", "2500000"},
                                                                                           {"st_blocks", "1"},
                                                                                           {"st_nlink", "1"},
                                                                                           {"st_ifmt", "S_IFREG"},
                                                                                           {"st_mtime", "0"},
                                                                                           {"st_birthtime", "0"}}))});
    for (size_t p : pieces) bytes = join({bytes, read_reply(p)});
    return bytes;
  };
  {
    Wire w(file_of({1048576, 1048576, 402848}));
    AfcFileHandle h(w.afc, "f", 3);
    EXPECT_EQ(afc_file_read_all(h)->size(), 2500000u);
    EXPECT_EQ(sizes_asked(w), (std::vector<uint64_t>{1048576, 1048576, 402848}));
    h.mark_closed();
  }
  {
    // A short piece does not end the read: the next asks for a whole piece again.
    Wire w(file_of({1000, 1048576, 1048576, 401848}));
    AfcFileHandle h(w.afc, "f", 3);
    EXPECT_EQ(afc_file_read_all(h)->size(), 2500000u);
    // After the short piece 2500000 - 1000 = 2499000 bytes are left; two whole pieces take 2097152
    // of them and the last request asks for the remaining 401848.
    EXPECT_EQ(sizes_asked(w), (std::vector<uint64_t>{1048576, 1048576, 1048576, 401848}));
    h.mark_closed();
  }
}

TEST(AfcHandles, AHandleReleasedOpenSaysSoOnStandardOutput) {
  Wire w(join({reply(14, encode_u64_le_list({4})), status(0), reply(14, encode_u64_le_list({5})), status(12)}));
  ::testing::internal::CaptureStdout();
  {
    auto h = afc_file_open(w.afc, "DCIM/a.jpg", kAfcModeReadOnly);
    ASSERT_TRUE(h);
    ASSERT_TRUE(afc_file_close(**h));
    EXPECT_TRUE((*h)->closed());
  }
  // The handle is destroyed at the end of the inner block, before the captured text is taken, so a
  // message from its release would show up here.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  {
    auto h = afc_file_open(w.afc, "DCIM/b.jpg", kAfcModeReadOnly);
    ASSERT_TRUE(h);
    EXPECT_FALSE(afc_file_close(**h));  // a refused close leaves it open
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "error: AFC file descriptor released without being closed (DCIM/b.jpg)\n");
}

// ---- End to end: the phone's file service over a folder, behind lockdown and TLS.

struct AfcPhone : testing::PhoneFixture {};

TEST_F(AfcPhone, ReadsAndListingsMatchTheServedFolder) {
  pair_earlier();
  // This size takes four reads, the last of 17 bytes, which covers both the joining of pieces and
  // an odd tail.
  const test::FileBytes large = test::FileBytes::pattern(42, 3 * 1048576 + 17);
  {
    fs::create_directories(phone_folder / "DCIM" / "100APPLE");
    test::write_file(phone_folder / "DCIM" / "100APPLE" / "IMG_0001.JPG", "pequeno");
    test::write_file(phone_folder / "DCIM" / "100APPLE" / "vazio", "");
    std::vector<uint8_t> bytes(large.size());
    large.fill(0, bytes);
    // The length is passed because the bytes may include zeros, at which a view made from the
    // pointer alone would end.
    test::write_file(phone_folder / "DCIM" / "100APPLE" / "IMG_0002.MOV",
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    fs::create_directory(phone_folder / "PhotoData");
  }
  auto afc = afc_connect(*provider);
  ASSERT_TRUE(afc) << afc.error().debug();
  ASSERT_TRUE(afc->connection().has_stream());

  auto names = afc_read_dir(*afc, "DCIM/100APPLE");
  ASSERT_TRUE(names) << names.error().debug();
  // A folder's listing comes in no fixed order, so it is sorted before the comparison.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.MOV", "vazio"}));
  auto top = afc_read_dir(*afc, "/");
  ASSERT_TRUE(top);
  std::sort(top->begin(), top->end());
  EXPECT_EQ(*top, (std::vector<std::string>{"DCIM", "PhotoData"}));

  struct Case {
    std::string path;
    std::string expected;  // empty: the large file
  };
  for (const Case& c : {Case{"DCIM/100APPLE/IMG_0001.JPG", "pequeno"}, Case{"DCIM/100APPLE/vazio", ""},
                        Case{"DCIM/100APPLE/IMG_0002.MOV", ""}}) {
    SCOPED_TRACE(c.path);
    auto info = afc_file_info(*afc, c.path);
    ASSERT_TRUE(info) << info.error().debug();
    const uint64_t size = fs::file_size(phone_folder / c.path);
    EXPECT_EQ(info->st_size, size);
    EXPECT_EQ(info->st_ifmt, "S_IFREG");
    // file_clock counts from an epoch the library chooses, so the time is converted to the system
    // clock, which counts from 1970 like the attribute. Comparing nanoseconds shows that nothing
    // was rounded on the way.
    const auto mtime = fs::last_write_time(phone_folder / c.path);
    EXPECT_EQ(info->st_modtime.time_since_epoch().count(),
              std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::file_clock::to_sys(mtime).time_since_epoch()).count());
    auto handle = afc_file_open(*afc, c.path, kAfcModeReadOnly);
    ASSERT_TRUE(handle) << handle.error().debug();
    auto bytes = afc_file_read_all(**handle);
    ASSERT_TRUE(bytes) << bytes.error().debug();
    ASSERT_TRUE(afc_file_close(**handle));
    if (size == large.size()) {
      std::vector<uint8_t> want(large.size());
      large.fill(0, want);
      EXPECT_TRUE(*bytes == want);
    } else {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.expected);
    }
  }

  // A missing file is the phone's status; the connection carries the next request.
  auto missing = afc_file_info(*afc, "DCIM/nao-existe.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "afc error: Object not found");
  EXPECT_EQ(afc_file_open(*afc, "DCIM/nao-existe.jpg", kAfcModeReadOnly).error().afc_code(), 8u);
  EXPECT_TRUE(afc_read_dir(*afc, "PhotoData"));

  // Every request went out numbered in order, one connection's counter.
  const auto requests = afc_log->all();
  // An empty log would let the loop below pass without comparing anything.
  ASSERT_FALSE(requests.empty());
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].packet_num, i);
}

TEST_F(AfcPhone, ReadAllGoesOnFromTheReadPosition) {
  pair_earlier();
  const std::string content(1048576 + 5, 'z');
  test::write_file(phone_folder / "f", content);
  auto afc = afc_connect(*provider);
  ASSERT_TRUE(afc) << afc.error().debug();
  auto handle = afc_file_open(*afc, "f", kAfcModeReadOnly);
  ASSERT_TRUE(handle);
  auto first = afc_file_read(**handle, 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1000u);
  EXPECT_EQ(*afc_file_tell(**handle), 1000u);
  // The first read moved the position to 1000, so 1048581 - 1000 = 1047581 bytes are left, which
  // fit in one piece.
  auto rest = afc_file_read_all(**handle);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), content.size() - 1000);
  ASSERT_TRUE(afc_file_close(**handle));
}

}  // namespace
}  // namespace zeva::tevrin
