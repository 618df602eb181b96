/*
 * Splits a recorder's alert stream into alerts, reads the motion channel out of an alert, and
 * builds the authorization values sent to the recorder. FluxoDeAlertas keeps unfinished text
 * between chunks; the rest works on its arguments alone. canal_do_movimento takes its fields from
 * an alert through texto_da_tag. autorizacao_digest takes its own from the challenge through
 * parametro_do_desafio, then hashes them with resposta_digest.
 */
#include "cftv/alerta_isapi.hpp"

#include <openssl/evp.h>

#include <charconv>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zeva::cftv {

std::string md5_hex(std::string_view texto) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(texto.data(), texto.size(), d, &n, EVP_md5(), nullptr) != 1) return {};
  // The buffer has room for OpenSSL's largest digest; `n` limits the text to the 16 bytes that MD5
  // wrote.
  return hex_lower(std::span<const uint8_t>(d, n));
}

std::optional<std::string> parametro_do_desafio(std::string_view desafio, std::string_view nome) {
  const std::string chave = std::string(nome) + "=";
  const size_t p = desafio.find(chave);
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view resto = desafio.substr(p + chave.size());
  // A quoted value may hold commas: qop="auth,auth-int" gives both names, where the unquoted rule
  // would stop at the first comma.
  if (!resto.empty() && resto.front() == '"') {
    const size_t fim = resto.find('"', 1);
    if (fim == std::string_view::npos) return std::nullopt;
    return std::string(resto.substr(1, fim - 1));
  }
  return std::string(trim_ws(resto.substr(0, resto.find(','))));
}

std::optional<std::string> texto_da_tag(std::string_view alerta, std::string_view nome) {
  // The opening "<" is part of the search, so a name is not found at the end of a longer one.
  // "<channelID> 2 </channelID>" gives "2".
  const std::string abre = "<" + std::string(nome) + ">";
  const size_t p = alerta.find(abre);
  if (p == std::string_view::npos) return std::nullopt;
  const std::string_view depois = alerta.substr(p + abre.size());
  const size_t fim = depois.find('<');
  if (fim == std::string_view::npos) return std::nullopt;
  return std::string(trim_ws(depois.substr(0, fim)));
}

