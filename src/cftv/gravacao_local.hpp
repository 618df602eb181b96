// Local recording: one camera recorded continuously to the computer's disk in fragmented MP4 files of
// about five minutes (kOpcoesDoMp4Fragmentado, as the cloud recording's), named by ffmpeg from its own
// local clock ("%Y%m%d-%H%M%S.mp4") in the camera's folder under "cftv", restarted by its supervisor
// when ffmpeg ends; every camera's files together are held under the page's limit by `LimpezaLocal`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cftv/alvo_camera.hpp"
#include "cftv/contexto_de_camera.hpp"
#include "cftv/limpeza_de_gravacoes.hpp"
#include "core/result.hpp"

namespace zeva::cftv {

// How long a file of a local recording lasts.
inline constexpr std::chrono::seconds kSegmentoLocal{300};

// dados / "cftv" / "cam-{id}".
std::filesystem::path pasta_local_da_camera(const std::filesystem::path& dados, int64_t camera_id);

// The kind's own arguments for that camera folder: 300-s fragmented MP4 segments named by strftime,
// timestamps restarting in every file. A '%' of the folder is doubled so that strftime keeps it.
std::vector<std::string> argumentos_de_gravacao_local(const std::filesystem::path& pasta);

// cftv_pc_gravar: the camera's address, then iniciar_gravacao_local.
Result<std::string> cftv_iniciar_gravacao(const ContextoDeCamera& ctx, LimpezaLocal& limpeza, const AlvoCamera& alvo,
                                          uint32_t limite_gb);

// Creates the camera folder, starts ffmpeg on an address already built with its supervisor, stores
// it as the camera's "gravar" entry (replacing the previous one), makes sure the governor runs, sets
// the limit and starts the housekeeping once. Answers the camera folder's path as UTF-8.
Result<std::string> iniciar_gravacao_local(const ContextoDeCamera& ctx, LimpezaLocal& limpeza, int64_t camera_id,
                                           const std::string& url_rtsp, uint32_t limite_gb);

}  // namespace zeva::cftv
