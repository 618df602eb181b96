// How every camera child starts, whatever its kind: the ffmpeg that ffmpeg_sob_demanda resolves, the
// same leading arguments (the camera read over RTSP interleaved in TCP, its first video stream copied
// without re-encoding), the kind's own arguments, the standard streams, a child that dies with the
// program. And the supervisor of the two recording kinds, which starts ffmpeg again after it ends,
// waiting longer after each short run.
//
// The RTSP address carries the camera's password: nothing here logs it or puts it in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cftv/processos_das_cameras.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace zeva::cftv {

// Where the ffmpeg executable is, asked at every start (caminho_do_ffmpeg); none when there is none.
using FonteDoFfmpeg = std::function<std::optional<std::filesystem::path>()>;

inline constexpr std::string_view kGravadorNaoPreparado = "gravador_nao_preparado";

// The launch of ffmpeg without its arguments, or "gravador_nao_preparado" when there is no executable.
Result<platform::Command> ffmpeg_do_gravador(const FonteDoFfmpeg& ffmpeg);

// "-hide_banner -loglevel error -rtsp_transport tcp -i {url} -map 0:v:0 -c copy", then the kind's own.
std::vector<std::string> argumentos_de_camera(std::string_view url_rtsp, std::span<const std::string> do_tipo);

// Starts a camera child: the launch, the arguments, standard input and error on the null device,
// standard output on the null device or a pipe, and the working folder when one is given.
// "gravador_nao_preparado" without ffmpeg, "ffmpeg não iniciou: {}" with the system's text when it
// cannot start.
Result<platform::Child> iniciar_ffmpeg_de_camera(const FonteDoFfmpeg& ffmpeg, std::string_view url_rtsp,
                                                 std::span<const std::string> do_tipo,
                                                 platform::Stdio saida = platform::Stdio::Null,
                                                 std::optional<std::filesystem::path> pasta_de_trabalho = std::nullopt);

// The pause before a restart, after `falhas` short runs in a row: 2, 4, 8, 16, 32, then 60 s.
std::chrono::seconds espera_antes_de_reiniciar(uint32_t falhas);
// A run longer than this (exactly this counts as short) starts the pauses from 2 s again.
inline constexpr std::chrono::seconds kExecucaoLonga{300};
// How often a supervisor looks whether its child has ended.
inline constexpr std::chrono::milliseconds kOlharOFilho{500};

struct VigiaDeGravacao {
  std::string nome;  // of its thread
  std::string url_rtsp;
  // The kind's own arguments, built again for every restart (a cloud recording names its files from
  // the time it starts).
  std::function<std::vector<std::string>()> argumentos_do_tipo;
  FonteDoFfmpeg ffmpeg;
  std::shared_ptr<ProcessoDaCamera> processo;
  std::shared_ptr<Clock> relogio;
  // Runs after a restart's child was spawned and before it is stored (tests place a stop there).
  std::function<void()> antes_de_guardar;
};

// Starts the supervisor on its own thread, right after the entry's first child was spawned. It ends
// when the entry is stopped: within one look while its child runs, at once while it waits to restart.
// A child it spawned after the stop is killed, never stored; it never ends a stored child itself.
void iniciar_vigia_de_gravacao(VigiaDeGravacao vigia);

}  // namespace zeva::cftv
