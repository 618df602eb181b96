/*
 * Speaks the usbmuxd packet protocol over one blocking stream and turns its property-list replies
 * into device records, events, pair records or a raw stream to a phone's port. A request is built
 * as a dictionary, framed by write_request and answered by the next read_reply, so the two must
 * alternate on a connection. Device data passes through two stages: usbmuxd_reply_entry checks the
 * structure, then usbmuxd_device_record_from_properties interprets the connection type and address
 * bytes. Listening and connecting to a port end the request phase, because afterwards the socket
 * carries something other than single replies.
 */
#include "tevrin/usbmuxd/client.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "plist/plist.hpp"
#include "tevrin/device_connection.hpp"

namespace zeva::tevrin {
namespace {

// Packet traffic, requests and listener messages log under this target; the one below carries what
// building a device record reports.
constexpr std::string_view kClientTarget = "tevrin::usbmuxd";
constexpr std::string_view kDesTarget = "tevrin::usbmuxd::des";

// Needs four readable bytes at p. Each is widened to 32 bits before its shift, so a high byte of
// 0x80 or more cannot reach the sign bit of an int. The bytes 10 01 00 00 (hex) give 0x10 + 0x100
// = 272.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
// The inverse of le32: appends the low byte first whatever the byte order of the host, so 272
// becomes 10 01 00 00 (hex).
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string type_error(const plist::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", plist::type_name(v.type()), expected);
}

DeviceError missing_field(std::string_view name) { return DeviceError::plist(fmt::format("missing field `{}`", name)); }

// Accepts 0 to 4294967295. Another type and an integer out of range give different texts:
// 4294967296 is reported as an invalid value, a string as an invalid type.
Result<uint32_t, DeviceError> u32_field(const plist::Value& v) {
  const plist::Integer* i = v.as_integer();
  if (!i) return unexpected(DeviceError::plist(type_error(v, "u32")));
  auto u = i->as_u64();
  if (!u || *u > UINT32_MAX) return unexpected(DeviceError::plist(fmt::format("invalid value: integer `{}`, expected u32", i->to_string())));
  return static_cast<uint32_t>(*u);
}

// Returns a copy, so the result stays valid after the reply dictionary is destroyed.
Result<std::string, DeviceError> string_field(const plist::Value& v) {
  if (!v.as_string()) return unexpected(DeviceError::plist(type_error(v, "a string")));
  return *v.as_string();
}

// Two upper-case digits with a leading zero: 2 gives "02" and 23 gives "17".
std::string hex2(uint8_t b) { return fmt::format("{:02X}", b); }

}  // namespace

std::string IpAddress::to_string() const {
  // INET6_ADDRSTRLEN has room for the longest text of either family and its terminator. The buffer
  // starts zeroed, so a failed conversion yields an empty string rather than stray bytes.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof(buf));
  return buf;
}

std::string UsbmuxdConnectionType::debug() const {
  switch (kind) {
    case Kind::Usb: return "Usb";
    case Kind::Network: return fmt::format("Network({})", address.to_string());
    case Kind::Unknown: return fmt::format("Unknown(\"{}\")", text);
  }
  return {};
}

// Checks fields in a fixed order, and the first one that is absent or of the wrong type decides
// the error. It judges structure only; whether the connection type or address makes sense is left
// to usbmuxd_device_record_from_properties. A DeviceList element and an Attached message share
// this shape, so both go through here.
Result<UsbmuxdReplyEntry, DeviceError> usbmuxd_reply_entry(const plist::Value& v) {
  const plist::Dictionary* d = v.as_dictionary();
  if (!d) return unexpected(DeviceError::plist(type_error(v, "struct DeviceEntry")));
  UsbmuxdReplyEntry e;
  const plist::Value* id = d->find("DeviceID");
  if (!id) return unexpected(missing_field("DeviceID"));
  e.device_id = TRY(u32_field(*id));
  const plist::Value* pv = d->find("Properties");
  if (!pv) return unexpected(missing_field("Properties"));
  const plist::Dictionary* props = pv->as_dictionary();
  if (!props) return unexpected(DeviceError::plist(type_error(*pv, "struct DeviceProperties")));
  const plist::Value* ct = props->find("ConnectionType");
  if (!ct) return unexpected(missing_field("ConnectionType"));
  e.connection_type = TRY(string_field(*ct));
  // An absent address is no error here, since only a "Network" entry needs one and the record
  // builder checks that. An address that is present but is not data fails the entry even for a USB
  // device.
  if (const plist::Value* na = props->find("NetworkAddress")) {
    if (!na->as_data()) return unexpected(DeviceError::plist(type_error(*na, "data")));
    e.network_address = na->as_data()->bytes;
  }
  const plist::Value* sn = props->find("SerialNumber");
  if (!sn) return unexpected(missing_field("SerialNumber"));
  e.serial_number = TRY(string_field(*sn));
  return e;
}

// Connection types compare exactly, so "usb" becomes Unknown with that text, not Usb. An unknown
// type or address family still gives a record; only a network entry with a missing or too short
// address fails.
Result<UsbmuxdDeviceRecord, DeviceError> usbmuxd_device_record_from_properties(const UsbmuxdReplyEntry& entry) {
  UsbmuxdDeviceRecord r;
  r.udid = entry.serial_number;
  r.device_id = entry.device_id;
  if (entry.connection_type == "USB") {
    r.link_type.kind = UsbmuxdConnectionType::Kind::Usb;
  } else if (entry.connection_type == "Network") {
    if (!entry.network_address) {
      log(Level::Warn, kDesTarget, "Device is network attached, but has no network info");
      return unexpected(DeviceError::unexpected_response("network device missing NetworkAddress field"));
    }
    const auto& b = *entry.network_address;
    // Eight bytes make the reads of b[0] and b[1] below valid. Each address family then checks its
    // own, larger minimum before copying.
    if (b.size() < 8) {
      log(Level::Warn, kDesTarget, "Device address bytes len < 8");
      return unexpected(DeviceError::unexpected_response("network address too short, expected at least 8 bytes"));
    }
    // Takes bytes 4 to 7 as the address. In the Windows layout 02 00 00 00 C0 A8 00 05, followed
    // by eight more bytes, gives 192.168.0.5. The other twelve bytes of the address field keep
    // their zeros, which the defaulted comparison of two addresses relies on.
    auto v4 = [&]() -> Result<UsbmuxdConnectionType, DeviceError> {
      if (b.size() < 16) {
        log(Level::Warn, kDesTarget, "IPv4 address is less than 16 bytes");
        return unexpected(DeviceError::unexpected_response("IPv4 network address too short, expected 16 bytes"));
      }
      UsbmuxdConnectionType t;
      t.kind = UsbmuxdConnectionType::Kind::Network;
      std::copy(b.begin() + 4, b.begin() + 8, t.address.bytes.begin());
      return t;
    };
    // Takes the sixteen bytes at offsets 8 to 23. The whole 28-byte structure is required although
    // the last four bytes are not used.
    auto v6 = [&]() -> Result<UsbmuxdConnectionType, DeviceError> {
      if (b.size() < 28) {
        log(Level::Warn, kDesTarget, "IPv6 address is less than 28 bytes");
        return unexpected(DeviceError::unexpected_response("IPv6 network address too short, expected 28 bytes"));
      }
      UsbmuxdConnectionType t;
      t.kind = UsbmuxdConnectionType::Kind::Network;
      t.address.v6 = true;
      std::copy(b.begin() + 8, b.begin() + 24, t.address.bytes.begin());
      return t;
    };
    // Keeps the device with a readable label instead of failing it: family 30 becomes the text
    // "Network 1E".
    auto unknown = [&](uint8_t family) {
      UsbmuxdConnectionType t;
      t.kind = UsbmuxdConnectionType::Kind::Unknown;
      t.text = "Network " + hex2(family);
      return t;
    };
    // Windows layout: family in byte 0; BSD layout: length in byte 0, family in byte 1.
    switch (b[0]) {
      case 2: r.link_type = TRY(v4()); break;
      case 23: r.link_type = TRY(v6()); break;
      // A first byte of 16 is read as a length, so the family must be looked up in byte 1. The
      // address offsets are the same in both layouts, which is why v4 serves both.
      case 16:
        if (b[1] == 2) {
          r.link_type = TRY(v4());
        } else {
          logf(Level::Warn, kDesTarget, "Expected IPv4 family ({}) but got {} for length 0x10", hex2(2), hex2(b[1]));
          r.link_type = unknown(b[1]);
        }
        break;
      case 28:
        if (b[1] == 23) {
          r.link_type = TRY(v6());
        } else {
          logf(Level::Warn, kDesTarget, "Expected IPv6 family ({}) but got {} for length 0x1C", hex2(23), hex2(b[1]));
          r.link_type = unknown(b[1]);
        }
        break;
      default:
        logf(Level::Warn, kDesTarget, "Unknown IP address protocol: {}", hex2(b[0]));
        r.link_type = unknown(b[0]);
    }
  } else {
    // The service's own text is kept, so callers and logs can still tell one unknown type from
    // another.
    r.link_type.kind = UsbmuxdConnectionType::Kind::Unknown;
    r.link_type.text = entry.connection_type;
  }
  logf(Level::Debug, kDesTarget, "Connection type: {}", r.link_type.debug());
  return r;
}

Result<UsbmuxdClient, DeviceError> UsbmuxdClient::connect_socket() {
  const UsbmuxdEndpoint endpoint = TRY(UsbmuxdEndpoint::from_environment());
  return open(endpoint, 0);
}

// Socket failures are wrapped as DeviceError, so callers handle one error type. The tag is stored
// here and sent unchanged with each request of this client.
Result<UsbmuxdClient, DeviceError> UsbmuxdClient::open(const UsbmuxdEndpoint& endpoint, uint32_t tag) {
  return UsbmuxdClient(TRY(endpoint.connect().transform_error(&DeviceError::socket)), tag);
}

// Builds the header and XML in one buffer and writes them together. The length word counts the
// header as well: 300 bytes of XML give 316.
Result<void, DeviceError> UsbmuxdClient::write_request(const plist::Dictionary& request) {
  // stream_ is null once the client has been moved from or its stream has been handed out, so such
  // a use becomes an error instead of a null dereference.
  if (!stream_) return unexpected(DeviceError(DeviceError::Kind::NoEstablishedConnection));
  const std::string xml = TRY(plist::write_xml(plist::Value(request)).transform_error(&DeviceError::from_plist));
  // Ensures that header plus XML fits the 32-bit length word, so the cast below cannot cut it
  // short.
  if (xml.size() > UINT32_MAX - kUsbmuxdHeaderBytes)
    return unexpected(DeviceError::plist("request does not fit a usbmuxd packet"));
  std::vector<uint8_t> packet;
  packet.reserve(kUsbmuxdHeaderBytes + xml.size());
  put_le32(packet, static_cast<uint32_t>(kUsbmuxdHeaderBytes + xml.size()));
  // The order of these words is the wire format: length, version, message type, tag.
  put_le32(packet, 1);
  put_le32(packet, 8);
  put_le32(packet, tag_);
  packet.insert(packet.end(), xml.begin(), xml.end());
  return stream_->write_all(packet).transform_error(&DeviceError::socket);
}

// Consumes exactly one packet, header first and then as many bytes as its length word announces,
// so the next call starts on the next header.
Result<plist::Dictionary, DeviceError> UsbmuxdClient::read_reply() {
  if (!stream_) return unexpected(DeviceError(DeviceError::Kind::NoEstablishedConnection));
  uint8_t header[kUsbmuxdHeaderBytes];
  TRY_VOID(stream_->read_exact(header).transform_error(&DeviceError::socket));
  const uint32_t length = le32(header);
  // Version, message and tag are not checked: replies are not matched to requests.
  if (length < kUsbmuxdHeaderBytes)
    return unexpected(DeviceError::socket(IoError{fmt::format("usbmuxd packet length {} is shorter than its header", length), 0}));
  // Cannot wrap, because lengths below 16 were refused above. A length of 16 gives an empty body,
  // one of 316 gives 300 bytes.
  const uint32_t body_len = length - static_cast<uint32_t>(kUsbmuxdHeaderBytes);
  if (body_len > kMaxUsbmuxdReplyBytes)
    return unexpected(DeviceError::socket(
        IoError{fmt::format("usbmuxd reply of {} bytes is over the limit of {} bytes", body_len, kMaxUsbmuxdReplyBytes), 0}));
  logf(Level::Debug, kClientTarget, "Reading {} bytes from muxer", body_len);
  const std::vector<uint8_t> body = TRY(stream_->read_exact_vector(body_len).transform_error(&DeviceError::socket));
  plist::Value v = TRY(plist::read(body).transform_error(&DeviceError::from_plist));
  plist::Dictionary* d = v.as_dictionary();
  if (!d) return unexpected(DeviceError::plist(type_error(v, "a dictionary")));
  if (Logger::instance().enabled(Level::Debug)) logf(Level::Debug, kClientTarget, "Read from muxer: {}", plist::debug_render(*d));
  return std::move(*d);
}

// Entries are all parsed before any record is built. With three devices, a network one lacking its
// address leaves two records, while one lacking DeviceID makes the whole call fail.
Result<std::vector<UsbmuxdDeviceRecord>, DeviceError> UsbmuxdClient::list_devices() {
  plist::Dictionary req;
  req.append("MessageType", "ListDevices");
  req.append("ClientVersionString", std::string(kUsbmuxdClientVersion));
  req.append("kLibUSBMuxVersion", 3);
  TRY_VOID(write_request(req));
  const plist::Dictionary reply = TRY(read_reply());
  const plist::Value* list = reply.find("DeviceList");
  if (!list) return unexpected(missing_field("DeviceList"));
  const plist::Array* items = list->as_array();
  if (!items) return unexpected(DeviceError::plist(type_error(*list, "a sequence")));
  // A structural error anywhere fails the whole request; a record that cannot be built is dropped.
  std::vector<UsbmuxdReplyEntry> entries;
  entries.reserve(items->size());
  for (const auto& item : *items) entries.push_back(TRY(usbmuxd_reply_entry(item)));
  std::vector<UsbmuxdDeviceRecord> out;
  // A record that fails here has already been logged by the builder, so its error is not passed
  // on.
  for (const auto& e : entries)
    if (auto r = usbmuxd_device_record_from_properties(e)) out.push_back(std::move(*r));
  return out;
}

// The success reply is read here, before the listener exists, so next_event sees only what follows
// it. The stream moves into the listener on success alone; after an error this object still owns
// it.
Result<UsbmuxdListener, DeviceError> UsbmuxdClient::listen() && {
  plist::Dictionary req;
  req.append("MessageType", "Listen");
  TRY_VOID(write_request(req));
  const plist::Dictionary reply = TRY(read_reply());
  const plist::Value* n = reply.find("Number");
  if (!n || !n->as_integer() || *n->as_integer() != plist::Integer::from_signed(0))
    return unexpected(DeviceError::unexpected_response("usbmuxd Listen request did not return success"));
  return UsbmuxdListener(std::move(*this));
}

// Skips messages it cannot use and keeps waiting, so one bad message does not end the stream. A
// failed read is returned once, and later calls give nullopt without touching the socket.
std::optional<Result<UsbmuxdDeviceEvent, DeviceError>> UsbmuxdListener::next_event() {
  if (ended_) return std::nullopt;
  for (;;) {
    auto msg = client_.read_reply();
    // Every read failure is final, because a packet that was refused or read in part leaves the
    // stream at a point where no header begins.
    if (!msg) {
      ended_ = true;
      return Result<UsbmuxdDeviceEvent, DeviceError>(unexpected(std::move(msg).error()));
    }
    const plist::Value* type = msg->find("MessageType");
    if (!type || !type->as_string()) {
      log(Level::Warn, kClientTarget, "Received malformed message during listen (no MessageType)");
      continue;
    }
    const std::string& t = *type->as_string();
    if (t == "Attached") {
      // Passes a copy of the message, since t refers into msg and the parser expects a Value.
      // DeviceID and Properties sit at the top level here, as they do in a list element.
      auto entry = usbmuxd_reply_entry(plist::Value(*msg));
      if (!entry) {
        log(Level::Warn, kClientTarget, "Received malformed message during listen (no device props and ID)");
        continue;
      }
      auto record = usbmuxd_device_record_from_properties(*entry);
      if (!record) {
        logf(Level::Warn, kClientTarget, "Failed to convert props into usbmuxd device: {}", record.error().debug());
        continue;
      }
      UsbmuxdDeviceEvent ev;
      ev.kind = UsbmuxdDeviceEvent::Kind::Attached;
      ev.device_id = record->device_id;
      ev.record = std::move(*record);
      return Result<UsbmuxdDeviceEvent, DeviceError>(std::move(ev));
    }
    if (t == "Detached") {
      // A detach names the device by number only, so the listener's user must match it to an
      // earlier attach. Without a usable number there is nothing to report, and the message is
      // skipped.
      const plist::Value* id = msg->find("DeviceID");
      const plist::Integer* i = id ? id->as_integer() : nullptr;
      const auto u = i ? i->as_u64() : std::nullopt;
      if (!u) {
        log(Level::Debug, kClientTarget, "Device detached (unknown ID)");
        continue;
      }
      UsbmuxdDeviceEvent ev;
      ev.kind = UsbmuxdDeviceEvent::Kind::Detached;
      ev.device_id = static_cast<uint32_t>(*u);
      return Result<UsbmuxdDeviceEvent, DeviceError>(std::move(ev));
    }
    logf(Level::Warn, kClientTarget, "Received unexpected message type during listen: {}", t);
  }
}

Result<std::unique_ptr<DeviceStream>, DeviceError> UsbmuxdClient::open_device_port(uint32_t device_id, uint16_t port) && {
  logf(Level::Debug, kClientTarget, "Connecting to device {} on port {}", device_id, port);
  // The client is consumed: on every error its socket closes with it.
  UsbmuxdClient self(std::move(*this));
  plist::Dictionary req;
  req.append("MessageType", "Connect");
  req.append("DeviceID", device_id);
  // The service wants the port with its bytes swapped: 62078 is 0xF27E and is sent as 0x7EF2,
  // which is 32498.
  req.append("PortNumber", static_cast<uint32_t>(usbmuxd_port_number(port)));
  TRY_VOID(self.write_request(req));
  const plist::Dictionary reply = TRY(self.read_reply());
  const plist::Value* n = reply.find("Number");
  if (!n || !n->as_integer())
    return unexpected(DeviceError::unexpected_response("missing Number field in usbmuxd connect response"));
  const auto code = n->as_integer()->as_u64();
  using Tag = UsbmuxdErrorKind::Tag;
  // code is empty when Number has no unsigned 64-bit form, such as a negative one. That case and
  // unlisted codes such as 4 both fall through to the unknown-code error.
  if (code) {
    switch (*code) {
      // The reply was read to its exact end, so the next byte on this stream belongs to the
      // phone's port. Ownership passes to the caller, and self is destroyed without a stream to
      // close.
      case 0: return std::move(self.stream_);
      case 1: return unexpected(DeviceError::usbmuxd({Tag::BadCommand, {}}));
      case 2: return unexpected(DeviceError::usbmuxd({Tag::BadDevice, {}}));
      case 3: return unexpected(DeviceError::usbmuxd({Tag::ConnectionRefused, {}}));
      case 6: return unexpected(DeviceError::usbmuxd({Tag::BadVersion, {}}));
      default: break;
    }
  }
  return unexpected(DeviceError::unexpected_response("unknown usbmuxd connect error code"));
}

Result<std::vector<uint8_t>, DeviceError> UsbmuxdClient::read_pair_record(const std::string& udid) {
  logf(Level::Debug, kClientTarget, "Getting pair record for {}", udid);
  plist::Dictionary req;
  req.append("MessageType", "ReadPairRecord");
  req.append("PairRecordID", udid);
  TRY_VOID(write_request(req));
  // Not const, unlike the other replies, so that the record's bytes can be moved out instead of
  // copied.
  plist::Dictionary reply = TRY(read_reply());
  plist::Value* data = reply.find("PairRecordData");
  // Success is judged by the presence of the data; a Number in the reply is not looked at.
  if (!data || !data->as_data())
    return unexpected(DeviceError::unexpected_response("missing PairRecordData in pair record response"));
  return std::move(data->as_data_mut()->bytes);
}

Result<std::string, DeviceError> UsbmuxdClient::read_buid() {
  plist::Dictionary req;
  req.append("MessageType", "ReadBUID");
  TRY_VOID(write_request(req));
  const plist::Dictionary reply = TRY(read_reply());
  const plist::Value* buid = reply.find("BUID");
  if (!buid || !buid->as_string())
    return unexpected(DeviceError::unexpected_response("missing BUID string in ReadBUID response"));
  return *buid->as_string();
}

// The bytes are copied into the request, so the caller's span need only live for the duration of
// this call.
Result<void, DeviceError> UsbmuxdClient::save_pair_record(const std::string& udid, std::span<const uint8_t> record) {
  plist::Dictionary req;
  req.append("MessageType", "SavePairRecord");
  req.append("PairRecordData", plist::Data{std::vector<uint8_t>(record.begin(), record.end())});
  req.append("PairRecordID", udid);
  TRY_VOID(write_request(req));
  const plist::Dictionary reply = TRY(read_reply());
  const plist::Value* n = reply.find("Number");
  // Comparing whole Integer values lets a negative or very large Number count as a refusal without
  // any conversion.
  if (!n || !n->as_integer() || *n->as_integer() != plist::Integer::from_signed(0))
    return unexpected(DeviceError::unexpected_response("SavePairRecord did not return success"));
  return {};
}

}  // namespace zeva::tevrin
