// The upload of a picked file (or a light copy) to object storage in parts: the page passes one
// presigned address per part and the part size; each part is read from disk and streamed with an
// HTTP PUT, three at a time, and the answer lists each part's status and entity tag in the order the
// parts finished. The upload is a job of its id, so that `video_pesado_encerrar` (or a new upload of
// the same id) stops it.
//
// Nothing is sent before every address has passed the storage-domain rule and the URL guard (one
// check per host), and the file is not opened before then. A request goes only to the addresses the
// guard checked. A part is tried at most twice: again at once after a transport failure that was not
// a timeout; a part not sent is answered with status 0, not as an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"
#include "shell/states.hpp"

namespace zeva::cftv {

// One element of the argument `urls` (an object, or an array of the two values in this order).
struct UrlDaParte {
  uint32_t numero = 0;  // from 1
  std::string url;
};
Result<UrlDaParte> ler_url_da_parte(const Json& v);

// One part's result.
struct ParteEnviada {
  uint32_t numero = 0;
  uint16_t status = 0;  // 0: not sent
  std::string etag;     // the "etag" header as received (quotes kept), or empty

  bool operator==(const ParteEnviada&) const = default;
};
constexpr auto record_fields(std::type_identity<ParteEnviada>) {
  return std::tuple{field("numero", &ParteEnviada::numero), field("status", &ParteEnviada::status),
                    field("etag", &ParteEnviada::etag)};
}

inline constexpr uint64_t kParteMinima = 5ull * 1024 * 1024;
inline constexpr uint64_t kParteMaxima = 5ull * 1024 * 1024 * 1024;
inline constexpr uint32_t kNumeroMaximo = 10000;
inline constexpr size_t kPartesPorLote = 256;
inline constexpr size_t kPartesAoMesmoTempo = 3;

// How the parts reach the network, and the one client of every part upload (built at first use; a
// failed build is kept and answered by every later part).
struct RedeDasPartes {
  std::shared_ptr<net::UrlGuard> guarda;   // the program's: the production guard
  std::optional<std::string> ca_file;      // tests trust their own CA
  std::chrono::milliseconds conexao{30'000};
  // A part's request may take this long, or one second per 64 KiB of the part when that is longer.
  std::chrono::milliseconds tempo_minimo{120'000};
  net::ClientCell cliente;

  // The program's: the production guard, the system's CAs, the times above.
  static std::shared_ptr<RedeDasPartes> do_programa();
};

// max(minimo, whole seconds of bytes / 65,536).
std::chrono::milliseconds tempo_da_parte(uint64_t bytes, std::chrono::milliseconds minimo);

struct PedidoDeEnvio {
  std::string envio;    // the job id
  std::string caminho;  // as the page spelled it
  uint64_t parte_bytes = 0;
  std::vector<UrlDaParte> urls;
};

// `arquivo_enviar_partes`. Blocks while the parts go (call it from an async task: the parts
// themselves run on the blocking pool).
Result<std::vector<ParteEnviada>> enviar_partes(shell::EstadoDoVideoPesado& estado, Runtime& runtime,
                                                std::shared_ptr<RedeDasPartes> rede, PedidoDeEnvio pedido);

}  // namespace zeva::cftv
