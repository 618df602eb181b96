// Client of Apple's device service (usbmuxd): a 16-byte little-endian header (length including the
// header, version 1, message 8, tag) followed by an XML property list whose root is a dictionary.
// One request at a time, each followed by one reply, except after Listen (a stream of attach and
// detach messages) and after a successful Connect (the socket becomes a stream to the phone's port).
// Every call blocks; callers run it on the blocking pool or a thread of their own.
#pragma once

#include <array>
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
#include "tevrin/usbmuxd/endpoint.hpp"

namespace zeva::tevrin {

inline constexpr size_t kUsbmuxdHeaderBytes = 16;
// Replies are device lists and pair records of a few KiB; a longer length word is refused before
// the body is read or allocated.
inline constexpr uint32_t kMaxUsbmuxdReplyBytes = 16u << 20;
// ClientVersionString of ListDevices: ten characters naming this client.
inline constexpr std::string_view kUsbmuxdClientVersion = "tevrin-1.0";

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // 4 used for IPv4, network order
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct UsbmuxdConnectionType {
  enum class Kind { Usb, Network, Unknown };
  Kind kind = Kind::Usb;
  IpAddress address;  // Network
  std::string text;   // Unknown
  // "Usb", "Network(192.168.0.5)", "Unknown(\"usb\")".
  std::string debug() const;
  friend bool operator==(const UsbmuxdConnectionType&, const UsbmuxdConnectionType&) = default;
};

struct UsbmuxdDeviceRecord {
  std::string udid;
  UsbmuxdConnectionType link_type;
  uint32_t device_id = 0;
  friend bool operator==(const UsbmuxdDeviceRecord&, const UsbmuxdDeviceRecord&) = default;
};

struct UsbmuxdDeviceEvent {
  enum class Kind { Attached, Detached };
  Kind kind = Kind::Attached;
  UsbmuxdDeviceRecord record;  // Attached
  uint32_t device_id = 0;      // both
};

// One element of a DeviceList, or an Attached message: DeviceID and Properties (ConnectionType,
// NetworkAddress, SerialNumber); other keys are ignored.
struct UsbmuxdReplyEntry {
  uint32_t device_id = 0;
  std::string connection_type;
  std::optional<std::vector<uint8_t>> network_address;
  std::string serial_number;
};

// Structural errors are `Plist` with the texts "missing field `{}`" and "invalid type: ...".
Result<UsbmuxdReplyEntry, DeviceError> usbmuxd_reply_entry(const plist::Value& v);
Result<UsbmuxdDeviceRecord, DeviceError> usbmuxd_device_record_from_properties(const UsbmuxdReplyEntry& entry);

class UsbmuxdListener;

class UsbmuxdClient {
 public:
  UsbmuxdClient(std::unique_ptr<DeviceStream> stream, uint32_t tag) : stream_(std::move(stream)), tag_(tag) {}
  UsbmuxdClient(UsbmuxdClient&&) = default;
  UsbmuxdClient& operator=(UsbmuxdClient&&) = default;

  // The endpoint of the environment (see endpoint.hpp), tag 0.
  static Result<UsbmuxdClient, DeviceError> connect_socket();
  static Result<UsbmuxdClient, DeviceError> open(const UsbmuxdEndpoint& endpoint, uint32_t tag);

  uint32_t tag() const { return tag_; }

  Result<void, DeviceError> write_request(const plist::Dictionary& request);
  Result<plist::Dictionary, DeviceError> read_reply();

  Result<std::vector<UsbmuxdDeviceRecord>, DeviceError> list_devices();
  // Consumes the client: from here on it carries only attach and detach messages.
  Result<UsbmuxdListener, DeviceError> listen() &&;
  // Consumes the client; on success its socket is a byte stream to the port of the device.
  Result<std::unique_ptr<DeviceStream>, DeviceError> open_device_port(uint32_t device_id, uint16_t port) &&;
  Result<std::vector<uint8_t>, DeviceError> read_pair_record(const std::string& udid);
  Result<std::string, DeviceError> read_buid();
  Result<void, DeviceError> save_pair_record(const std::string& udid, std::span<const uint8_t> record);

  // Wakes a request blocked on the service from another thread (it then fails with `Socket`).
  void shutdown() { if (stream_) stream_->shutdown(); }

 private:
  std::unique_ptr<DeviceStream> stream_;
  uint32_t tag_;
};

// The Listen stream. next_event blocks until an item: an attach, a detach, or the one error that
// ends the stream (after which it answers nothing). It never ends on its own and has no time limit;
// shutdown() from another thread ends it.
class UsbmuxdListener {
 public:
  explicit UsbmuxdListener(UsbmuxdClient client) : client_(std::move(client)) {}
  std::optional<Result<UsbmuxdDeviceEvent, DeviceError>> next_event();
  void shutdown() { client_.shutdown(); }

 private:
  UsbmuxdClient client_;
  bool ended_ = false;
};

// The PortNumber of Connect: the port in network byte order read as a little-endian 16-bit value.
constexpr uint16_t usbmuxd_port_number(uint16_t port) { return static_cast<uint16_t>((port >> 8) | (port << 8)); }

}  // namespace zeva::tevrin
