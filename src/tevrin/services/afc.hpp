// The phone's file service ("com.apple.afc"): a binary request/reply protocol over one device
// connection (plain or TLS, as lockdown decides). This client reads files of the phone's media
// area: a file's attributes, a folder's names, and a file's bytes through an open handle, in pieces
// of at most 1 MiB.
//
// One request and its reply at a time: the connection, and a handle opened on it, belong to one
// caller. Every call blocks until the phone answers (no time limit); callers run it on the blocking
// pool. A failed request leaves the connection where the failure left it: after a Status error, or
// a FileOpen/FileTell reply too short, the whole reply was read and the next request can go; after
// an unknown operation or a wrong magic only the 40 header bytes were read; after impossible
// lengths the connection has no stream any more; after a Socket error nothing is resynchronised.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "tevrin/device_connection.hpp"
#include "tevrin/device_error.hpp"
#include "tevrin/provider.hpp"
#include "tevrin/services/afc_packet.hpp"

namespace zeva::tevrin {

inline constexpr std::string_view kAfcService = "com.apple.afc";
inline constexpr uint64_t kAfcModeReadOnly = 1;
inline constexpr uint64_t kAfcMaxReserve = 16u << 20;

class AfcConnection {
 public:
  explicit AfcConnection(DeviceConnection connection) : connection_(std::move(connection)) {}
  AfcConnection(AfcConnection&&) = default;
  AfcConnection& operator=(AfcConnection&&) = default;

  DeviceConnection& connection() { return connection_; }
  // The number the next request takes (0 on a new connection; it only grows).
  uint64_t packet_counter() const { return packet_counter_; }
  uint64_t take_packet_number() { return packet_counter_++; }

 private:
  DeviceConnection connection_;
  uint64_t packet_counter_ = 0;
};

// One file open on the phone. It uses its connection exclusively for its whole life and must not
// outlive it. Released without a successful afc_file_close, it writes one line to standard output
// (not the log): "error: AFC file descriptor released without being closed ({path})".
class AfcFileHandle {
 public:
  AfcFileHandle(AfcConnection& connection, std::string path, uint64_t fd)
      : connection_(&connection), path_(std::move(path)), fd_(fd) {}
  ~AfcFileHandle();
  AfcFileHandle(const AfcFileHandle&) = delete;
  AfcFileHandle& operator=(const AfcFileHandle&) = delete;

  AfcConnection& connection() { return *connection_; }
  const std::string& path() const { return path_; }
  uint64_t fd() const { return fd_; }
  bool closed() const { return closed_; }
  void mark_closed() { closed_ = true; }

 private:
  AfcConnection* connection_;
  std::string path_;
  uint64_t fd_;
  bool closed_ = false;
};

// connect_service with "com.apple.afc"; the packet counter starts at 0.
Result<AfcConnection, DeviceError> afc_connect(const DeviceProvider& provider);

// One reply: the 40-byte header (operation tested before magic, then the lengths), the header
// payload, the payload; then a Status reply's word is judged (afc_judge_reply).
Result<AfcPacket, DeviceError> afc_read_packet(AfcConnection& afc);
// Sends one request with the next packet number and reads its reply. The reply's number and
// operation are not compared with the request's.
Result<AfcPacket, DeviceError> afc_round_trip(AfcConnection& afc, AfcOpcode op, std::span<const uint8_t> header_payload,
                                              std::span<const uint8_t> payload = {});
Result<AfcPacket, DeviceError> afc_file_round_trip(AfcFileHandle& handle, AfcOpcode op,
                                                   std::span<const uint8_t> header_payload,
                                                   std::span<const uint8_t> payload = {});

// GetFileInfo: the raw attribute map (a reply of any operation is parsed so).
Result<std::map<std::string, std::string>, DeviceError> afc_get_file_info(AfcConnection& afc, std::string_view path);
// GetFileInfo converted (afc_file_info_from_map).
Result<AfcFileInfo, DeviceError> afc_file_info(AfcConnection& afc, std::string_view path);
// ReadDir: the folder's names in the phone's order, without "." and "..".
Result<std::vector<std::string>, DeviceError> afc_read_dir(AfcConnection& afc, std::string_view path);

// FileOpen with the mode (kAfcModeReadOnly here) and the path; the reply's first 8 header-payload
// bytes are the descriptor.
Result<std::unique_ptr<AfcFileHandle>, DeviceError> afc_file_open(AfcConnection& afc, std::string_view path, uint64_t mode);
// FileTell: the read position.
Result<uint64_t, DeviceError> afc_file_tell(AfcFileHandle& handle);
// Up to `length` bytes from the position, asked in pieces of at most 1 MiB; an empty reply ends the
// read early, a short one does not.
Result<std::vector<uint8_t>, DeviceError> afc_file_read(AfcFileHandle& handle, uint64_t length);
// From the position to the size that the attributes give at the start (a file that grows is cut
// there; one that shrinks ends at the first empty read). The size the phone claims is reserved up to
// kAfcMaxReserve; beyond that the buffer grows only with the bytes received.
Result<std::vector<uint8_t>, DeviceError> afc_file_read_all(AfcFileHandle& handle);
// FileClose; the handle counts as closed only when the phone accepted it.
Result<void, DeviceError> afc_file_close(AfcFileHandle& handle);

}  // namespace zeva::tevrin
