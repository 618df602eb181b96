/*
 * Decides whether a URL may be fetched and which addresses the connection may then use.
 * validar_destino checks the scheme first, then tests a literal address directly, or refuses
 * localhost names and resolves the others. Both routes judge addresses through endereco_interno,
 * which picks the IPv4 table or the IPv6 prefix tests. The allowlist match is a separate question
 * that the guard does not consult, though both normalise the host in the same way.
 */
#include "net/rede_segura.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::net::rede_segura {
namespace {

// rede is in host order with the bits below prefixo zero. A row with a stray low bit would never
// match, because the masked address is compared with it for equality.
struct Faixa4 {
  uint32_t rede;
  int prefixo;
  Bloco bloco;
};

// Addresses that are not globally routable or not meant for a fetch (IANA special-purpose
// registries, RFC 6890 and its updates). Every one is refused as a destination.
constexpr Faixa4 kInternos4[] = {
    {0x00000000, 8, {"0.0.0.0/8", "this network, including 0.0.0.0"}},
    {0x0A000000, 8, {"10.0.0.0/8", "private"}},
    {0x64400000, 10, {"100.64.0.0/10", "shared address space"}},
    {0x7F000000, 8, {"127.0.0.0/8", "loopback"}},
    {0xA9FE0000, 16, {"169.254.0.0/16", "link-local"}},
    {0xAC100000, 12, {"172.16.0.0/12", "private"}},
    {0xC0000000, 24, {"192.0.0.0/24", "protocol assignments"}},
    {0xC0000200, 24, {"192.0.2.0/24", "documentation"}},
    {0xC0A80000, 16, {"192.168.0.0/16", "private"}},
    {0xC6120000, 15, {"198.18.0.0/15", "benchmarking"}},
    {0xC6336400, 24, {"198.51.100.0/24", "documentation"}},
    {0xCB007100, 24, {"203.0.113.0/24", "documentation"}},
    {0xE0000000, 4, {"224.0.0.0/4", "multicast"}},
    {0xF0000000, 4, {"240.0.0.0/4", "reserved, including 255.255.255.255"}},
};

// Derived from kInternos4, so a row added there appears here too. It has static storage, which
// keeps the span handed out by blocos_ipv4_internos valid.
const std::array<Bloco, std::size(kInternos4)> kBlocos4 = [] {
  std::array<Bloco, std::size(kInternos4)> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = kInternos4[i].bloco;
  return b;
}();

// Trailing dots removed, ASCII letters lower-cased; other bytes unchanged.
std::string normalizar(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii_lower(host);
}

}  // namespace

std::span<const std::string_view> hosts_de_scraper() { return build::kScraperHosts; }

std::span<const Bloco> blocos_ipv4_internos() { return kBlocos4; }

bool ipv4_interno(const std::array<uint8_t, 4>& o) {
  uint32_t a = (uint32_t{o[0]} << 24) | (uint32_t{o[1]} << 16) | (uint32_t{o[2]} << 8) | o[3];
  for (const auto& f : kInternos4) {
    uint32_t mask = f.prefixo == 0 ? 0 : ~uint32_t{0} << (32 - f.prefixo);
    if ((a & mask) == f.rede) return true;
  }
  return false;
}

bool ipv6_interno(const std::array<uint8_t, 16>& b) {
  // ::ffff:a.b.c.d is the IPv4 address: its verdict alone decides.
  bool zeros10 = true;
  for (int i = 0; i < 10; ++i) zeros10 = zeros10 && b[i] == 0;
  if (zeros10 && b[10] == 0xFF && b[11] == 0xFF) return ipv4_interno({b[12], b[13], b[14], b[15]});
  bool zeros15 = zeros10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (zeros15 && b[15] <= 1) return true;                        // :: and ::1
  if (b[0] == 0xFF) return true;                                 // ff00::/8 multicast
  if ((b[0] & 0xFE) == 0xFC) return true;                        // fc00::/7 unique local
  // The prefix ends two bits into the second byte, so 0xC0 keeps just those bits and fe80 through
  // febf match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;        // fe80::/10 link-local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // 2001:db8::/32
  // Everything else is outside, the IPv4-compatible ::a.b.c.d, 6to4, Teredo and NAT64 included.
  return false;
}

