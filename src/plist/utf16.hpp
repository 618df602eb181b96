// UTF-16 (big-endian, as the binary property-list form stores non-ASCII strings) to and from UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeva::plist {

// units: number of 16-bit code units at p. Nothing when a surrogate is unpaired.
std::optional<std::string> utf16be_to_utf8(const uint8_t* p, uint64_t units);
// Appends the big-endian UTF-16 of s to out and returns the number of code units; nothing when s
// is not well-formed UTF-8.
std::optional<uint64_t> utf8_to_utf16be(std::string_view s, std::vector<uint8_t>& out);

}  // namespace zeva::plist
