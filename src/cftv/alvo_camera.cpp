/*
 * Reads the page's camera description and turns it into the RTSP address that ffmpeg is given.
 * Reading checks only the record's shape and types, so an AlvoCamera may still hold a foreign
 * host, port 0 or a bad path. montar_url_rtsp makes those checks, host first, and builds the text
 * only when they all pass.
 */
#include "cftv/alvo_camera.hpp"

#include <fmt/format.h>

#include "cftv/rede_da_loja.hpp"
#include "core/text.hpp"

namespace zeva::cftv {
namespace {

// Takes 1 to 199 bytes starting with "/". The path goes into the address unescaped, so a space, a
// "%" or a line break refuses it, while "/live/ch1?sub=0" passes.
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
  // An array gives its values by position, so its length must match exactly; an object skips this
  // test.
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

bool ip_da_rede_local(std::string_view texto) { return ipv4_da_rede_local(texto).has_value(); }

std::string codificar_percentual(std::string_view texto) {
  std::string out;
  out.reserve(texto.size());
  // The unsigned type keeps bytes above 0x7F positive, so "ç" becomes "%C3%A7"; "a@b" becomes
  // "a%40b".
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
  // The host check accepts surrounding white space, so the host is trimmed again here. Encoding
  // keeps a ":" or "@" in the credentials from moving the borders between password, host and port.
  return fmt::format("rtsp://{}:{}@{}:{}{}", codificar_percentual(alvo.usuario), codificar_percentual(alvo.senha),
                     trim_ws(alvo.host), alvo.porta, alvo.caminho);
}

}  // namespace zeva::cftv
