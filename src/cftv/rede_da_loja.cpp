/*
 * Accepts text as a store address in three steps: ipv4_da_rede_local trims it, ipv4_literal parses
 * all of it, and ipv4_privado tests the octets.
 */
#include "cftv/rede_da_loja.hpp"

#include "core/text.hpp"

namespace zeva::cftv {

std::optional<net::IpAddress> ipv4_literal(std::string_view texto) {
  std::array<uint8_t, 4> octetos{};
  size_t i = 0;
  for (int n = 0; n < 4; ++n) {
    if (n > 0) {
      if (i >= texto.size() || texto[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t inicio = i;
    unsigned v = 0;
    while (i < texto.size() && texto[i] >= '0' && texto[i] <= '9' && i - inicio < 3) v = v * 10 + unsigned(texto[i++] - '0');
    const size_t digitos = i - inicio;
    // A lone "0" passes but "010" does not, since some parsers read it as octal. Reading stops
    // after three digits, so in "10.0.0.1000" the last 0 is left over and the length check below
    // refuses it.
    if (digitos == 0 || v > 255 || (digitos > 1 && texto[inicio] == '0')) return std::nullopt;
    octetos[n] = static_cast<uint8_t>(v);
  }
  if (i != texto.size()) return std::nullopt;
  return net::IpAddress::v4(octetos);
}

bool ipv4_privado(const net::IpAddress& ip) {
  if (!ip.is_v4()) return false;
  const auto o = ip.octets();
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

std::optional<net::IpAddress> ipv4_da_rede_local(std::string_view texto) {
  auto ip = ipv4_literal(trim_ws(texto));
  if (!ip || !ipv4_privado(*ip)) return std::nullopt;
  return ip;
}

}  // namespace zeva::cftv
