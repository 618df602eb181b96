#include <gtest/gtest.h>

#include "tevrin/device_error.hpp"

namespace zeva::tevrin {
namespace {

using K = DeviceError::Kind;

TEST(DeviceErrorTexts, EveryMemberDisplaysItsText) {
  struct Case {
    DeviceError error;
    const char* display;
  };
  const Case cases[] = {
      {DeviceError::socket(IoError::early_eof()), "device socket io failed"},
      {DeviceError::with_text(K::PemParseFailed, "x"), "PEM parse failed"},
      {DeviceError::with_text(K::Tls, "x"), "TLS error"},
      {DeviceError::with_text(K::TlsBuilderFailed, "x"), "TLS verification build failed"},
      {DeviceError(K::Timeout), "Operation Timeout"},
      {DeviceError::plist("x"), "io on plist"},
      {DeviceError::utf8({0xFF}, "x"), "can't convert bytes to utf8"},
      {DeviceError(K::Utf8Error), "failed to parse bytes as valid utf8"},
      {DeviceError::with_text(K::AddrParseError, "x"), "cannot parse string as IpAddr"},
      {DeviceError::not_enough_bytes(4, 2), "not enough bytes, expected 4, got 2"},
      {DeviceError(K::IntegerOverflow), "integer overflow"},
      {DeviceError::unexpected_response("missing X"), "unexpected response from device: missing X"},
      {DeviceError(K::GetProhibited), "this request was prohibited"},
      {DeviceError::unknown_error_type("Weird"), "unknown error `Weird` returned from device"},
      {DeviceError::internal("kept"), "internal error"},
      {DeviceError::local_io(IoError{"write /x: No space left on device (os error 28)", 28}), "internal error"},
      {DeviceError(K::SessionInactive), "no SSL session is active"},
      {DeviceError(K::InvalidHostID), "device does not have pairing file"},
      {DeviceError(K::NoEstablishedConnection), "no established connection"},
      {DeviceError(K::NotFound), "not found"},
      {DeviceError(K::ServiceNotFound), "service not found"},
      {DeviceError(K::DeviceNotFound), "device not found"},
      {DeviceError(K::DeviceLocked), "device locked"},
      {DeviceError(K::DeveloperModeNotEnabled), "Developer mode is not enabled"},
      {DeviceError(K::UnsupportedWatchKey), "unsupported watch key"},
      {DeviceError(K::MalformedCommand), "malformed command"},
      {DeviceError(K::CanceledByUser), "canceled by user"},
      {DeviceError(K::BadBuildManifest), "bad build manifest"},
      {DeviceError(K::ImageNotMounted), "image not mounted"},
      {DeviceError(K::PairingDialogResponsePending), "pairing trust dialog pending"},
      {DeviceError(K::UserDeniedPairing), "user denied pairing trust"},
      {DeviceError(K::PasswordProtected), "device is locked"},
      {DeviceError(K::FfiInvalidArg), "invalid arguments were passed"},
      {DeviceError(K::FfiInvalidString), "invalid string was passed"},
      {DeviceError::ffi_buffer_too_small(10, 3), "buffer passed is too small - needs 10, got 3"},
      {DeviceError(K::InvalidArgument), "invalid argument passed"},
      {DeviceError::heartbeat(1), "heartbeat timeout"},
      {DeviceError::heartbeat(0), "device went to sleep"},
      {DeviceError::cd_tunnel(0), "CDTunnel packet too short"},
      {DeviceError::cd_tunnel(1), "CDTunnel packet invalid magic"},
      {DeviceError::cd_tunnel(2), "proclaimed packet size does not match actual size"},
      {DeviceError::usbmuxd({UsbmuxdErrorKind::Tag::ConnectionRefused, {}}), "device refused connection"},
      {DeviceError::usbmuxd({UsbmuxdErrorKind::Tag::BadCommand, {}}), "bad command"},
      {DeviceError::usbmuxd({UsbmuxdErrorKind::Tag::BadDevice, {}}), "bad device"},
      {DeviceError::usbmuxd({UsbmuxdErrorKind::Tag::BadVersion, {}}), "usb bad version"},
      {DeviceError::usbmuxd({UsbmuxdErrorKind::Tag::MissingField, "X"}), "request missing required field: X"},
      {DeviceError::usbmuxd({UsbmuxdErrorKind::Tag::UnexpectedFieldType, "X"}), "request field had an unexpected type: X"},
      {DeviceError::usbmuxd({UsbmuxdErrorKind::Tag::UnknownMessageType, "X"}), "unknown or unsupported MessageType: X"},
      {DeviceError::afc(8), "afc error: Object not found"},
      {DeviceError::afc(36), "afc error: Missing file attribute"},
      {DeviceError::installation_proxy(true, "zip"), "malformed package archive: zip"},
      {DeviceError::installation_proxy(false, "no"), "installation proxy operation failed: no"},
      {DeviceError::with_text(K::ApplicationVerificationFailed, "No context"), "Application verification failed: No context"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display) << c.error.debug();
}

TEST(DeviceErrorTexts, AfcCodesOutsideTheSetHaveNoText) {
  EXPECT_EQ(afc_code_text(0), "Success");
  EXPECT_EQ(afc_code_text(23), "Internal error");
  for (uint32_t c = 24; c <= 29; ++c) EXPECT_FALSE(afc_code_text(c)) << c;
  EXPECT_EQ(afc_code_text(30), "Multiplexer error");
  EXPECT_FALSE(afc_code_text(37));
}

TEST(DeviceErrorTexts, DebugRenderingNamesTheMemberAndItsPayload) {
  EXPECT_EQ(DeviceError::internal("No context").debug(), "InternalError(\"No context\")");
  EXPECT_EQ(DeviceError::not_enough_bytes(4, 2).debug(), "NotEnoughBytes(4, 2)");
  EXPECT_EQ(DeviceError(K::DeviceLocked).debug(), "DeviceLocked");
  EXPECT_EQ(DeviceError::usbmuxd({UsbmuxdErrorKind::Tag::MissingField, "DeviceID"}).debug(),
            "Usbmuxd(MissingField(\"DeviceID\"))");
  EXPECT_EQ(DeviceError::socket(IoError::from_errno(111)).debug(), "Socket(Connection refused (os error 111))");
}

TEST(LockdownErrors, TranslateTheServiceErrorStrings) {
  struct Case {
    const char* error;
    plist::Dictionary reply;
    std::optional<K> kind;
    std::string text;
  };
  plist::Dictionary no_detail;
  plist::Dictionary device_map;
  device_map.append("DetailedError", "There is no matching entry in the device map for DeveloperDiskImage");
  plist::Dictionary other_detail;
  other_detail.append("DetailedError", "disk full");
  plist::Dictionary int_description;
  int_description.append("ErrorDescription", 5);
  plist::Dictionary description;
  description.append("ErrorDescription", "bad signature");
  const Case cases[] = {
      {"DeviceLocked", no_detail, K::DeviceLocked, ""},
      {"PasswordProtected", no_detail, K::PasswordProtected, ""},
      {"GetProhibited", no_detail, K::GetProhibited, ""},
      {"InvalidHostID", no_detail, K::InvalidHostID, ""},
      {"SessionInactive", no_detail, K::SessionInactive, ""},
      {"MalformedCommand", no_detail, K::MalformedCommand, ""},
      {"UserDeniedPairing", no_detail, K::UserDeniedPairing, ""},
      {"UnsupportedWatchKey", no_detail, K::UnsupportedWatchKey, ""},
      {"PairingDialogResponsePending", no_detail, K::PairingDialogResponsePending, ""},
      {"xDeviceLocked", no_detail, std::nullopt, ""},
      {"DeviceLocked ", no_detail, std::nullopt, ""},
      {"devicelocked", no_detail, std::nullopt, ""},
      {"Error Domain=X NSDebugDescription=Canceled by user. more", no_detail, K::CanceledByUser, ""},
      {"a Developer mode is not enabled. b", no_detail, K::DeveloperModeNotEnabled, ""},
      {"NSDebugDescription=Canceled by user. Developer mode is not enabled.", no_detail, K::CanceledByUser, ""},
      {"InternalError", device_map, K::ImageNotMounted, ""},
      {"InternalError", no_detail, K::InternalError, "No context"},
      {"InternalError", other_detail, K::InternalError, "disk full"},
      {"ApplicationVerificationFailed", int_description, K::ApplicationVerificationFailed, "No context"},
      {"ApplicationVerificationFailed", description, K::ApplicationVerificationFailed, "bad signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = lockdown_error_from_string(c.error, c.reply);
    ASSERT_EQ(r.has_value(), c.kind.has_value());
    if (!r) continue;
    EXPECT_EQ(r->kind(), *c.kind);
    EXPECT_EQ(r->text(), c.text);
  }
  EXPECT_EQ(lockdown_error_from_string("InternalError", no_detail)->display(), "internal error");
  EXPECT_EQ(lockdown_error_from_string("ApplicationVerificationFailed", int_description)->display(),
            "Application verification failed: No context");
}

}  // namespace
}  // namespace zeva::tevrin
