// Uploads of the camera agent's files to the presigned object-storage addresses that the page obtains
// from the CRM: a finished cloud segment (deleted once the storage accepted it) or a file of the HLS
// live view (left in place). Each is one HTTP PUT of the file streamed from disk; the answer is the
// status the storage gave, whatever it is (a redirect is not followed).
//
// Before anything is read or sent, the address must be an https address of the storage domain and
// pass the URL guard on the blocking pool; the request then connects only to the addresses the guard
// checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace zeva::cftv {

enum class TipoDeSubida {
  Gravacao,  // cftv_pc_subir_gravacao: a cloud segment, deleted after a 2xx
  Hls,       // cftv_pc_subir: a file of the live view, kept
};

// The network of both upload commands and their one client, built at first use (a failed build is
// kept and answered by every later upload).
struct RedeDeSubida {
  std::shared_ptr<net::UrlGuard> guarda;  // the program's: the production guard
  std::optional<std::string> ca_file;     // tests trust their own CA
  std::chrono::milliseconds tempo_gravacao{300'000};
  std::chrono::milliseconds tempo_hls{15'000};
  net::ClientCell cliente;

  static std::shared_ptr<RedeDeSubida> do_programa();
};

struct PedidoDeSubida {
  std::string url;
  int64_t camera_id = 0;
  std::string arquivo;  // a bare name inside the camera's folder
};

// "application/vnd.apple.mpegurl" for a playlist, "video/mp2t" for a segment, "video/mp4" for a
// recording.
std::string_view tipo_de_conteudo(TipoDeSubida tipo, std::string_view arquivo);

// One upload: the status, or "arquivo inválido", "destino de subida recusado", the guard's refusal,
// "arquivo sumiu: {}", the client's build error, "subida falhou: {}". Blocks (call it from an async
// task); the guard and the transfer run on the blocking pool.
Result<uint16_t> subir_arquivo_da_camera(TipoDeSubida tipo, Runtime& runtime, RedeDeSubida& rede,
                                         const std::filesystem::path& dados, const PedidoDeSubida& pedido);

}  // namespace zeva::cftv
