// The account owner of a WhatsApp app, read from the app group's preferences (a binary property
// list holding `OwnJabberID`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zeva::celular {

// WhatsApp's user-server domain: an account JID is "<phone digits>@" followed by it.
inline constexpr std::string_view kDominioDeConta = "s.whatsapp.net";

// The owner JID held by `OwnJabberID` in a "bplist00" property list whose top object is a
// dictionary, when it is an account JID; nothing for any other file (XML property lists included),
// a LID owner, or anything malformed. Every offset, count and size is checked against the file.
std::optional<std::string> dono_do_plist(std::span<const uint8_t> arquivo);

}  // namespace zeva::celular
