// The camera as the page describes it (`AlvoCamera`, the argument `alvo` of the camera commands), the
// test that an address belongs to the store's network, and the camera's RTSP address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/args.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace zeva::cftv {

struct AlvoCamera {
  int64_t camera_id = 0;  // names the camera's folders ("cam-{}"), its entries and its events
  std::string host;       // IPv4 on the store's network, dotted decimal
  uint16_t porta = 0;     // RTSP port
  std::string caminho;    // RTSP path, with any query
  std::string usuario;    // may be empty
  std::string senha;      // may be empty; never logged
};

// The record from a JSON object (by key; other keys ignored) or from an array of exactly its six
// values in order. The error is the JSON reader's description, for the argument reader to frame.
Result<AlvoCamera> ler_alvo_camera(const Json& valor);
// The argument `chave` of a command call, with the page's "invalid args ..." texts.
Result<AlvoCamera> ler_alvo_camera(const ArgReader& args, std::string_view chave = "alvo");

// True when the text, trimmed of Unicode white space, is a strict dotted-decimal IPv4 address in
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool ip_da_rede_local(std::string_view texto);

// "rtsp://{usuario}:{senha}@{host}:{porta}{caminho}" with the credentials percent-encoded, or the first
// refusal: the host message, "porta inválida", "caminho RTSP inválido".
Result<std::string> montar_url_rtsp(const AlvoCamera& alvo);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex), byte by byte of the UTF-8.
std::string codificar_percentual(std::string_view texto);

inline constexpr std::string_view kHostForaDaRede = "o gravador precisa de um IP da rede da loja (ex.: 192.168.0.20)";

}  // namespace zeva::cftv
