/*
 * Runs the file service's requests over one connection. Every operation builds its header payload,
 * goes through send_and_read, which numbers, encodes and sends the packet and then reads one
 * reply, and decodes what it needs from the header payload or the payload. The calls on an open
 * file share the phone's read position for its descriptor, so their order matters: open, then
 * reads, then close. All of them use the connection's single stream and packet counter.
 */
#include "tevrin/services/afc.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/log.hpp"
#include "tevrin/services/lockdown.hpp"

namespace zeva::tevrin {
namespace {

constexpr std::string_view kAfcTarget = "tevrin::services::afc";
constexpr std::string_view kPacketTarget = "tevrin::services::afc::packet";

// No closing NUL is added; the lengths in the packet header delimit a path.
std::span<const uint8_t> text_bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Result<AfcPacket, DeviceError> send_and_read(AfcConnection& afc, AfcOpcode op, std::span<const uint8_t> header_payload,
                                             std::span<const uint8_t> payload) {
  // The number is taken before the send, so a request that fails to go out still uses it up.
  const AfcPacket request = afc_request(afc.take_packet_number(), op, header_payload, payload);
  TRY_VOID(afc.connection().send_raw(afc_encode_packet(request)));
  return afc_read_packet(afc);
}

}  // namespace

AfcFileHandle::~AfcFileHandle() {
  if (closed_) return;
  // Standard output, not the log: a handle given up while open is a caller's mistake to see at once.
  const std::string line = fmt::format("error: AFC file descriptor released without being closed ({})\n", path_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Result<AfcConnection, DeviceError> afc_connect(const DeviceProvider& provider) {
  return AfcConnection(TRY(connect_service(provider, kAfcService)));
}

Result<AfcPacket, DeviceError> afc_read_packet(AfcConnection& afc) {
  DeviceConnection& conn = afc.connection();
  // Once impossible lengths have made this function give up the stream, a later read stops here.
  if (!conn.has_stream()) return unexpected(DeviceError(DeviceError::Kind::NoEstablishedConnection));
  std::array<uint8_t, kAfcHeaderBytes> raw{};
  TRY_VOID(conn.stream()->read_exact(raw).transform_error(&DeviceError::socket));
  const DecodedAfcHeader decoded = afc_decode_header(raw);
  // Only a header without a problem gets past this switch. The subtractions below rely on that:
  // its lengths are known to be in order and within the limits.
  switch (decoded.problem) {
    case AfcHeaderProblem::None: break;
    case AfcHeaderProblem::UnknownOperation: return unexpected(DeviceError::afc(kAfcUnknownOpcode));
    case AfcHeaderProblem::InvalidMagic: return unexpected(DeviceError::afc(kAfcInvalidMagic));
    case AfcHeaderProblem::InvalidLengths:
      // Where the next packet starts is unknown: the stream is given up so that nothing reads on.
      (void)conn.take_stream();
      return unexpected(DeviceError::unexpected_response(
          fmt::format("AFC reply lengths are impossible or too large: entire {}, header {}", decoded.header.entire_len,
                      decoded.header.header_payload_len)));
  }
  // The debug text of a packet lists every byte as a decimal number, so it is built only when
  // someone will see it.
  const bool debug = Logger::instance().enabled(Level::Debug);
  if (debug) logf(Level::Debug, kPacketTarget, "afc header: {}", decoded.header.debug());
  AfcPacket packet;
  packet.header = decoded.header;
  // Both lengths count the 40 header bytes. With header_payload_len 48 and entire_len 60, 8 bytes
  // are read here and 12 as the payload.
  packet.header_payload = TRY(conn.read_raw(decoded.header.header_payload_len - kAfcHeaderBytes));
  if (decoded.header.entire_len != decoded.header.header_payload_len)
    packet.payload = TRY(conn.read_raw(decoded.header.entire_len - decoded.header.header_payload_len));
  if (debug) logf(Level::Debug, kPacketTarget, "Recv afc: {}", packet.debug());
  // Judged only after both parts are read, so an error status leaves the stream at the start of
  // the next packet.
  return afc_judge_reply(std::move(packet));
}

Result<AfcPacket, DeviceError> afc_round_trip(AfcConnection& afc, AfcOpcode op, std::span<const uint8_t> header_payload,
                                              std::span<const uint8_t> payload) {
  return send_and_read(afc, op, header_payload, payload);
}

Result<AfcPacket, DeviceError> afc_file_round_trip(AfcFileHandle& handle, AfcOpcode op,
                                                   std::span<const uint8_t> header_payload,
                                                   std::span<const uint8_t> payload) {
  return send_and_read(handle.connection(), op, header_payload, payload);
}

Result<std::map<std::string, std::string>, DeviceError> afc_get_file_info(AfcConnection& afc, std::string_view path) {
  const AfcPacket reply = TRY(afc_round_trip(afc, AfcOpcode::GetFileInfo, text_bytes(path)));
  return afc_parse_key_value_reply(reply.payload);
}

Result<AfcFileInfo, DeviceError> afc_file_info(AfcConnection& afc, std::string_view path) {
  return afc_file_info_from_map(TRY(afc_get_file_info(afc, path)));
}

Result<std::vector<std::string>, DeviceError> afc_read_dir(AfcConnection& afc, std::string_view path) {
  const AfcPacket reply = TRY(afc_round_trip(afc, AfcOpcode::ReadDir, text_bytes(path)));
  return afc_parse_name_list(reply.payload);
}

Result<std::unique_ptr<AfcFileHandle>, DeviceError> afc_file_open(AfcConnection& afc, std::string_view path, uint64_t mode) {
  // The header payload is the mode in 8 bytes followed directly by the path: "/a.txt" makes 14
  // bytes, and there is no separate payload.
  std::vector<uint8_t> header_payload = encode_u64_le_list({mode});
  header_payload.insert(header_payload.end(), path.begin(), path.end());
  const AfcPacket reply = TRY(afc_round_trip(afc, AfcOpcode::FileOpen, header_payload));
  const auto fd = decode_u64_le(reply.header_payload);
  if (!fd) {
    log(Level::Warn, kAfcTarget, "Header payload fd is less than 8 bytes");
    return unexpected(DeviceError::unexpected_response("AFC FileOpen response header payload too short for fd"));
  }
  // The handle keeps a pointer to `afc`, so that object must stay where it is, not only alive,
  // while the handle is in use.
  return std::make_unique<AfcFileHandle>(afc, std::string(path), *fd);
}

Result<uint64_t, DeviceError> afc_file_tell(AfcFileHandle& handle) {
  const AfcPacket reply = TRY(afc_file_round_trip(handle, AfcOpcode::FileTell, encode_u64_le_list({handle.fd()})));
  const auto position = decode_u64_le(reply.header_payload);
  if (!position) return unexpected(DeviceError::unexpected_response("AFC FileTell response missing position bytes"));
  return *position;
}

Result<std::vector<uint8_t>, DeviceError> afc_file_read(AfcFileHandle& handle, uint64_t length) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::min(length, kAfcMaxReserve)));
  // The loop counts what was asked for, not what came back, so a short reply is not made up by a
  // further request and the result may be shorter than `length`. For 2.5 MiB it asks for 1, 1 and
  // 0.5 MiB.
  for (uint64_t asked = 0; asked < length; asked += kAfcReadPiece) {
    const uint64_t piece = std::min(length - asked, kAfcReadPiece);
    const AfcPacket reply = TRY(afc_file_round_trip(handle, AfcOpcode::Read, encode_u64_le_list({handle.fd(), piece})));
    if (reply.payload.empty()) break;
    out.insert(out.end(), reply.payload.begin(), reply.payload.end());
  }
  return out;
}

