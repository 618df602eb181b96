// The one error type of the device library, with the texts the phone commands show the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plist/plist.hpp"
#include "plist/value.hpp"

namespace zeva::tevrin {

// An I/O failure of a stream to the device service or to a phone: the operating system's text
// "{strerror} (os error {n})" with its errno, or one of the stream's own texts ("early eof",
// "write zero", a refused length).
struct IoError {
  std::string text;
  int os_error = 0;

  static IoError from_errno(int err);
  // A text that already names the failure (core's "{call}: {strerror} (os error {n})").
  static IoError from_text(std::string text) { return IoError{std::move(text), 0}; }
  static IoError early_eof() { return IoError{"early eof", 0}; }
  static IoError write_zero() { return IoError{"write zero", 0}; }
};

// Why Apple's device service refused a request (payload of DeviceError::Kind::Usbmuxd).
struct UsbmuxdErrorKind {
  enum class Tag { ConnectionRefused, BadCommand, BadDevice, BadVersion, MissingField, UnexpectedFieldType, UnknownMessageType };
  Tag tag = Tag::BadCommand;
  std::string text;  // for the last three

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const UsbmuxdErrorKind&, const UsbmuxdErrorKind&) = default;
};

// The status word of the phone's file service; texts for the codes 0-23 and 30-36.
std::optional<std::string_view> afc_code_text(uint32_t code);
// The codes' member names ("Success", "ObjectNotFound", ...), for debug renderings.
std::optional<std::string_view> afc_code_name(uint32_t code);

class DeviceError {
 public:
  // In the order of the type's members.
  enum class Kind : uint8_t {
    Socket, PemParseFailed, Tls, TlsBuilderFailed, Timeout, Plist, Utf8, Utf8Error, AddrParseError, NotEnoughBytes,
    IntegerOverflow, UnexpectedResponse, GetProhibited, UnknownErrorType, InternalError, SessionInactive, InvalidHostID,
    NoEstablishedConnection, NotFound, ServiceNotFound, DeviceNotFound, DeviceLocked, DeveloperModeNotEnabled,
    UnsupportedWatchKey, MalformedCommand, CanceledByUser, BadBuildManifest, ImageNotMounted,
    PairingDialogResponsePending, UserDeniedPairing, PasswordProtected, FfiInvalidArg, FfiInvalidString,
    FfiBufferTooSmall, InvalidArgument, Heartbeat, CdTunnel, Usbmuxd, Afc, InstallationProxy,
    ApplicationVerificationFailed,
  };

  // Members without a payload.
  explicit DeviceError(Kind k) : kind_(k) {}
  // An empty error value (what a Result<void, DeviceError> holds before it is set).
  DeviceError() : kind_(Kind::InternalError) {}

  static DeviceError socket(IoError e);
  // PemParseFailed, Tls, TlsBuilderFailed, Plist, AddrParseError, UnexpectedResponse, UnknownErrorType,
  // InternalError, ApplicationVerificationFailed: a member and its text.
  static DeviceError with_text(Kind k, std::string text);
  static DeviceError plist(std::string text) { return with_text(Kind::Plist, std::move(text)); }
  // The property-list library's failure, as `Plist` with its text.
  static DeviceError from_plist(plist::PlistError e) { return plist(std::move(e.message)); }
  static DeviceError unexpected_response(std::string text) { return with_text(Kind::UnexpectedResponse, std::move(text)); }
  static DeviceError unknown_error_type(std::string text) { return with_text(Kind::UnknownErrorType, std::move(text)); }
  static DeviceError internal(std::string text) { return with_text(Kind::InternalError, std::move(text)); }
  // InternalError for a local file operation that failed: the I/O error's text (naming the call
  // and the file) is the payload, and the error with its errno stays readable (local_io_error).
  static DeviceError local_io(IoError e);
  static DeviceError utf8(std::vector<uint8_t> bytes, std::string decode_error);
  static DeviceError not_enough_bytes(uint64_t expected, uint64_t got);
  static DeviceError ffi_buffer_too_small(uint64_t needed, uint64_t got);
  // Heartbeat: 1 is the timeout, any other kind the phone going to sleep.
  static DeviceError heartbeat(int kind);
  // CdTunnel: 0 too short, 1 invalid magic, 2 size mismatch.
  static DeviceError cd_tunnel(int kind);
  static DeviceError usbmuxd(UsbmuxdErrorKind k);
  static DeviceError afc(uint32_t code);
  // An archive failure ("malformed package archive: {}") or a plain failure.
  static DeviceError installation_proxy(bool archive, std::string text);

  Kind kind() const { return kind_; }
  // The payload text of text-carrying members (also the I/O error's text for Socket).
  const std::string& text() const { return text_; }
  const IoError* io_error() const { return kind_ == Kind::Socket ? &io_ : nullptr; }
  // The local file's I/O error of an InternalError made by local_io, else nothing.
  const IoError* local_io_error() const { return kind_ == Kind::InternalError && !io_.text.empty() ? &io_ : nullptr; }
  const UsbmuxdErrorKind* usbmuxd_kind() const { return kind_ == Kind::Usbmuxd ? &usbmuxd_ : nullptr; }
  uint32_t afc_code() const { return static_cast<uint32_t>(a_); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // The user-visible text.
  std::string display() const;
  // Member name and payload, e.g. `UnexpectedResponse("missing BUID string in ReadBUID response")`.
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
  IoError io_;
  UsbmuxdErrorKind usbmuxd_;
  uint64_t a_ = 0, b_ = 0;
  int sub_ = 0;
  std::vector<uint8_t> bytes_;
};

std::string_view kind_name(DeviceError::Kind k);

// Translates an error string of a lockdown reply (key `Error`) into a member, or nothing. The reply
// is read for `DetailedError` and `ErrorDescription`.
std::optional<DeviceError> lockdown_error_from_string(std::string_view e, const plist::Dictionary& reply);

}  // namespace zeva::tevrin
