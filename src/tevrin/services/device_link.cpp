/*
 * Builds, sends and checks the property-list arrays that host and phone exchange, telling them
 * apart by the text in their first element. Reading goes from the frame length to the raw body,
 * through the parser and on to dl_message_from_value, which makes the DlMessage. The senders
 * assemble an array and hand it to send_binary_plist. No state is kept here, so callers must keep
 * the protocol's order: dl_version_exchange comes before the process messages and status
 * responses.
 */
#include "tevrin/services/device_link.hpp"

#include "core/log.hpp"
#include "plist/plist.hpp"

namespace zeva::tevrin {
namespace {

constexpr std::string_view kDeviceLinkTarget = "tevrin::services::mobilebackup2";

}  // namespace

Result<DlMessage, DeviceError> dl_message_from_value(plist::Value value) {
  const plist::Array* array = value.as_array();
  // The array is borrowed from value, so the name is copied out before value moves into the
  // result. An empty array or one that starts with a number is refused; ["DLMessageDeviceReady"]
  // passes, since nothing after the first element is checked.
  if (array && !array->empty() && array->front().as_string()) {
    std::string name = *array->front().as_string();
    logf(Level::Debug, kDeviceLinkTarget, "Received DL message: {}", name);
    return DlMessage{std::move(name), std::move(value)};
  }
  log(Level::Warn, kDeviceLinkTarget, "Invalid DL message format");
  return unexpected(DeviceError::unexpected_response("invalid DL message format: expected array with string tag"));
}

Result<DlMessage, DeviceError> dl_read_message(DeviceConnection& connection) {
  auto length = connection.read_frame_length();
  if (!length) {
    logf(Level::Debug, kDeviceLinkTarget, "Failed to read DL message length: {}", length.error().text());
    return unexpected(std::move(length).error());
  }
  logf(Level::Debug, kDeviceLinkTarget, "Reading DL message body: {} bytes", *length);
  // The whole body is taken off the stream before it is parsed, so a body that does not parse
  // still leaves the connection at the start of the next frame.
  const std::vector<uint8_t> body = TRY(connection.read_raw(*length));
  return dl_message_from_value(TRY(plist::read(body).transform_error(&DeviceError::from_plist)));
}

Result<void, DeviceError> dl_send_status_response(DeviceConnection& connection, int64_t code,
                                                  std::optional<std::string> text, std::optional<plist::Value> value) {
  plist::Array message;
  message.reserve(4);
  message.emplace_back("DLMessageStatusResponse");
  message.emplace_back(code);
  // An absent part is filled with the placeholder instead of being dropped, so the array has four
  // elements in every case and the value stays at index 3.
  message.emplace_back(text ? plist::Value(std::move(*text)) : plist::Value(kDlEmptyParameter));
  message.push_back(value ? std::move(*value) : plist::Value(kDlEmptyParameter));
  return connection.send_binary_plist(plist::Value(std::move(message)));
}

Result<void, DeviceError> dl_send_process_message(DeviceConnection& connection, std::string_view name,
                                                  const plist::Dictionary& entries) {
  plist::Dictionary d;
  d.reserve(entries.size() + 1);
  d.append("MessageName", name);
  for (const plist::Entry& e : entries) d.append(e.key, e.value);
  logf(Level::Debug, kDeviceLinkTarget, "Sending device link message: {}", name);
  plist::Array message;
  message.emplace_back("DLMessageProcessMessage");
  message.emplace_back(std::move(d));
  return connection.send_binary_plist(plist::Value(std::move(message)));
}

Result<plist::Dictionary, DeviceError> dl_receive_process_message(DeviceConnection& connection, std::string_view expected) {
  log(Level::Debug, kDeviceLinkTarget, "Reading response size");
  plist::Value value = TRY(connection.read_plist_value());
  plist::Array* array = value.as_array();
  // d is null unless the array has a second element that is a dictionary. Testing d first is what
  // makes array->front() valid on the next line: ["DLMessageProcessMessage"] alone has size 1 and
  // is refused there.
  plist::Dictionary* d = array && array->size() >= 2 ? (*array)[1].as_dictionary() : nullptr;
  if (!d || !array->front().as_string() || *array->front().as_string() != "DLMessageProcessMessage") {
    log(Level::Warn, kDeviceLinkTarget, "Invalid device link message format");
    return unexpected(DeviceError::unexpected_response("invalid device link message format"));
  }
  // With an empty expected the name goes unchecked, and looking at MessageName is left to the
  // caller.
  if (!expected.empty()) {
    const plist::Value* name = d->find("MessageName");
    if (!name || !name->as_string()) {
      log(Level::Warn, kDeviceLinkTarget, "No MessageName in response");
      return unexpected(DeviceError::unexpected_response("missing MessageName in DLMessageProcessMessage"));
    }
    if (*name->as_string() != expected) {
      logf(Level::Warn, kDeviceLinkTarget, "Expected message '{}', got '{}'", expected, *name->as_string());
      return unexpected(DeviceError::unexpected_response("device link MessageName does not match expected"));
    }
  }
  return std::move(*d);
}

Result<void, DeviceError> dl_version_exchange(DeviceConnection& connection) {
  log(Level::Debug, kDeviceLinkTarget, "Starting DeviceLink version exchange");
  // The phone speaks first, so this read has to come before the answer. Of both phone messages
  // just the name is compared; whatever else they carry is ignored.
  const DlMessage first = TRY(dl_read_message(connection));
  if (first.name != "DLMessageVersionExchange") {
    logf(Level::Warn, kDeviceLinkTarget, "Expected DLMessageVersionExchange, got {}", first.name);
    return unexpected(DeviceError::unexpected_response("expected DLMessageVersionExchange during handshake"));
  }
  plist::Array answer;
  answer.emplace_back("DLMessageVersionExchange");
  answer.emplace_back("DLVersionsOk");
  answer.emplace_back(400);
  TRY_VOID(connection.send_binary_plist(plist::Value(std::move(answer))));
  const DlMessage ready = TRY(dl_read_message(connection));
  if (ready.name != "DLMessageDeviceReady") {
    logf(Level::Warn, kDeviceLinkTarget, "Expected DLMessageDeviceReady, got {}", ready.name);
    return unexpected(DeviceError::unexpected_response("expected DLMessageDeviceReady after version exchange"));
  }
  return {};
}

}  // namespace zeva::tevrin
