/*
 * Carries property lists and raw bytes over a phone's stream and turns replies into dictionaries
 * or errors. A sender serialises its value and hands it to write_frame; a reader takes the length
 * first, then that many bytes, then parses them. read_plist goes one step further and passes the
 * dictionary through reply_error, so a refusal by the phone arrives as a failed Result. The
 * operations share stream_, which may be null during a TLS start, and they then give
 * NoEstablishedConnection. Frames carry no marker besides the length, so each one must be consumed
 * whole before the next is read.
 */
#include "tevrin/device_connection.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "plist/plist.hpp"

namespace zeva::tevrin {
namespace {

constexpr std::string_view kDeviceConnectionTarget = "tevrin";

DeviceError no_stream() { return DeviceError(DeviceError::Kind::NoEstablishedConnection); }

}  // namespace

Result<plist::Dictionary, DeviceError> parse_plist_body(std::span<const uint8_t> body) {
  // An empty frame ends here too, reported as a property list of 0 bytes.
  if (body.size() < 8)
    return unexpected(DeviceError::plist(fmt::format("property list of {} bytes is too short", body.size())));
  plist::Value v = TRY(plist::read(body).transform_error(&DeviceError::from_plist));
  plist::Dictionary* d = v.as_dictionary();
  if (!d) return unexpected(DeviceError::plist(fmt::format("expected a dictionary, found {}", plist::type_name(v.type()))));
  // The dictionary belongs to the local v, so it is moved out before v is destroyed.
  return std::move(*d);
}

// Once the key is present an error always comes back, even for the integer 0: a known text gets
// its own kind, other text becomes UnknownErrorType.
std::optional<DeviceError> reply_error(const plist::Dictionary& reply) {
  const plist::Value* err = reply.find("Error");
  if (!err) return std::nullopt;
  std::string e;
  if (const std::string* s = err->as_string()) {
    e = *s;
  } else if (const plist::Integer* i = err->as_integer()) {
    // ErrorString is preferred over the number because lockdown_error_from_string matches on text.
    // A bare 5 without ErrorString goes on as the number's own text.
    const plist::Value* es = reply.find("ErrorString");
    e = es && es->as_string() ? *es->as_string() : i->to_string();
  } else {
    // The returned error has a fixed message, so the offending value is kept only in the log.
    logf(Level::Error, kDeviceConnectionTarget, "Error is not a string or integer from read_plist: {}", plist::debug_render(*err));
    return DeviceError::unexpected_response("error value is not a string or integer");
  }
  if (auto translated = lockdown_error_from_string(e, reply)) return translated;
  // Error "Foo" with ErrorDescription "bar" becomes "Foo (bar)"; without a string description it
  // stays "Foo".
  const plist::Value* desc = reply.find("ErrorDescription");
  if (desc && desc->as_string()) return DeviceError::unknown_error_type(fmt::format("{} ({})", e, *desc->as_string()));
  return DeviceError::unknown_error_type(std::move(e));
}

// Consumes the four length bytes, so the caller must read exactly the returned number of bytes
// next.
Result<uint32_t, DeviceError> DeviceConnection::read_frame_length() {
  if (!stream_) return unexpected(no_stream());
  uint8_t len_bytes[4];
  TRY_VOID(stream_->read_exact(len_bytes).transform_error(&DeviceError::socket));
  // Each byte is widened before its shift, since a promoted int could not hold a high byte shifted
  // by 24. Bytes 00 00 01 2C give 300.
  const uint32_t n = (uint32_t{len_bytes[0]} << 24) | (uint32_t{len_bytes[1]} << 16) | (uint32_t{len_bytes[2]} << 8) | len_bytes[3];
  // A length equal to the limit passes. The error number is 0 because no system call failed.
  if (n > kMaxPlistFrameBytes)
    return unexpected(DeviceError::socket(
        IoError{fmt::format("plist frame of {} bytes is over the limit of {} bytes", n, kMaxPlistFrameBytes), 0}));
  return n;
}

Result<plist::Dictionary, DeviceError> DeviceConnection::read_plist() {
  if (!stream_) return unexpected(no_stream());
  log(Level::Debug, kDeviceConnectionTarget, "Reading response size");
  const uint32_t n = TRY(read_frame_length());
  // The whole body is taken off the stream before parsing, so a malformed list or an Error reply
  // still leaves the stream at the next frame.
  const std::vector<uint8_t> body = TRY(stream_->read_exact_vector(n).transform_error(&DeviceError::socket));
  plist::Dictionary d = TRY(parse_plist_body(body));
  // The level is tested first because the arguments of logf are evaluated, and the list rendered,
  // even when nothing is logged.
  if (Logger::instance().enabled(Level::Debug)) logf(Level::Debug, kDeviceConnectionTarget, "Received plist: {}", plist::debug_render(d));
  if (auto e = reply_error(d)) return unexpected(std::move(*e));
  return d;
}

// The stream check is the one in read_frame_length, which runs before stream_ is used here.
Result<plist::Value, DeviceError> DeviceConnection::read_plist_value() {
  const uint32_t n = TRY(read_frame_length());
  const std::vector<uint8_t> body = TRY(stream_->read_exact_vector(n).transform_error(&DeviceError::socket));
  return plist::read(body).transform_error(&DeviceError::from_plist);
}

// Requires a stream: both senders check it before calling. Length and body go out in one buffer,
// then a flush.
Result<void, DeviceError> DeviceConnection::write_frame(std::span<const uint8_t> body) {
  // Without this check the cast below would wrap, and a body of 4294967296 bytes would announce
  // length 0. The read limit is not applied to sending.
  if (body.size() > UINT32_MAX)
    return unexpected(DeviceError::plist(fmt::format("property list of {} bytes does not fit a frame", body.size())));
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> frame;
  frame.reserve(4 + body.size());
  // Most significant byte first, as read_frame_length expects: 65538 is sent as 00 01 00 02.
  frame.push_back(static_cast<uint8_t>(n >> 24));
  frame.push_back(static_cast<uint8_t>(n >> 16));
  frame.push_back(static_cast<uint8_t>(n >> 8));
  frame.push_back(static_cast<uint8_t>(n));
  frame.insert(frame.end(), body.begin(), body.end());
  TRY_VOID(stream_->write_all(frame).transform_error(&DeviceError::socket));
  return stream_->flush().transform_error(&DeviceError::socket);
}

Result<void, DeviceError> DeviceConnection::send_plist(const plist::Dictionary& d) {
  if (!stream_) return unexpected(no_stream());
  if (Logger::instance().enabled(Level::Debug)) logf(Level::Debug, kDeviceConnectionTarget, "Sending plist: {}", plist::debug_render(d));
  // Invalid text found by the writer is reported as Utf8 with no bytes, since no output exists to
  // attach; the check after it attaches the whole output.
  const std::string xml = TRY(plist::write_xml(plist::Value(d)).transform_error([](plist::PlistError e) {
    if (e.kind == plist::PlistError::Kind::InvalidUtf8) return DeviceError::utf8({}, std::move(e.message));
    return DeviceError::from_plist(std::move(e));
  }));
  if (!is_utf8(xml)) return unexpected(DeviceError::utf8(std::vector<uint8_t>(xml.begin(), xml.end()), "invalid utf-8 sequence"));
  return write_frame(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
}

Result<void, DeviceError> DeviceConnection::send_binary_plist(const plist::Value& v) {
  if (!stream_) return unexpected(no_stream());
  if (Logger::instance().enabled(Level::Debug)) logf(Level::Debug, kDeviceConnectionTarget, "Sending plist: {}", plist::debug_render(v));
  const std::vector<uint8_t> bin = TRY(plist::write_binary(v).transform_error(&DeviceError::from_plist));
  return write_frame(bin);
}

Result<void, DeviceError> DeviceConnection::send_raw(std::span<const uint8_t> bytes) {
  if (!stream_) return unexpected(no_stream());
  // Rounds up: 65537 bytes make 2 parts. Empty input makes 0, so the loop, with its parts - 1, is
  // skipped and only the flush runs.
  const size_t parts = (bytes.size() + kRawWritePart - 1) / kRawWritePart;
  for (size_t i = 0; i < parts; ++i) {
    logf(Level::Trace, kDeviceConnectionTarget, "Writing {}/{}", i, parts - 1);
    // The last part is whatever remains: 70000 bytes go out as 65536 and 4464. If a write fails,
    // the earlier parts have already been handed to the stream.
    const auto part = bytes.subspan(i * kRawWritePart, std::min(kRawWritePart, bytes.size() - i * kRawWritePart));
    TRY_VOID(stream_->write_all(part).transform_error(&DeviceError::socket));
  }
  return stream_->flush().transform_error(&DeviceError::socket);
}

Result<std::vector<uint8_t>, DeviceError> DeviceConnection::read_raw(size_t length) {
  if (!stream_) return unexpected(no_stream());
  return stream_->read_exact_vector(length).transform_error(&DeviceError::socket);
}

}  // namespace zeva::tevrin
