// Arbitrary text through the phone and e-mail scanner: every phone has 8 to 15 digits, no list
// repeats a text, and every e-mail holds an at sign that does not open it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "celular/texto_livre.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view texto(reinterpret_cast<const char*>(data), size);
  const auto r = zeva::celular::extrair_telefones_e_emails(texto);
  std::set<std::string> vistos;
  for (const auto& t : r.telefones) {
    size_t digitos = 0;
    for (char c : t) digitos += (c >= '0' && c <= '9') ? 1 : 0;
    if (digitos < 8 || digitos > 15 || !vistos.insert(t).second) std::abort();
  }
  vistos.clear();
  for (const auto& e : r.emails) {
    const size_t a = e.find('@');
    if (a == std::string::npos || a == 0 || !vistos.insert(e).second) std::abort();
  }
  (void)zeva::celular::chave_estavel(1, 2.5, texto);
  return 0;
}
