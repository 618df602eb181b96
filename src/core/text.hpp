// Text helpers: UTF-8 checks and lossy decoding, Unicode White_Space trims, strict base64, hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zeva {

using Bytes = std::vector<uint8_t>;

// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view s);
// Replaces every maximal ill-formed subsequence with U+FFFD (as browsers decode).
std::string utf8_lossy(std::string_view s);
// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);
// ASCII lower case.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Standard alphabet with padding.
std::string base64_encode(std::span<const uint8_t> data);
inline std::string base64_encode(std::string_view s) {
  return base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Strict: standard alphabet, padding required and canonical, no whitespace, no trailing bits set.
Result<Bytes> base64_decode(std::string_view s);

std::string hex_lower(std::span<const uint8_t> data);
inline std::string hex_lower(std::string_view s) {
  return hex_lower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace zeva
