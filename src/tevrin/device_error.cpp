/*
 * Builds device errors and renders each in two forms: display gives a readable sentence, debug
 * gives the kind's name with its payload. The factories store their details in a few general
 * fields, such as text_, a_, b_ and sub_, whose meaning depends on kind_, so a factory and both
 * renderers must agree on them. Numeric codes and kinds are turned into words by tables indexed by
 * value, which makes the order of the entries significant. Errors named in a phone's reply enter
 * through lockdown_error_from_string, which picks the kind from the text.
 */
#include "tevrin/device_error.hpp"

#include <fmt/format.h>

#include "core/error.hpp"

namespace zeva::tevrin {

// Keeps the number beside its text. A failure with no errno behind it, such as an oversized frame,
// builds IoError directly with 0.
IoError IoError::from_errno(int err) { return IoError{os_error_text(err), err}; }

// There is no default case, so a compiler can warn when a tag is left out; such a tag would give
// an empty string. Only the last three tags use text.
std::string UsbmuxdErrorKind::display() const {
  switch (tag) {
    case Tag::ConnectionRefused: return "device refused connection";
    case Tag::BadCommand: return "bad command";
    case Tag::BadDevice: return "bad device";
    case Tag::BadVersion: return "usb bad version";
    case Tag::MissingField: return fmt::format("request missing required field: {}", text);
    case Tag::UnexpectedFieldType: return fmt::format("request field had an unexpected type: {}", text);
    case Tag::UnknownMessageType: return fmt::format("unknown or unsupported MessageType: {}", text);
  }
  return {};
}

// Follows the same cases as display, but writes the tag's name, with text in quotes and not
// escaped. A new tag needs a case in both.
std::string UsbmuxdErrorKind::debug() const {
  switch (tag) {
    case Tag::ConnectionRefused: return "ConnectionRefused";
    case Tag::BadCommand: return "BadCommand";
    case Tag::BadDevice: return "BadDevice";
    case Tag::BadVersion: return "BadVersion";
    case Tag::MissingField: return fmt::format("MissingField(\"{}\")", text);
    case Tag::UnexpectedFieldType: return fmt::format("UnexpectedFieldType(\"{}\")", text);
    case Tag::UnknownMessageType: return fmt::format("UnknownMessageType(\"{}\")", text);
  }
  return {};
}

// The codes have a gap from 24 to 29, hence two tables: the low one is indexed by the code, the
// high one by the code minus 30. Code 8 gives "Object not found", and 33 gives kHigh[3],
// "Directory not empty". Codes in the gap or above 36 give nothing, and the caller supplies the
// fallback.
std::optional<std::string_view> afc_code_text(uint32_t code) {
  static constexpr std::string_view kLow[] = {
      "Success", "Unknown error", "Operation header invalid", "No resources available", "Read error", "Write error",
      "Unknown packet type", "Invalid argument", "Object not found", "Object is a directory", "Permission denied",
      "Service not connected", "Operation timed out", "Too much data", "End of data", "Operation not supported",
      "Object already exists", "Object is busy", "No space left", "Operation would block", "I/O error",
      "Operation interrupted", "Operation in progress", "Internal error"};
  static constexpr std::string_view kHigh[] = {"Multiplexer error", "Out of memory", "Not enough data",
                                               "Directory not empty", "Unknown AFC opcode", "Invalid AFC magic",
                                               "Missing file attribute"};
  if (code <= 23) return kLow[code];
  if (code >= 30 && code <= 36) return kHigh[code - 30];
  return std::nullopt;
}

// Uses the same ranges and entry order as afc_code_text, so one code yields a matching sentence
// and name: 33 is "DirNotEmpty" here. A code added to one function must be added to the other at
// the same position.
std::optional<std::string_view> afc_code_name(uint32_t code) {
  static constexpr std::string_view kLow[] = {
      "Success", "UnknownError", "OpHeaderInvalid", "NoResources", "ReadError", "WriteError", "UnknownPacketType",
      "InvalidArg", "ObjectNotFound", "ObjectIsDir", "PermDenied", "ServiceNotConnected", "OpTimeout", "TooMuchData",
      "EndOfData", "OpNotSupported", "ObjectExists", "ObjectBusy", "NoSpaceLeft", "OpWouldBlock", "IoError",
      "OpInterrupted", "OpInProgress", "InternalError"};
  static constexpr std::string_view kHigh[] = {"MuxError",     "NoMem",         "NotEnoughData",   "DirNotEmpty",
                                               "UnknownOpcode", "InvalidMagic", "MissingAttribute"};
  if (code <= 23) return kLow[code];
  if (code >= 30 && code <= 36) return kHigh[code - 30];
  return std::nullopt;
}

DeviceError DeviceError::socket(IoError e) {
  DeviceError d(Kind::Socket);
  // The text is copied before e is moved from; in the other order text_ could end up empty.
  d.text_ = e.text;
  d.io_ = std::move(e);
  return d;
}

// Has the payload of socket but the kind InternalError, so a failure on this side is not taken for
// one of the device stream. For this kind debug prints text_, not io_, which is why the text is
// stored in both.
DeviceError DeviceError::local_io(IoError e) {
  DeviceError d(Kind::InternalError);
  d.text_ = e.text;
  d.io_ = std::move(e);
  return d;
}

// Suits kinds whose only payload is text_. A kind rendered from other fields would show their
// defaults.
DeviceError DeviceError::with_text(Kind k, std::string text) {
  DeviceError d(k);
  d.text_ = std::move(text);
  return d;
}

// The bytes may be empty, as when send_plist reports a fault the writer found. debug shows only
// how many there are, next to the decoding error.
DeviceError DeviceError::utf8(std::vector<uint8_t> bytes, std::string decode_error) {
  DeviceError d(Kind::Utf8);
  d.bytes_ = std::move(bytes);
  d.text_ = std::move(decode_error);
  return d;
}

// The order matters, as both renderers print a_ before b_: 8 and 3 read "not enough bytes,
// expected 8, got 3".
DeviceError DeviceError::not_enough_bytes(uint64_t expected, uint64_t got) {
  DeviceError d(Kind::NotEnoughBytes);
  d.a_ = expected;
  d.b_ = got;
  return d;
}

// Shares a_ and b_ with not_enough_bytes, again with the required size first.
DeviceError DeviceError::ffi_buffer_too_small(uint64_t needed, uint64_t got) {
  DeviceError d(Kind::FfiBufferTooSmall);
  d.a_ = needed;
  d.b_ = got;
  return d;
}

// The kind is not checked: display reads 1 as a timeout and any other value as the device going to
// sleep.
DeviceError DeviceError::heartbeat(int kind) {
  DeviceError d(Kind::Heartbeat);
  d.sub_ = kind;
  return d;
}

// For display 0 is a packet too short and 1 an invalid magic; any other value reads as a size
// mismatch.
DeviceError DeviceError::cd_tunnel(int kind) {
  DeviceError d(Kind::CdTunnel);
  d.sub_ = kind;
  return d;
}

DeviceError DeviceError::usbmuxd(UsbmuxdErrorKind k) {
  DeviceError d(Kind::Usbmuxd);
  d.usbmuxd_ = std::move(k);
  return d;
}

// Any code is accepted, including one with no table entry; the renderers then fall back to the
// number.
DeviceError DeviceError::afc(uint32_t code) {
  DeviceError d(Kind::Afc);
  d.a_ = code;
  return d;
}

// Archive errors are stored as 0 and failed operations as 1; display and debug both test for 0.
DeviceError DeviceError::installation_proxy(bool archive, std::string text) {
  DeviceError d(Kind::InstallationProxy);
  d.sub_ = archive ? 0 : 1;
  d.text_ = std::move(text);
  return d;
}

// The enumerator's value is the index and no range is checked, so the names must stand in the
// order of DeviceError::Kind. A kind inserted into the enum needs its name at the same position
// here, or later kinds get the wrong name.
std::string_view kind_name(DeviceError::Kind k) {
  static constexpr std::string_view kNames[] = {
      "Socket", "PemParseFailed", "Tls", "TlsBuilderFailed", "Timeout", "Plist", "Utf8", "Utf8Error",
      "AddrParseError", "NotEnoughBytes", "IntegerOverflow", "UnexpectedResponse", "GetProhibited",
      "UnknownErrorType", "InternalError", "SessionInactive", "InvalidHostID", "NoEstablishedConnection", "NotFound",
      "ServiceNotFound", "DeviceNotFound", "DeviceLocked", "DeveloperModeNotEnabled", "UnsupportedWatchKey",
      "MalformedCommand", "CanceledByUser", "BadBuildManifest", "ImageNotMounted", "PairingDialogResponsePending",
      "UserDeniedPairing", "PasswordProtected", "FfiInvalidArg", "FfiInvalidString", "FfiBufferTooSmall",
      "InvalidArgument", "Heartbeat", "CdTunnel", "Usbmuxd", "Afc", "InstallationProxy",
      "ApplicationVerificationFailed"};
  return kNames[static_cast<size_t>(k)];
}

namespace {
// Code 25, which lies in the gap between the tables, becomes "Unknown AFC status 25".
std::string afc_text(uint32_t code) {
  if (auto t = afc_code_text(code)) return std::string(*t);
  return fmt::format("Unknown AFC status {}", code);
}
}  // namespace

// Many kinds give a fixed sentence and leave their details out: a Socket error does not say what
// failed, and a Plist error does not show its text. Use debug where the cause is needed.
std::string DeviceError::display() const {
  switch (kind_) {
    case Kind::Socket: return "device socket io failed";
    case Kind::PemParseFailed: return "PEM parse failed";
    case Kind::Tls: return "TLS error";
    case Kind::TlsBuilderFailed: return "TLS verification build failed";
    case Kind::Timeout: return "Operation Timeout";
    case Kind::Plist: return "io on plist";
    case Kind::Utf8: return "can't convert bytes to utf8";
    case Kind::Utf8Error: return "failed to parse bytes as valid utf8";
    case Kind::AddrParseError: return "cannot parse string as IpAddr";
    case Kind::NotEnoughBytes: return fmt::format("not enough bytes, expected {}, got {}", a_, b_);
    case Kind::IntegerOverflow: return "integer overflow";
    case Kind::UnexpectedResponse: return fmt::format("unexpected response from device: {}", text_);
    case Kind::GetProhibited: return "this request was prohibited";
    // The text is what reply_error assembled, so it may already hold the description in
    // parentheses.
    case Kind::UnknownErrorType: return fmt::format("unknown error `{}` returned from device", text_);
    case Kind::InternalError: return "internal error";
    case Kind::SessionInactive: return "no SSL session is active";
    case Kind::InvalidHostID: return "device does not have pairing file";
    case Kind::NoEstablishedConnection: return "no established connection";
    case Kind::NotFound: return "not found";
    case Kind::ServiceNotFound: return "service not found";
    case Kind::DeviceNotFound: return "device not found";
    case Kind::DeviceLocked: return "device locked";
    case Kind::DeveloperModeNotEnabled: return "Developer mode is not enabled";
    case Kind::UnsupportedWatchKey: return "unsupported watch key";
    case Kind::MalformedCommand: return "malformed command";
    case Kind::CanceledByUser: return "canceled by user";
    case Kind::BadBuildManifest: return "bad build manifest";
    case Kind::ImageNotMounted: return "image not mounted";
    case Kind::PairingDialogResponsePending: return "pairing trust dialog pending";
    case Kind::UserDeniedPairing: return "user denied pairing trust";
    // Nearly the same words as DeviceLocked but a separate kind, so code must tell the two apart
    // by kind and not by this text.
    case Kind::PasswordProtected: return "device is locked";
    case Kind::FfiInvalidArg: return "invalid arguments were passed";
    case Kind::FfiInvalidString: return "invalid string was passed";
    case Kind::FfiBufferTooSmall: return fmt::format("buffer passed is too small - needs {}, got {}", a_, b_);
    case Kind::InvalidArgument: return "invalid argument passed";
    case Kind::Heartbeat: return sub_ == 1 ? "heartbeat timeout" : "device went to sleep";
    case Kind::CdTunnel:
      return sub_ == 0 ? "CDTunnel packet too short"
             : sub_ == 1 ? "CDTunnel packet invalid magic"
                         : "proclaimed packet size does not match actual size";
    case Kind::Usbmuxd: return usbmuxd_.display();
    case Kind::Afc: return fmt::format("afc error: {}", afc_text(afc_code()));
    case Kind::InstallationProxy:
      return sub_ == 0 ? fmt::format("malformed package archive: {}", text_)
                       : fmt::format("installation proxy operation failed: {}", text_);
    case Kind::ApplicationVerificationFailed: return fmt::format("Application verification failed: {}", text_);
  }
  return "unknown device error";
}

std::string DeviceError::debug() const {
  const std::string_view name = kind_name(kind_);
  switch (kind_) {
    // The one kind whose text is taken from io_; the group below prints text_.
    case Kind::Socket: return fmt::format("{}({})", name, io_.text);
    case Kind::PemParseFailed:
    case Kind::Tls:
    case Kind::TlsBuilderFailed:
    case Kind::Plist:
    case Kind::AddrParseError:
    case Kind::UnexpectedResponse:
    case Kind::UnknownErrorType:
    case Kind::InternalError:
    case Kind::ApplicationVerificationFailed: return fmt::format("{}(\"{}\")", name, text_);
    case Kind::Utf8: return fmt::format("{}({} bytes, \"{}\")", name, bytes_.size(), text_);
    case Kind::NotEnoughBytes:
    case Kind::FfiBufferTooSmall: return fmt::format("{}({}, {})", name, a_, b_);
    case Kind::Heartbeat:
    case Kind::CdTunnel: return fmt::format("{}({})", name, sub_);
    case Kind::Usbmuxd: return fmt::format("{}({})", name, usbmuxd_.debug());
    case Kind::Afc: {
      // A known code is shown by name and any other by number: 8 gives "Afc(ObjectNotFound)", 25
      // gives "Afc(25)".
      const auto member = afc_code_name(afc_code());
      return member ? fmt::format("{}({})", name, *member) : fmt::format("{}({})", name, afc_code());
    }
    case Kind::InstallationProxy: return fmt::format("{}({}(\"{}\"))", name, sub_ == 0 ? "Archive" : "Failed", text_);
    // Kinds without a case above print their name alone. A new kind that carries a payload needs
    // its own case, or the payload is silently dropped.
    default: return std::string(name);
  }
}

// Here e is the text reply_error chose, from Error or ErrorString, while reply supplies further
// detail for the two kinds that need it. An empty result means the text is not known, and
// reply_error then wraps it as UnknownErrorType.
std::optional<DeviceError> lockdown_error_from_string(std::string_view e, const plist::Dictionary& reply) {
  using K = DeviceError::Kind;
  // These two phrases are searched for anywhere in e, so they are found inside a longer message.
  // The names further down must equal e as a whole.
  if (e.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) return DeviceError(K::CanceledByUser);
  if (e.find("Developer mode is not enabled.") != std::string_view::npos) return DeviceError(K::DeveloperModeNotEnabled);
  // Holds the names that map to a kind with no payload. A name that needs a field of the reply is
  // handled after the loop instead.
  static constexpr std::pair<std::string_view, K> kPlain[] = {
      {"DeviceLocked", K::DeviceLocked},
      {"GetProhibited", K::GetProhibited},
      {"InvalidHostID", K::InvalidHostID},
      {"SessionInactive", K::SessionInactive},
      {"MalformedCommand", K::MalformedCommand},
      {"UserDeniedPairing", K::UserDeniedPairing},
      {"PasswordProtected", K::PasswordProtected},
      {"UnsupportedWatchKey", K::UnsupportedWatchKey},
      {"PairingDialogResponsePending", K::PairingDialogResponsePending},
  };
  for (const auto& [name, kind] : kPlain)
    if (e == name) return DeviceError(kind);
  // A key that is absent or not a string gives "No context", so the error still carries a text in
  // that place.
  auto text_of = [&](std::string_view key) -> std::string {
    const plist::Value* v = reply.find(key);
    if (v && v->as_string()) return *v->as_string();
    return "No context";
  };
  // One name covers two outcomes: when DetailedError contains the device map phrase the result is
  // ImageNotMounted, which lets callers test for that case by kind. Otherwise the detail is kept
  // as the text of an InternalError.
  if (e == "InternalError") {
    std::string detail = text_of("DetailedError");
    if (detail.find("There is no matching entry in the device map for") != std::string::npos)
      return DeviceError(K::ImageNotMounted);
    return DeviceError::internal(std::move(detail));
  }
  // The description is read here because a translated error returns from reply_error before that
  // function looks at ErrorDescription.
  if (e == "ApplicationVerificationFailed")
    return DeviceError::with_text(K::ApplicationVerificationFailed, text_of("ErrorDescription"));
  return std::nullopt;
}

}  // namespace zeva::tevrin
