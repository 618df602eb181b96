/*
 * Converts between AFC packets and bytes and interprets reply contents, without touching a
 * connection. A request goes through afc_request, which computes the lengths, and
 * afc_encode_packet, which lays them out. A reply's header goes through afc_decode_header, which
 * names the first problem it finds, and the complete packet through afc_judge_reply, which turns
 * an error status into a DeviceError. The parsers for names and attributes both build on the same
 * split at NUL bytes.
 */
#include "tevrin/services/afc_packet.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace zeva::tevrin {
namespace {

constexpr std::string_view kAfcPacketTarget = "tevrin::services::afc";

// Reads exactly 8 bytes, so callers check the size first. Starting at the highest byte and
// shifting makes the result independent of the host's byte order.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_le64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string byte_list(std::span<const uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

// Decimal digits after an optional sign; nothing for an empty text, a lone sign, another character or
// a value out of range.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum without computing it. For 18446744073709551615 the last
    // step has v = 1844674407370955161 and d = 5, which just fits; with d = 6 the bound drops by
    // one and the value is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // parse_unsigned accepts a plus sign of its own, so "-+5" has to be stopped here; "--5" fails
  // there on the second minus.
  if (s.empty() || s.front() == '+') return std::nullopt;
  const auto magnitude = parse_unsigned(s);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive one: a magnitude of
    // 9223372036854775808 is valid only with a minus sign.
    if (*magnitude > uint64_t{INT64_MAX} + 1) return std::nullopt;
    // Negated while still unsigned, because the magnitude of INT64_MIN has no positive int64_t.
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > uint64_t{INT64_MAX}) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

// Splits at every NUL byte, dropping empty pieces.
std::vector<std::string> nul_pieces(std::span<const uint8_t> bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  // The index runs one past the last byte, so a final piece without a closing NUL is still taken.
  // The bytes of "a", NUL, NUL, "bc" give "a" and "bc".
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i < bytes.size() && bytes[i] != 0) continue;
    if (i > start)
      out.push_back(utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()) + start, i - start)));
    start = i + 1;
  }
  return out;
}

}  // namespace

std::string_view afc_opcode_name(AfcOpcode op) {
  static constexpr std::string_view kNames[] = {
      "Status",        "Data",        "ReadDir",     "ReadFile",    "WriteFile",   "WritePart",     "Truncate",
      "RemovePath",    "MakeDir",     "GetFileInfo", "GetDevInfo",  "WriteFileAtom", "FileOpen",    "FileOpenRes",
      "Read",          "Write",       "FileSeek",    "FileTell",    "FileTellRes", "FileClose",     "FileSetSize",
      "GetConInfo",    "SetConOptions", "RenamePath", "SetFsBs",    "SetSocketBs", "FileLock",      "MakeLink",
      "GetFileHash",   "SetFileTime"};
  const auto n = static_cast<uint64_t>(op);
  // The table follows the operation numbers, with 1 at index 0. A header can carry a number
  // outside 1 to 30, since afc_decode_header casts before it checks, and this test keeps it from
  // indexing past the table.
  return n >= 1 && n <= 30 ? kNames[n - 1] : std::string_view("Unknown");
}

std::string AfcPacketHeader::debug() const {
  return fmt::format("AfcPacketHeader {{ magic: {}, entire_len: {}, header_payload_len: {}, packet_num: {}, operation: {} }}",
                     byte_list(magic), entire_len, header_payload_len, packet_num, afc_opcode_name(operation));
}

std::string AfcPacket::debug() const {
  return fmt::format("AfcPacket {{ header: {}, header_payload: {}, payload: {} }}", header.debug(),
                     byte_list(header_payload), byte_list(payload));
}

AfcPacket afc_request(uint64_t packet_num, AfcOpcode op, std::span<const uint8_t> header_payload,
                      std::span<const uint8_t> payload) {
  AfcPacket p;
  // Both lengths include the header itself. A FileTell request with its 8-byte descriptor has 48
  // for each, as it carries no payload.
  p.header.header_payload_len = kAfcHeaderBytes + header_payload.size();
  p.header.entire_len = p.header.header_payload_len + payload.size();
  p.header.packet_num = packet_num;
  p.header.operation = op;
  p.header_payload.assign(header_payload.begin(), header_payload.end());
  p.payload.assign(payload.begin(), payload.end());
  return p;
}

std::vector<uint8_t> afc_encode_packet(const AfcPacket& packet) {
  std::vector<uint8_t> out;
  out.reserve(kAfcHeaderBytes + packet.header_payload.size() + packet.payload.size());
  // The order of these fields must match the offsets in afc_decode_header: magic at 0, then four
  // 8-byte numbers at 8, 16, 24 and 32. The lengths are written as the header holds them, so
  // payloads changed after afc_request need new lengths.
  out.insert(out.end(), packet.header.magic.begin(), packet.header.magic.end());
  put_le64(out, packet.header.entire_len);
  put_le64(out, packet.header.header_payload_len);
  put_le64(out, packet.header.packet_num);
  put_le64(out, static_cast<uint64_t>(packet.header.operation));
  out.insert(out.end(), packet.header_payload.begin(), packet.header_payload.end());
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return out;
}

std::vector<uint8_t> encode_u64_le_list(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> out;
  out.reserve(values.size() * 8);
  for (uint64_t v : values) put_le64(out, v);
  return out;
}

