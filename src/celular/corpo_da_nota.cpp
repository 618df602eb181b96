#include "celular/corpo_da_nota.hpp"

#include <algorithm>

#include <zlib.h>

#include "celular/protobuf.hpp"
#include "core/text.hpp"

namespace zeva::celular {
namespace {

// window_bits 15 + 16 reads gzip only, 15 zlib only. A stream that ends early or is corrupt fails;
// reaching the output limit is not a failure (the caller sees the full limit and decides).
std::optional<std::vector<uint8_t>> inflar(std::span<const uint8_t> dados, size_t limite, int window_bits) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t bloco[65536];
  size_t consumido = 0;
  bool ok = false;
  for (;;) {
    if (z.avail_in == 0 && consumido < dados.size()) {
      const size_t n = std::min<size_t>(dados.size() - consumido, 1u << 30);
      z.next_in = const_cast<Bytef*>(dados.data() + consumido);
      z.avail_in = static_cast<uInt>(n);
      consumido += n;
    }
    const size_t quero = std::min(sizeof bloco, limite - out.size());
    z.next_out = bloco;
    z.avail_out = static_cast<uInt>(quero);
    const int r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), bloco, bloco + (quero - z.avail_out));
    if (r == Z_STREAM_END) { ok = true; break; }
    if (out.size() >= limite) { ok = true; break; }
    if (r == Z_BUF_ERROR && z.avail_in == 0 && consumido >= dados.size()) break;  // truncated stream
    if (r != Z_OK && r != Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> inflar_gzip_ou_zlib(std::span<const uint8_t> dados, size_t limite) {
  auto gz = inflar(dados, limite, 15 + 16);
  if (gz && !gz->empty()) return gz;
  return inflar(dados, limite, 15);
}

TextoDaNota texto_do_corpo_da_nota(std::span<const uint8_t> zdata) {
  TextoDaNota r;
  const auto bytes = inflar_gzip_ou_zlib(zdata, kMaiorCorpoDeNota + 1);
  if (!bytes) return r;
  if (bytes->size() > kMaiorCorpoDeNota) {
    r.grande_demais = true;
    return r;
  }
  auto nivel = campo_protobuf(*bytes, 2);
  if (nivel) nivel = campo_protobuf(*nivel, 3);
  if (nivel) nivel = campo_protobuf(*nivel, 2);
  if (!nivel) return r;
  std::string texto = utf8_lossy(std::string_view(reinterpret_cast<const char*>(nivel->data()), nivel->size()));
  // U+FFFC, the object replacement character that stands for attachments, is EF BF BC in UTF-8.
  std::string limpo;
  limpo.reserve(texto.size());
  for (size_t i = 0; i < texto.size(); ++i) {
    if (i + 2 < texto.size() && static_cast<unsigned char>(texto[i]) == 0xEF &&
        static_cast<unsigned char>(texto[i + 1]) == 0xBF && static_cast<unsigned char>(texto[i + 2]) == 0xBC) {
      i += 2;
      continue;
    }
    limpo += texto[i];
  }
  const std::string_view aparado = trim_ws(limpo);
  if (!aparado.empty()) r.texto = std::string(aparado);
  return r;
}

}  // namespace zeva::celular
