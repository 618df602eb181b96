// One connection to a service port of a phone: plain or TLS, exchanging property lists framed by a
// 4-byte big-endian length, or raw bytes. Owned by one service client at a time; moved, never
// shared. Every operation blocks until the phone answers or the stream fails (no time limit of its
// own); callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "plist/value.hpp"
#include "tevrin/device_error.hpp"
#include "tevrin/stream.hpp"

namespace zeva::tevrin {

// A frame longer than this is refused before its body is read or allocated. Phone services send
// small dictionaries; the largest (a backup's file lists) stay far below it.
inline constexpr uint32_t kMaxPlistFrameBytes = 64u << 20;
// send_raw writes parts of at most this many bytes.
inline constexpr size_t kRawWritePart = 65536;

class DeviceConnection {
 public:
  DeviceConnection(std::unique_ptr<DeviceStream> stream, std::string label, std::optional<std::string> udid = std::nullopt)
      : stream_(std::move(stream)), label_(std::move(label)), udid_(std::move(udid)) {}
  DeviceConnection(DeviceConnection&&) = default;
  DeviceConnection& operator=(DeviceConnection&&) = default;

  // One frame; its dictionary, or the DeviceError its `Error` key carries.
  Result<plist::Dictionary, DeviceError> read_plist();
  // One frame holding any property list (an array too), binary or XML, as it is: its `Error` key,
  // if it has one, is not judged.
  Result<plist::Value, DeviceError> read_plist_value();
  // The 4-byte big-endian length of the next frame; a length over kMaxPlistFrameBytes is refused
  // (`Socket`) before anything of the body is read.
  Result<uint32_t, DeviceError> read_frame_length();
  // One frame holding the dictionary as an XML property list.
  Result<void, DeviceError> send_plist(const plist::Dictionary& d);
  // One frame holding the value as a binary property list.
  Result<void, DeviceError> send_binary_plist(const plist::Value& v);
  // The bytes as they are, in parts of at most 64 KiB, then a flush.
  Result<void, DeviceError> send_raw(std::span<const uint8_t> bytes);
  // Exactly length bytes. The buffer grows as the bytes arrive, so a length the phone claims is
  // never allocated up front.
  Result<std::vector<uint8_t>, DeviceError> read_raw(size_t length);

  bool has_stream() const { return stream_ != nullptr; }
  DeviceStream* stream() { return stream_.get(); }
  // For the TLS start: the connection has no stream until set_stream gives it one again.
  std::unique_ptr<DeviceStream> take_stream() { return std::move(stream_); }
  void set_stream(std::unique_ptr<DeviceStream> s) { stream_ = std::move(s); }

  const std::string& label() const { return label_; }
  const std::optional<std::string>& udid() const { return udid_; }
  void set_udid(std::string udid) { udid_ = std::move(udid); }

 private:
  Result<void, DeviceError> write_frame(std::span<const uint8_t> body);

  std::unique_ptr<DeviceStream> stream_;
  std::string label_;
  std::optional<std::string> udid_;
};

// The frame body as a dictionary: binary when it begins with "bplist00", XML otherwise; anything
// else (a body shorter than eight bytes, not a property list, not a dictionary) is `Plist`.
Result<plist::Dictionary, DeviceError> parse_plist_body(std::span<const uint8_t> body);

// What a reply's `Error` key means (nothing when the reply has none).
std::optional<DeviceError> reply_error(const plist::Dictionary& reply);

}  // namespace zeva::tevrin
