// Arbitrary bytes as a protobuf message and as a stored note body: the walker must answer a view
// inside the input or nothing, and the body decoding must never exceed its output limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "celular/corpo_da_nota.hpp"
#include "celular/protobuf.hpp"
#include "celular/sms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  for (uint64_t campo : {1u, 2u, 3u}) {
    if (auto f = zeva::celular::campo_protobuf(bytes, campo)) {
      if (f->data() < data || f->data() + f->size() > data + size) std::abort();
    }
  }
  (void)zeva::celular::texto_do_corpo_da_nota(bytes);
  if (auto saida = zeva::celular::inflar_gzip_ou_zlib(bytes, 4096)) {
    if (saida->size() > 4096) std::abort();
  }
  (void)zeva::celular::texto_do_attributed_body(bytes);
  return 0;
}
