// How every camera child starts, whatever its kind: the ffmpeg that ffmpeg_sob_demanda resolves, the
// same leading arguments (the camera read over RTSP interleaved in TCP, its first video stream copied
// without re-encoding), the kind's own arguments, the standard streams, a child that dies with the
// program. And the supervisor of the two recording kinds, which starts ffmpeg again after it ends,
// waiting longer after each short run, and ends it first when its recording stops growing.
//
// The RTSP address carries the camera's password: nothing here logs it or puts it in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
// standard output on the null device or a pipe, and the working folder when one is given; the child
// leads a process group of its own, out of reach of the terminal's signals.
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

// A recording whose folder has not grown for its segment length plus this margin is taken for a
// camera that stopped sending without closing its connection, which ffmpeg would wait for forever: its
// ffmpeg is asked to end with SIGTERM and killed when it has not ended after the kind's grace, so that
// the supervisor starts it again after its pause. (ffmpeg acts on SIGTERM at the camera's next packet;
// only a second signal would break off its wait, and that signal also stops it from writing the end
// of its file, so none is sent.) A working recording cannot stand still that long: ffmpeg writes a
// segment in blocks of up to 256 KiB, which a quiet low-rate camera may take minutes to fill, but it
// starts a new file after every segment length (at the next key frame); and a new ffmpeg writes its
// first file within seconds.
inline constexpr std::chrono::seconds kFolgaSemCrescer{60};
inline constexpr std::chrono::seconds limite_sem_crescer(std::chrono::seconds segmento) {
  return segmento + kFolgaSemCrescer;
}
// How often a supervisor measures its recording's folder.
inline constexpr std::chrono::seconds kMedirAGravacao{5};

// What a recording's folder shows of its progress between two looks.
class CrescimentoDaPasta {
 public:
  explicit CrescimentoDaPasta(std::filesystem::path pasta) : pasta_(std::move(pasta)) {}
  // Lists the folder: true when a regular file appeared or changed its size since the last look. Files
  // that went (the housekeeping, the page's discards) are no growth, and neither is a folder that
  // cannot be listed. The first look only learns what is there.
  bool cresceu();

 private:
  std::filesystem::path pasta_;
  std::optional<std::map<std::string, uintmax_t>> tamanhos_;
};

// A supervisor's watch of its recording's folder, on the supervisor's clock: what to do with the
// running child at each look.
class GuardaDaGravacao {
 public:
  enum class Passo { Nada, Terminar, Matar };

  // An empty folder: nothing is watched.
  GuardaDaGravacao(const std::filesystem::path& pasta, std::chrono::seconds limite);
  // A new child runs from `inicio`: it has the limit from then to write something.
  void novo_filho(SteadyTime inicio);
  // The folder is measured every kMedirAGravacao: Terminar once it has not grown for the limit, Matar
  // when the child still runs `graca` after that, then nothing more for this child.
  Passo olhar(SteadyTime agora, std::chrono::milliseconds graca);
  // Since when the folder stands still, in whole seconds.
  std::chrono::seconds parada_ha(SteadyTime agora) const;

 private:
  std::optional<CrescimentoDaPasta> pasta_;
  std::chrono::seconds limite_;
  SteadyTime cresceu_em_{};
  SteadyTime proxima_medida_{};
  std::optional<SteadyTime> terminado_em_;
  bool morto_ = false;
};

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
  // The folder the recording writes, watched for growth (empty: not watched), how long it may stand
  // still (limite_sem_crescer of its segment length), and the entry's key for the log.
  std::filesystem::path pasta;
  std::chrono::seconds sem_crescer{0};
  std::string chave;
};

// Starts the supervisor on its own thread, right after the entry's first child was spawned. It ends
// when the entry is stopped: within one look while its child runs, at once while it waits to restart.
// A child it spawned after the stop is killed, never stored. It ends a stored child only when the
// recording's folder stopped growing (`sem_crescer`), with a warning line.
void iniciar_vigia_de_gravacao(VigiaDeGravacao vigia);

}  // namespace zeva::cftv
