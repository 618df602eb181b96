#include "cftv/gzip_em_fluxo.hpp"

#include <zlib.h>

#include <array>

namespace zeva::cftv {

struct GzipEmFluxo::Estado {
  z_stream z{};
  bool pronto = false;       // inflateInit2 succeeded
  bool membro_inteiro = false;  // the last member reached its end (and its trailer checked out)
  bool quebrado = false;
  std::string erro;
  std::array<unsigned char, 65536> saida{};
};

GzipEmFluxo::GzipEmFluxo() : e_(std::make_unique<Estado>()) {
  // 16 + MAX_WBITS: gzip only, with its header and its CRC-32 and length trailer checked.
  e_->pronto = inflateInit2(&e_->z, 16 + MAX_WBITS) == Z_OK;
  if (!e_->pronto) e_->erro = "the decompressor could not start";
}

GzipEmFluxo::~GzipEmFluxo() {
  if (e_->pronto) inflateEnd(&e_->z);
}

Result<void> GzipEmFluxo::escrever(std::string_view entrada, const Saida& saida) {
  if (!e_->pronto || e_->quebrado) return fail(e_->erro);
  z_stream& z = e_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entrada.data()));
  z.avail_in = static_cast<uInt>(entrada.size());
  // Until the input is used up and the last call left room in the output: a full output buffer may
  // mean that more output is waiting inside the decompressor.
  for (;;) {
    if (e_->membro_inteiro) {
      if (z.avail_in == 0) break;
      // Another member follows the one that ended.
      inflateReset(&z);
      e_->membro_inteiro = false;
    }
    z.next_out = e_->saida.data();
    z.avail_out = static_cast<uInt>(e_->saida.size());
    const int r = inflate(&z, Z_NO_FLUSH);
    const size_t produzidos = e_->saida.size() - z.avail_out;
    if (produzidos > 0) {
      auto ok = saida(std::string_view(reinterpret_cast<const char*>(e_->saida.data()), produzidos));
      if (!ok) {
        e_->quebrado = true;
        e_->erro = ok.error();
        return ok;
      }
    }
    if (r == Z_STREAM_END) {
      e_->membro_inteiro = true;
      continue;
    }
    // Z_BUF_ERROR only says that no progress was possible: all input used and no output pending.
    if (r != Z_OK && r != Z_BUF_ERROR) {
      e_->quebrado = true;
      e_->erro = z.msg ? z.msg : "corrupt deflate stream";
      return fail(e_->erro);
    }
    if (z.avail_in == 0 && z.avail_out > 0) break;
    if (r == Z_BUF_ERROR) break;
  }
  return {};
}

Result<void> GzipEmFluxo::terminar() const {
  if (!e_->pronto || e_->quebrado) return fail(e_->erro);
  if (!e_->membro_inteiro) return fail("unexpected end of file");
  return {};
}

}  // namespace zeva::cftv
