// What the motion listener reads from a recorder and writes back to it, as pure functions: the
// alert stream split into alerts (bounded), the motion rule of one alert, the Digest challenge's
// parameters and the two authorization values (Digest with MD5, Basic). The socket side is in
// cftv_movimento.hpp; these take and give texts only, so that they can be checked case by case and
// fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeva::cftv {

// The one resource the listener asks for.
inline constexpr std::string_view kCaminhoAlertStream = "/ISAPI/Event/notification/alertStream";
// An alert ends with this tag; the text up to and including it is one alert.
inline constexpr std::string_view kFimDoAlerta = "</EventNotificationAlert>";
// The accumulated stream text is emptied beyond this size once its alerts were taken out, so a
// recorder that never closes an alert cannot grow memory without limit.
inline constexpr size_t kMaxTextoAcumulado = 262'144;

// MD5 (RFC 1321) of the bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view texto);

// The value of `nome` in a challenge: the first occurrence of nome + "=" anywhere; a quoted value runs
// to the next double quote (absent without one), an unquoted one to the next comma or the end,
// trimmed.
std::optional<std::string> parametro_do_desafio(std::string_view desafio, std::string_view nome);

// The text of the first element "<nome>" up to the next "<", trimmed. Attributes and namespace
// prefixes are not recognised.
std::optional<std::string> texto_da_tag(std::string_view alerta, std::string_view nome);

// The motion rule: the channel of a motion alert, none for any other alert. eventType must be "VMD" or
// "motion", eventState (when present) "active", and the channel channelID (dynChannelID only when
// there is no channelID element at all) a decimal unsigned 32-bit number with an optional "+".
std::optional<uint32_t> canal_do_movimento(std::string_view alerta);

// The stream text of one run. Chunks go in as they arrive (each decoded by itself as UTF-8, invalid
// bytes replaced); complete alerts come out in order; what remains beyond kMaxTextoAcumulado is
// dropped.
class FluxoDeAlertas {
 public:
  // Appends one chunk and returns the alerts it completed, each up to and including its end tag.
  std::vector<std::string> receber(std::string_view pedaco);
  size_t acumulado() const { return texto_.size(); }

 private:
  std::string texto_;
};

// "Basic " + base64("usuario:senha").
std::string autorizacao_basic(std::string_view usuario, std::string_view senha);

// The response digest (RFC 2617): HA1 = MD5(usuario:realm:senha), HA2 = MD5(metodo:uri); with qop
// auth MD5(HA1:nonce:00000001:cnonce:auth:HA2), else MD5(HA1:nonce:HA2).
std::string resposta_digest(std::string_view usuario, std::string_view realm, std::string_view senha,
                            std::string_view nonce, std::string_view metodo, std::string_view uri,
                            std::string_view cnonce, bool qop_auth);

// The Digest authorization value for GET of the alert stream, or none when the challenge lacks
// realm or nonce (or carries a value that cannot go into a header: a control character). The nonce
// count is always 00000001: each run authenticates anew. qop auth is used when the challenge's qop
// lists "auth"; the challenge's opaque is sent back.
std::optional<std::string> autorizacao_digest(std::string_view desafio, std::string_view usuario,
                                              std::string_view senha, std::string_view cnonce);

// The client nonce of one run: nanoseconds since 1970 as 16 lower-case hexadecimal digits.
std::string cnonce_de(uint64_t nanos_desde_1970);

// True when the text holds a character that a header value cannot carry (C0 controls and DEL).
bool tem_caractere_de_controle(std::string_view texto);

}  // namespace zeva::cftv
