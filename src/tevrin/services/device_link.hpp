// DeviceLink messages: the framing of the phone's backup service. Every message is a property-list
// array whose first element is the message's name, framed like every property list on a device
// connection (4-byte big-endian length). The host writes binary property lists; the phone's are
// read in either form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "plist/value.hpp"
#include "tevrin/device_connection.hpp"
#include "tevrin/device_error.hpp"

namespace zeva::tevrin {

// Stands for an absent text or value in a status response.
inline constexpr std::string_view kDlEmptyParameter = "___EmptyParameterString___";

struct DlMessage {
  std::string name;
  plist::Value message;  // the whole array, name included
};

// One message: its name and the whole array. A value that is not an array with a text first is
// UnexpectedResponse "invalid DL message format: expected array with string tag" (after a WARN).
Result<DlMessage, DeviceError> dl_read_message(DeviceConnection& connection);
// The same test on a value already read.
Result<DlMessage, DeviceError> dl_message_from_value(plist::Value value);

// ["DLMessageStatusResponse", code, text or the empty parameter, value or the empty parameter].
Result<void, DeviceError> dl_send_status_response(DeviceConnection& connection, int64_t code,
                                                  std::optional<std::string> text, std::optional<plist::Value> value);
// ["DLMessageProcessMessage", {MessageName: name, then the entries in order}]. Sends only.
Result<void, DeviceError> dl_send_process_message(DeviceConnection& connection, std::string_view name,
                                                  const plist::Dictionary& entries = {});
// Reads one process message and returns its dictionary; when `expected` is not empty its
// MessageName must be that text.
Result<plist::Dictionary, DeviceError> dl_receive_process_message(DeviceConnection& connection, std::string_view expected);
// The handshake: the phone's DLMessageVersionExchange, the answer ["DLMessageVersionExchange",
// "DLVersionsOk", 400], then the phone's DLMessageDeviceReady.
Result<void, DeviceError> dl_version_exchange(DeviceConnection& connection);

}  // namespace zeva::tevrin
