// The body of a note as the Notes app stores it: a gzip (or zlib) stream of a protocol-buffers
// message whose text lies in fields 2 > 3 > 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zeva::celular {

// 8 MiB: a body that decompresses to more is left out.
inline constexpr size_t kMaiorCorpoDeNota = 8u * 1024u * 1024u;

// Decompresses a gzip stream (first member), or failing that (or when it gives no bytes) a zlib
// stream, producing at most `limite` bytes whatever the stream claims. Nothing when neither decodes.
std::optional<std::vector<uint8_t>> inflar_gzip_ou_zlib(std::span<const uint8_t> dados, size_t limite);

struct TextoDaNota {
  std::optional<std::string> texto;  // UTF-8 (invalid sequences replaced), U+FFFC removed, trimmed, not empty
  bool grande_demais = false;        // the body decompressed to more than kMaiorCorpoDeNota bytes
};

TextoDaNota texto_do_corpo_da_nota(std::span<const uint8_t> zdata);

}  // namespace zeva::celular
