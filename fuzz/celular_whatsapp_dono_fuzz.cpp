// Arbitrary bytes as the WhatsApp app group's preferences file: an owner JID or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "celular/whatsapp_dono.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto dono = zeva::celular::dono_do_plist(std::span<const uint8_t>(data, size));
  if (dono && !dono->ends_with("@s.whatsapp.net")) std::abort();
  return 0;
}