namespace {

// A decimal unsigned 32-bit number: an optional "+", then digits only, no overflow.
std::optional<uint32_t> ler_u32_decimal(std::string_view t) {
  // std::from_chars accepts no plus sign, so one is taken off here; a second one fails the digit
  // test.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  auto [fim, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Overflow shows up here: "4294967295" is read, "4294967296" gives nothing.
  if (ec != std::errc() || fim != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<uint32_t> canal_do_movimento(std::string_view alerta) {
  const auto tipo = texto_da_tag(alerta, "eventType");
  if (!tipo || (*tipo != "VMD" && *tipo != "motion")) return std::nullopt;
  if (const auto estado = texto_da_tag(alerta, "eventState"); estado && *estado != "active") return std::nullopt;
  // dynChannelID only stands in when there is no channelID element: an unreadable channelID is not
  // replaced by it.
  auto canal = texto_da_tag(alerta, "channelID");
  if (!canal) canal = texto_da_tag(alerta, "dynChannelID");
  if (!canal) return std::nullopt;
  return ler_u32_decimal(*canal);
}

std::vector<std::string> FluxoDeAlertas::receber(std::string_view pedaco) {
  // Each chunk is decoded by itself: a character cut between two chunks becomes replacement marks,
  // which cannot touch the ASCII tags the split looks for.
  texto_ += utf8_lossy(pedaco);
  std::vector<std::string> alertas;
  size_t inicio = 0;
  for (;;) {
    const size_t p = texto_.find(kFimDoAlerta, inicio);
    if (p == std::string::npos) break;
    const size_t fim = p + kFimDoAlerta.size();
    alertas.emplace_back(texto_, inicio, fim - inicio);
    inicio = fim;
  }
  // The unfinished tail stays, so an end tag cut between two chunks is whole, and found, on the
  // next call.
  texto_.erase(0, inicio);
  // Measured after the complete alerts were taken out, so a large chunk of finished alerts loses
  // none of them. clear() alone would keep the capacity, hence the request to shrink.
  if (texto_.size() > kMaxTextoAcumulado) {
    texto_.clear();
    texto_.shrink_to_fit();
  }
  return alertas;
}

std::string autorizacao_basic(std::string_view usuario, std::string_view senha) {
  return "Basic " + base64_encode(std::string(usuario) + ":" + std::string(senha));
}

std::string resposta_digest(std::string_view usuario, std::string_view realm, std::string_view senha,
                            std::string_view nonce, std::string_view metodo, std::string_view uri,
                            std::string_view cnonce, bool qop_auth) {
  // The inner hashes enter the outer one as lower-case hexadecimal text, not as raw bytes.
  const std::string ha1 = md5_hex(fmt::format("{}:{}:{}", usuario, realm, senha));
  const std::string ha2 = md5_hex(fmt::format("{}:{}", metodo, uri));
  // The count and "auth" written here must equal the nc and qop that autorizacao_digest sends, or
  // the recorder computes another digest.
  if (qop_auth) return md5_hex(fmt::format("{}:{}:00000001:{}:auth:{}", ha1, nonce, cnonce, ha2));
  return md5_hex(fmt::format("{}:{}:{}", ha1, nonce, ha2));
}

bool tem_caractere_de_controle(std::string_view texto) {
  // Unsigned on purpose: with a signed char, the bytes of non-ASCII UTF-8 would be negative and
  // count as below 0x20.
  for (unsigned char c : texto)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

namespace {

bool lista_auth(std::string_view qop) {
  while (true) {
    const size_t virgula = qop.find(',');
    // Whole items are compared: "auth-int, auth" matches at its second item, "auth-int" alone does
    // not.
    if (trim_ws(qop.substr(0, virgula)) == "auth") return true;
    // Must come before the remove_prefix: npos + 1 wraps to 0, and the loop would never end.
    if (virgula == std::string_view::npos) return false;
    qop.remove_prefix(virgula + 1);
  }
}

// A quoted-string value (RFC 2616): a double quote or a backslash in it is escaped.
std::string entre_aspas(std::string_view v) {
  std::string s(1, '"');
  for (char c : v) {
    // A user name a"b is written as "a\"b" with its quotes.
    if (c == '"' || c == '\\') s.push_back('\\');
    s.push_back(c);
  }
  s.push_back('"');
  return s;
}

}  // namespace

std::optional<std::string> autorizacao_digest(std::string_view desafio, std::string_view usuario,
                                              std::string_view senha, std::string_view cnonce) {
  const auto realm = parametro_do_desafio(desafio, "realm");
  const auto nonce = parametro_do_desafio(desafio, "nonce");
  if (!realm || !nonce) return std::nullopt;
  const auto qop = parametro_do_desafio(desafio, "qop");
  const auto opaque = parametro_do_desafio(desafio, "opaque");
  // Whatever goes into the request line by line must hold no line break of its own.
  for (std::string_view v : {std::string_view(*realm), std::string_view(*nonce), usuario})
    if (tem_caractere_de_controle(v)) return std::nullopt;
  // The password is not tested, since it leaves only inside the hash.
  if (opaque && tem_caractere_de_controle(*opaque)) return std::nullopt;

  const bool qop_auth = qop && lista_auth(*qop);
  const std::string resposta =
      resposta_digest(usuario, *realm, senha, *nonce, "GET", kCaminhoAlertStream, cnonce, qop_auth);
  // The user name is escaped for the header only; resposta_digest hashed it as given.
  std::string v = fmt::format("Digest username={}, realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\"",
                              entre_aspas(usuario), *realm, *nonce, kCaminhoAlertStream, resposta);
  // The cnonce goes out because the recorder needs it to repeat the hash; without qop auth it is
  // not part of the hash and is left out.
  if (qop_auth) v += fmt::format(", qop=auth, nc=00000001, cnonce=\"{}\"", cnonce);
  if (opaque) v += fmt::format(", opaque=\"{}\"", *opaque);
  return v;
}

// Padded with zeros to a fixed width: 255 gives "00000000000000ff", and the largest 64-bit value
// fills all 16 digits.
std::string cnonce_de(uint64_t nanos_desde_1970) { return fmt::format("{:016x}", nanos_desde_1970); }

}  // namespace zeva::cftv
