// The HLS live view: ffmpeg cuts one camera into MPEG-TS segments of about two seconds in the
// camera's own folder under "cftv-hls", with a rolling playlist of the last six and no end marker, and
// a watcher announces each new segment and each change of the playlist with `cftv-hls-arquivo`, so that
// the page can fetch or upload them. Nothing restarts a live view.
//
// ffmpeg writes each file under a temporary name and renames it when complete, so a name that passes
// `nome_hls_valido` is a finished file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include "cftv/alvo_camera.hpp"
#include "cftv/contexto_de_camera.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace zeva::cftv {

inline constexpr std::string_view kEventoHls = "cftv-hls-arquivo";
inline constexpr std::chrono::milliseconds kIntervaloDoVigiaHls{400};

struct ArquivoHls {
  int64_t camera_id = 0;
  std::string arquivo;
};
constexpr auto record_fields(std::type_identity<ArquivoHls>) {
  return std::tuple{field("cameraId", &ArquivoHls::camera_id), field("arquivo", &ArquivoHls::arquivo)};
}

// dados / "cftv-hls" / "cam-{id}".
std::filesystem::path pasta_hls_da_camera(const std::filesystem::path& dados, int64_t camera_id);

// The kind's own arguments: 2-s segments cut at key frames, six in the playlist, old segments deleted,
// no end marker, files renamed into place. The paths are the folder's; when the folder holds a '%',
// which the HLS muxer reads as a pattern and cannot escape, the names are bare and ffmpeg runs in the
// folder (`pasta_de_trabalho_hls`).
std::vector<std::string> argumentos_hls(const std::filesystem::path& pasta);
std::optional<std::filesystem::path> pasta_de_trabalho_hls(const std::filesystem::path& pasta);

// One watcher's memory: the segments announced (never forgotten while it runs) and the playlist's
// last announced modification time.
class VigiaHls {
 public:
  VigiaHls(int64_t camera_id, std::filesystem::path pasta) : camera_id_(camera_id), pasta_(std::move(pasta)) {}
  // One pass: new segments in number order, then the playlist when it is new or changed.
  void passo(const Emissor& emitir);

 private:
  int64_t camera_id_;
  std::filesystem::path pasta_;
  std::set<std::string> vistos_;
  std::optional<timespec> playlist_;
};

// cftv_pc_hls: the camera's address, then iniciar_hls.
Result<void> cftv_iniciar_hls(const ContextoDeCamera& ctx, const AlvoCamera& alvo);

// Empties and creates the camera's folder, starts ffmpeg on an address already built, stores it as
// the camera's "hls" entry (stopping the previous view and its watcher), makes sure the governor runs
// and starts the watcher.
Result<void> iniciar_hls(const ContextoDeCamera& ctx, int64_t camera_id, const std::string& url_rtsp);

}  // namespace zeva::cftv