Result<std::vector<uint8_t>, DeviceError> afc_file_read_all(AfcFileHandle& handle) {
  const uint64_t position = TRY(afc_file_tell(handle));
  // The size is looked up by path, not through the descriptor, so it belongs to whatever the phone
  // finds under that name now.
  const AfcFileInfo info = TRY(afc_file_info(handle.connection(), handle.path()));
  // With size 100 and position 40 this gives 60; a position at or past the end gives 0 instead of
  // wrapping round.
  uint64_t remaining = info.st_size > position ? info.st_size - position : 0;
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::min(remaining, kAfcMaxReserve)));
  while (remaining > 0) {
    // At most one piece is asked for per turn, and `remaining` falls by the bytes received, so
    // unlike in afc_file_read a short reply is followed by a request for the rest.
    const std::vector<uint8_t> piece = TRY(afc_file_read(handle, std::min(remaining, kAfcReadPiece)));
    if (piece.empty()) break;
    out.insert(out.end(), piece.begin(), piece.end());
    // The inner minimum keeps `remaining` from wrapping below 0 if a reply holds more than was
    // asked for.
    remaining -= std::min<uint64_t>(remaining, piece.size());
  }
  return out;
}

Result<void, DeviceError> afc_file_close(AfcFileHandle& handle) {
  // On failure TRY_VOID returns before mark_closed, so the handle still counts as open and its
  // destructor will report it.
  TRY_VOID(afc_file_round_trip(handle, AfcOpcode::FileClose, encode_u64_le_list({handle.fd()})));
  handle.mark_closed();
  return {};
}

}  // namespace zeva::tevrin
