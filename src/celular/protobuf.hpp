// A small bounds-checked walker over protocol-buffers bytes: enough to reach the text of a note's
// body, which lies in length-delimited fields 2 > 3 > 2.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zeva::celular {

// The bytes of the first length-delimited field `campo` at the top level of the message, or nothing
// when there is none or the walk meets anything malformed (a varint over 10 bytes, a group wire type,
// a length or skip past the end). The result is a view into `dados`.
std::optional<std::span<const uint8_t>> campo_protobuf(std::span<const uint8_t> dados, uint64_t campo);

}  // namespace zeva::celular
