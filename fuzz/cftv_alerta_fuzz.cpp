// A recorder's bytes must give alerts, a channel or nothing, never a crash: the stream is fed in
// chunks whose size the first byte picks, the accumulated text must stay within its bound, and an
// authorization value built from any challenge must hold no line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cftv/alerta_isapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pedaco = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  zeva::cftv::FluxoDeAlertas fluxo;
  for (size_t i = 0; i < in.size(); i += pedaco) {
    for (const auto& alerta : fluxo.receber(in.substr(i, pedaco))) {
      if (!alerta.ends_with(zeva::cftv::kFimDoAlerta)) std::abort();
      (void)zeva::cftv::canal_do_movimento(alerta);
    }
    if (fluxo.acumulado() > zeva::cftv::kMaxTextoAcumulado) std::abort();
  }

  if (auto v = zeva::cftv::autorizacao_digest(in, "admin", "senha", "0000000000000001")) {
    if (v->find_first_of("\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
