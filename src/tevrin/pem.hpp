// PEM text (RFC 7468) as the pairing record stores it: reading blocks, writing them, and the
// normalisation that turns a certificate or key stored as bare Base64 or raw DER into PEM.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zeva::tevrin {

// A section longer than this (its Base64 body) is refused: pairing certificates and keys take a few
// KiB.
inline constexpr size_t kMaxPemSectionBytes = 1u << 20;

struct PemBlock {
  std::string label;
  std::vector<uint8_t> der;
};

// The first block of the text, whatever its label. Text before the begin line is skipped. Errors
// (as texts): no block, a malformed begin line, a begin line without its end line, invalid Base64,
// a section over the limit.
Result<PemBlock, std::string> pem_first_block(std::string_view text);
// The first block whose label `wanted` accepts (blocks before it are skipped), or nothing.
Result<std::optional<PemBlock>, std::string> pem_find_first(std::string_view text, const std::function<bool(std::string_view)>& wanted);
// The decoded body of the first block labelled `label`; blocks with other labels are skipped.
Result<std::vector<uint8_t>, std::string> pem_find_block(std::string_view text, std::string_view label);

// "-----BEGIN {label}-----", the Base64 of `der` in lines of 64 characters, "-----END {label}-----",
// every line ending with a line feed.
std::string pem_encode(std::string_view label, std::span<const uint8_t> der);

// The bytes unchanged when they are UTF-8 holding both a begin and an end boundary prefix;
// otherwise armoured with `label`: bare Base64 text (ASCII letters, digits, '+', '/', '=' and white
// space) loses its line feeds, carriage returns and spaces, anything else is Base64-encoded; the body
// goes in lines of 64 bytes, and the end line has no line feed after it.
std::vector<uint8_t> ensure_pem(std::span<const uint8_t> bytes, std::string_view label);

}  // namespace zeva::tevrin
