// The live stream: one camera to the page as fragmented MP4, without files. ffmpeg writes the stream
// on its standard output; a reader thread forwards every read of the pipe, as it comes, as one raw
// message on the page's channel. The page joins the messages in order (they do not follow the MP4
// boxes). Nothing restarts a live stream and the governor leaves it alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cftv/alvo_camera.hpp"
#include "cftv/filho_de_camera.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/states.hpp"

namespace zeva::cftv {

// The largest message: one read of the pipe.
inline constexpr size_t kLeituraAoVivo = 65536;

// The kind's own arguments: fragmented MP4 on standard output, a fragment at every key frame and at
// the latest every 500 ms.
std::vector<std::string> argumentos_ao_vivo();

// cftv_pc_ao_vivo: the camera's address, then iniciar_ao_vivo.
Result<void> cftv_iniciar_ao_vivo(shell::EstadoCftv& estado, const FonteDoFfmpeg& ffmpeg, const AlvoCamera& alvo,
                                  shell::Channel canal);

// Starts ffmpeg on an RTSP address that was already built and checked, stores it as the camera's
// "vivo" entry (stopping the one it replaces) and starts the reader. Errors: "gravador_nao_preparado",
// "ffmpeg não iniciou: {}", "sem saída do ffmpeg".
Result<void> iniciar_ao_vivo(shell::EstadoCftv& estado, const FonteDoFfmpeg& ffmpeg, int64_t camera_id,
                             const std::string& url_rtsp, shell::Channel canal);

}  // namespace zeva::cftv
