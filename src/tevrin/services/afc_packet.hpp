// The packets of the phone's file service: a fixed 40-byte little-endian header, then an
// operation's fixed fields (the header payload), then its bulk data (the payload). Both directions
// use the same form; texts inside are raw UTF-8 whose end the lengths give (no terminator).
//
// Everything here is pure: encoding, the header check of a reply, the attribute list of a file and
// its conversion. The connection and the operations are in afc.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "tevrin/device_error.hpp"

namespace zeva::tevrin {

inline constexpr std::array<uint8_t, 8> kAfcMagic = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
inline constexpr uint64_t kAfcHeaderBytes = 40;
// What a reply may announce. Replies carry a status word, a descriptor or a position in the header
// payload and at most one read piece (1 MiB) or one folder listing in the payload; longer lengths
// are refused before anything is read or allocated (and the bytes are still only allocated as they
// arrive).
inline constexpr uint64_t kAfcMaxHeaderPayloadBytes = 1u << 20;
inline constexpr uint64_t kAfcMaxPacketBytes = 64u << 20;
// The largest piece one Read request asks for.
inline constexpr uint64_t kAfcReadPiece = 1u << 20;

// Operation numbers. All 30 are valid in a reply; the client sends GetFileInfo, ReadDir, FileOpen,
// Read, FileTell and FileClose.
enum class AfcOpcode : uint64_t {
  Status = 1, Data, ReadDir, ReadFile, WriteFile, WritePart, Truncate, RemovePath, MakeDir, GetFileInfo,
  GetDevInfo, WriteFileAtom, FileOpen, FileOpenRes, Read, Write, FileSeek, FileTell, FileTellRes, FileClose,
  FileSetSize, GetConInfo, SetConOptions, RenamePath, SetFsBs, SetSocketBs, FileLock, MakeLink, GetFileHash,
  SetFileTime,
};
std::string_view afc_opcode_name(AfcOpcode op);

// Status words carried by a Status reply (the payload of DeviceError::afc; texts in device_error).
inline constexpr uint32_t kAfcUnknownError = 1;
inline constexpr uint32_t kAfcUnknownOpcode = 34;
inline constexpr uint32_t kAfcInvalidMagic = 35;
inline constexpr uint32_t kAfcMissingAttribute = 36;

struct AfcPacketHeader {
  std::array<uint8_t, 8> magic = kAfcMagic;
  uint64_t entire_len = kAfcHeaderBytes;          // 40 + header payload + payload
  uint64_t header_payload_len = kAfcHeaderBytes;  // 40 + header payload
  uint64_t packet_num = 0;
  AfcOpcode operation = AfcOpcode::Status;

  // "AfcPacketHeader { magic: [67, ...], entire_len: 66, header_payload_len: 66, packet_num: 0,
  // operation: GetFileInfo }"
  std::string debug() const;
};

struct AfcPacket {
  AfcPacketHeader header;
  std::vector<uint8_t> header_payload;
  std::vector<uint8_t> payload;

  std::string debug() const;
};

// A request: the header filled from the lengths, then the header payload, then the payload.
AfcPacket afc_request(uint64_t packet_num, AfcOpcode op, std::span<const uint8_t> header_payload,
                      std::span<const uint8_t> payload);
// The 40 header bytes, the header payload, the payload, in one buffer.
std::vector<uint8_t> afc_encode_packet(const AfcPacket& packet);
// Each value as 8 little-endian bytes, in order.
std::vector<uint8_t> encode_u64_le_list(std::initializer_list<uint64_t> values);
// The first 8 bytes as a little-endian value; nothing when there are fewer.
std::optional<uint64_t> decode_u64_le(std::span<const uint8_t> bytes);

// What is wrong with a reply's header, in the order it is tested.
enum class AfcHeaderProblem {
  None,
  UnknownOperation,  // outside 1..30: Afc UnknownOpcode (tested before the magic)
  InvalidMagic,      // Afc InvalidMagic
  InvalidLengths,    // not entire_len >= header_payload_len >= 40, or over the caps
};
struct DecodedAfcHeader {
  AfcPacketHeader header;
  AfcHeaderProblem problem = AfcHeaderProblem::None;
};
DecodedAfcHeader afc_decode_header(std::span<const uint8_t, kAfcHeaderBytes> bytes);

// The result of a reply once it is read whole: the packet, or the error a Status reply carries
// (word 0 is success; 1-23 and 30-36 their code; any other word UnknownError; fewer than 8 bytes of
// header payload an UnexpectedResponse).
Result<AfcPacket, DeviceError> afc_judge_reply(AfcPacket packet);

// NUL-separated pieces (empty ones dropped, invalid UTF-8 replaced) taken two by two as key and
// value; a later key replaces an earlier one, an odd last piece is ignored.
std::map<std::string, std::string> afc_parse_key_value_reply(std::span<const uint8_t> bytes);
// NUL-separated names of a folder listing, without empty pieces, "." and "..", in the phone's order.
std::vector<std::string> afc_parse_name_list(std::span<const uint8_t> bytes);

using AfcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The attributes of one phone file.
struct AfcFileInfo {
  uint64_t st_size = 0;
  uint64_t st_blocks = 0;
  AfcTime st_birthtime{};
  // `st_mtime` in the phone's list; the field has another name because <sys/stat.h> makes st_mtime a macro.
  AfcTime st_modtime{};
  std::string st_nlink;
  std::string st_ifmt;
  std::optional<std::string> st_link_target;
  friend bool operator==(const AfcFileInfo&, const AfcFileInfo&) = default;
};

// Takes the known keys out of the map: sizes are decimal with an optional "+", times signed decimal
// nanoseconds since 1970 UTC. A missing key of the six, or a number that does not read, is Afc
// MissingAttribute. Keys left over are logged at WARN and otherwise ignored.
Result<AfcFileInfo, DeviceError> afc_file_info_from_map(std::map<std::string, std::string> map);

}  // namespace zeva::tevrin
