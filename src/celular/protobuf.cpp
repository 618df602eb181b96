/*
 * Finds one length-delimited field by walking the top level of a protocol-buffers message, without
 * copying or building a tree. A helper reads varints and advances the shared position; the tag's
 * wire type then decides how many bytes to pass over.
 */
#include "celular/protobuf.hpp"

#include <cstddef>

namespace zeva::celular {
namespace {

// Low 7 bits first, at most 10 bytes; bits past 64 are dropped.
std::optional<uint64_t> ler_varint(std::span<const uint8_t> d, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= d.size()) return std::nullopt;
    const uint8_t b = d[pos++];
    // The bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::span<const uint8_t>> campo_protobuf(std::span<const uint8_t> dados, uint64_t campo) {
  size_t pos = 0;
  while (pos < dados.size()) {
    const auto tag = ler_varint(dados, pos);
    if (!tag) return std::nullopt;
    // Tag 0x12 is 18: field 18 >> 3 = 2, wire type 18 & 7 = 2.
    const uint64_t numero = *tag >> 3;
    uint64_t pular = 0;
    switch (*tag & 7) {
      case 0:
        if (!ler_varint(dados, pos)) return std::nullopt;
        break;
      case 1:
        pular = 8;
        break;
      case 5:
        pular = 4;
        break;
      case 2: {
        const auto len = ler_varint(dados, pos);
        if (!len) return std::nullopt;
        const size_t resta = dados.size() - pos;  // pos <= size here
        if (numero == campo) {
          if (*len > resta) return std::nullopt;
          return dados.subspan(pos, static_cast<size_t>(*len));
        }
        pular = *len;
        break;
      }
      default:  // groups (3, 4) and the unused types 6, 7
        return std::nullopt;
    }
    // The skip is compared with the bytes left instead of being added to `pos` first, since a huge
    // length could wrap the sum.
    if (pular >= dados.size() - pos) return std::nullopt;  // a skip that lands at or past the end
    pos += static_cast<size_t>(pular);
    if (pos >= dados.size()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zeva::celular