bool endereco_interno(const IpAddress& a) { return a.is_v4() ? ipv4_interno(a.octets()) : ipv6_interno(a.bytes()); }

bool host_na_allowlist(std::string_view host) {
  std::string h = normalizar(host);
  // A host made only of dots is empty once normalised and matches no row.
  if (h.empty()) return false;
  for (std::string_view row : hosts_de_scraper()) {
    if (h == row) return true;
    // A subdomain must meet the row at a dot. With the row "example.com", "jobs.example.com" has
    // '.' at index 16 - 11 - 1 = 4 and matches, while "badexample.com" has 'd' at index 2 and does
    // not. The size test comes first so that the index cannot wrap below zero.
    if (h.size() > row.size() && ends_with(h, row) && h[h.size() - row.size() - 1] == '.') return true;
  }
  return false;
}

Result<void> validar_esquema(const Url& url) {
  const std::string& scheme = url.scheme();
  if (scheme != "http" && scheme != "https") return fail(fmt::format("esquema '{}' nao permitido — so http(s)", scheme));
  return {};
}

Result<DestinoVerificado> validar_destino(const Url& url, Resolver& resolver) {
  TRY_VOID(validar_esquema(url));

  DestinoVerificado d;
  d.port = url.port_or_default().value_or(80);
  switch (url.host_kind()) {
    case HostKind::None:
    case HostKind::Empty:
      return fail("URL sem host");
    case HostKind::Ipv4: {
      // A literal address needs no lookup, so the resolver is not called and the answer holds this
      // one address.
      IpAddress a = IpAddress::v4(url.ipv4());
      if (endereco_interno(a)) return fail(fmt::format("destino interno ({}) nao permitido", a.to_string()));
      d.host = url.hostname();
      d.enderecos = {a};
      return d;
    }
    case HostKind::Ipv6: {
      IpAddress a = IpAddress::v6(url.ipv6());
      if (endereco_interno(a)) return fail(fmt::format("destino interno ({}) nao permitido", a.to_string()));
      d.host = url.hostname();
      d.enderecos = {a};
      return d;
    }
    case HostKind::Domain:
    case HostKind::Opaque:
      break;
  }

  std::string nome = normalizar(url.hostname());
  // The name is already normalised, so "LOCALHOST." is caught as well. Ten is the length of
  // ".localhost".
  if (nome == "localhost" || (nome.size() >= 10 && ends_with(nome, ".localhost")))
    return fail("destino local (localhost) nao permitido");

  auto resolvidos = resolver.resolve(nome, d.port);
  if (!resolvidos) return fail(fmt::format("host '{}' nao resolveu: {}", nome, resolvidos.error()));
  if (resolvidos->empty()) return fail(fmt::format("host '{}' nao resolveu para nenhum endereco", nome));
  // One internal address refuses the whole host instead of being filtered out, so a name with
  // mixed answers does not pass.
  for (const auto& a : *resolvidos) {
    if (endereco_interno(a))
      return fail(fmt::format("host '{}' resolve para endereco interno ({}) — nao permitido", nome, a.to_string()));
  }
  // The host keeps the URL's form, while the lookup used the normalised name.
  d.host = url.hostname();
  d.enderecos = std::move(resolvidos).value();
  return d;
}

}  // namespace zeva::net::rede_segura

namespace zeva::net {

std::shared_ptr<UrlGuard> GuardaDeRede::producao() {
  // Built on the first call and shared by later ones; concurrent first calls wait for that one
  // construction.
  static auto g = std::make_shared<GuardaDeRede>(SystemResolver::shared());
  return g;
}

}  // namespace zeva::net
