#include "cftv/alvo_camera.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zeva::cftv {
namespace {

// Four decimal octets of 0..255 separated by dots; no sign, no leading zero in a multi-digit octet,
// nothing else.
std::optional<std::array<int, 4>> ipv4_estrito(std::string_view s) {
  std::array<int, 4> octetos{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int valor = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') valor = valor * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0') || valor > 255) return std::nullopt;
    octetos[static_cast<size_t>(i)] = valor;
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return octetos;
}

bool caminho_rtsp_valido(std::string_view c) {
  if (c.empty() || c.size() >= 200 || c[0] != '/') return false;
  if (c.find("://") != std::string_view::npos) return false;
  for (char ch : c) {
    const bool letra_ou_digito = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!letra_ou_digito && std::string_view("/?=&_-.").find(ch) == std::string_view::npos) return false;
  }
  return true;  // "@" is outside the allowed set
}

}  // namespace

Result<AlvoCamera> ler_alvo_camera(const Json& valor) {
  RecordReader r(valor, "AlvoCamera", {"cameraId", "host", "porta", "caminho", "usuario", "senha"});
  TRY_VOID(r.check());
  if (valor.is_array() && valor.size() != 6)
    return fail(fmt::format("invalid length {}, expected struct AlvoCamera with 6 elements", valor.size()));
  AlvoCamera a;
  a.camera_id = TRY(r.i64("cameraId"));
  a.host = TRY(r.text("host"));
  a.porta = TRY(r.u16("porta"));
  a.caminho = TRY(r.text("caminho"));
  a.usuario = TRY(r.text("usuario"));
  a.senha = TRY(r.text("senha"));
  return a;
}

Result<AlvoCamera> ler_alvo_camera(const ArgReader& args, std::string_view chave) {
  return args.with<AlvoCamera>(chave, [](const Json& v) { return ler_alvo_camera(v); });
}

bool ip_da_rede_local(std::string_view texto) {
  const auto ip = ipv4_estrito(trim_ws(texto));
  if (!ip) return false;
  const auto [a, b, c, d] = *ip;
  (void)c;
  (void)d;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

std::string codificar_percentual(std::string_view texto) {
  std::string out;
  out.reserve(texto.size());
  for (unsigned char ch : texto) {
    const bool livre = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (livre) out.push_back(static_cast<char>(ch));
    else out += fmt::format("%{:02X}", ch);
  }
  return out;
}

Result<std::string> montar_url_rtsp(const AlvoCamera& alvo) {
  if (!ip_da_rede_local(alvo.host)) return fail(std::string(kHostForaDaRede));
  if (alvo.porta == 0) return fail("porta inválida");
  if (!caminho_rtsp_valido(alvo.caminho)) return fail("caminho RTSP inválido");
  return fmt::format("rtsp://{}:{}@{}:{}{}", codificar_percentual(alvo.usuario), codificar_percentual(alvo.senha),
                     trim_ws(alvo.host), alvo.porta, alvo.caminho);
}

}  // namespace zeva::cftv