std::optional<uint64_t> decode_u64_le(std::span<const uint8_t> bytes) {
  // Bytes after the first 8 are ignored; fewer than 8 give nothing.
  if (bytes.size() < 8) return std::nullopt;
  return le64(bytes.data());
}

DecodedAfcHeader afc_decode_header(std::span<const uint8_t, kAfcHeaderBytes> bytes) {
  DecodedAfcHeader d;
  std::copy(bytes.begin(), bytes.begin() + 8, d.header.magic.begin());
  d.header.entire_len = le64(bytes.data() + 8);
  d.header.header_payload_len = le64(bytes.data() + 16);
  d.header.packet_num = le64(bytes.data() + 24);
  const uint64_t op = le64(bytes.data() + 32);
  d.header.operation = static_cast<AfcOpcode>(op);
  // The first match wins, so a header with both an unknown operation and a wrong magic is reported
  // as UnknownOperation.
  if (op < 1 || op > 30) {
    d.problem = AfcHeaderProblem::UnknownOperation;
  } else if (d.header.magic != kAfcMagic) {
    d.problem = AfcHeaderProblem::InvalidMagic;
  } else if (d.header.header_payload_len < kAfcHeaderBytes || d.header.entire_len < d.header.header_payload_len ||
             d.header.header_payload_len - kAfcHeaderBytes > kAfcMaxHeaderPayloadBytes ||
             d.header.entire_len > kAfcMaxPacketBytes) {
    // The test against the 40-byte minimum comes first, so the subtraction in the third test
    // cannot wrap. Lengths of 40 and 40 are valid and mean a reply with neither payload.
    d.problem = AfcHeaderProblem::InvalidLengths;
  }
  return d;
}

Result<AfcPacket, DeviceError> afc_judge_reply(AfcPacket packet) {
  if (packet.header.operation != AfcOpcode::Status) return packet;
  const auto word = decode_u64_le(packet.header_payload);
  if (!word) {
    log(Level::Error, kAfcPacketTarget, "AFC returned error opcode, but not a code");
    return unexpected(DeviceError::unexpected_response("AFC error status response too short for error code"));
  }
  // A Status reply with word 0 is the phone's plain success and is passed on like a data reply.
  if (*word == 0) return packet;
  // The range is tested on the full 64-bit word before the cast; otherwise 4294967297 would be cut
  // down to code 1. Words in the gap from 24 to 29 and those above 36 become kAfcUnknownError.
  if ((*word >= 1 && *word <= 23) || (*word >= 30 && *word <= 36)) return unexpected(DeviceError::afc(static_cast<uint32_t>(*word)));
  return unexpected(DeviceError::afc(kAfcUnknownError));
}

std::map<std::string, std::string> afc_parse_key_value_reply(std::span<const uint8_t> bytes) {
  std::vector<std::string> pieces = nul_pieces(bytes);
  std::map<std::string, std::string> out;
  // Pieces are taken in pairs, so a last key without a value is dropped; when a key comes twice,
  // the later value stays.
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) out.insert_or_assign(std::move(pieces[i]), std::move(pieces[i + 1]));
  return out;
}

std::vector<std::string> afc_parse_name_list(std::span<const uint8_t> bytes) {
  std::vector<std::string> out = nul_pieces(bytes);
  std::erase_if(out, [](const std::string& n) { return n == "." || n == ".."; });
  return out;
}

Result<AfcFileInfo, DeviceError> afc_file_info_from_map(std::map<std::string, std::string> map) {
  const auto take = [&](const char* key) -> std::optional<std::string> {
    // Extracting removes the entry, so whatever is left in the map at the end is an attribute this
    // function does not know.
    auto node = map.extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  };
  const auto missing = [] { return unexpected(DeviceError::afc(kAfcMissingAttribute)); };
  const auto size = take("st_size");
  const auto blocks = take("st_blocks");
  const auto birth = take("st_birthtime");
  const auto mtime = take("st_mtime");
  auto nlink = take("st_nlink");
  auto ifmt = take("st_ifmt");
  auto link_target = take("st_link_target");

  AfcFileInfo info;
  const auto size_v = size ? parse_unsigned(*size) : std::nullopt;
  const auto blocks_v = blocks ? parse_unsigned(*blocks) : std::nullopt;
  const auto birth_v = birth ? parse_signed(*birth) : std::nullopt;
  const auto mtime_v = mtime ? parse_signed(*mtime) : std::nullopt;
  // An absent number and one that does not parse give the same error. Only st_link_target may be
  // missing.
  if (!size_v || !blocks_v || !birth_v || !mtime_v || !nlink || !ifmt) return missing();
  info.st_size = *size_v;
  info.st_blocks = *blocks_v;
  // The text counts nanoseconds, so "1500000000" stands for 1.5 seconds; negative values are
  // accepted.
  info.st_birthtime = AfcTime(std::chrono::nanoseconds(*birth_v));
  info.st_modtime = AfcTime(std::chrono::nanoseconds(*mtime_v));
  info.st_nlink = std::move(*nlink);
  info.st_ifmt = std::move(*ifmt);
  info.st_link_target = std::move(link_target);
  // Unknown attributes only cause a warning, and the file's information is still returned.
  if (!map.empty()) {
    std::vector<std::string> rest;
    for (const auto& [k, v] : map) rest.push_back(fmt::format("\"{}\": \"{}\"", k, v));
    logf(Level::Warn, kAfcPacketTarget, "File info kvs not empty: {{{}}}", fmt::join(rest, ", "));
  }
  return info;
}

}  // namespace zeva::tevrin
