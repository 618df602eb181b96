// Reading and writing property lists, XML and binary ("bplist00").
//
// The readers take bytes from outside (a phone, Apple's device service, a backup folder) and are
// hardened for hostile input: nesting depth, object counts and sizes, offsets, reference cycles,
// duplicate dictionary keys and trailing content are all checked, and every failure is an error
// value with a clear text; nothing is allocated from a size the input claims before the input is
// known to hold that many bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "plist/value.hpp"

namespace zeva::plist {

struct PlistError {
  enum class Kind {
    Malformed,    // the bytes are not a property list of the expected form
    Limit,        // a limit of ReadLimits was passed
    InvalidUtf8,  // the writer was given a text that is not UTF-8
    Unwritable,   // the writer was given a value its form cannot hold (a date out of range, ...)
  };
  Kind kind = Kind::Malformed;
  std::string message;
};

struct ReadLimits {
  // Containers inside containers. Deeper input is refused rather than recursed into.
  uint32_t max_depth = 256;
  // Input larger than this is refused outright.
  uint64_t max_input_bytes = 256ull << 20;
  // The binary form may share one object between several references, so a small file can describe
  // a huge tree. Every object is decoded once; a reference to an object already met copies it.
  // Copies of containers (their whole tree) and of texts and data longer than 64 bytes are counted
  // as 32 bytes per value plus the bytes of their texts and data, and decoding stops once they pass
  // this many bytes. Short values met again (dictionary keys, numbers) cost no more than the
  // reference that names them and are not counted.
  uint64_t max_copied_bytes = 64ull << 20;
};

enum class Format { Xml, Binary };

inline constexpr std::string_view kBinaryMagic = "bplist00";

// Binary when the input begins with "bplist00", XML otherwise.
Format detect_format(std::span<const uint8_t> bytes);

Result<Value, PlistError> read(std::span<const uint8_t> bytes, const ReadLimits& limits = {});
Result<Value, PlistError> read_binary(std::span<const uint8_t> bytes, const ReadLimits& limits = {});
Result<Value, PlistError> read_xml(std::span<const uint8_t> bytes, const ReadLimits& limits = {});

inline Result<Value, PlistError> read(std::string_view bytes, const ReadLimits& limits = {}) {
  return read(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), limits);
}

// XML document: declaration with UTF-8 encoding, Apple's property-list document type, plist
// version 1.0, tab indentation. Fails for texts that are not UTF-8 (InvalidUtf8), texts with
// characters XML cannot carry, dates outside years 1 to 9999 and reals that are not finite in
// dates (Unwritable).
Result<std::string, PlistError> write_xml(const Value& v);
// Binary form. Equal texts, keys and numbers are written once and shared.
Result<std::vector<uint8_t>, PlistError> write_binary(const Value& v);

}  // namespace zeva::plist
