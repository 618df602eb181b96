// How every camera child starts, whatever its kind: the ffmpeg that ffmpeg_sob_demanda resolves, the
// same leading arguments (the camera read over RTSP interleaved in TCP, its first video stream copied
// without re-encoding), the kind's own arguments, the standard streams, a child that dies with the
// program. And the supervisor of the two recording kinds, which starts ffmpeg again after it ends,
// waiting longer after each short run, and ends it first when its recording stops growing.
//
// A recording's ffmpeg is also told how long to wait for its camera (an input read timeout): a camera
// that stops sending without closing its connection then ends the child by itself, with its file
// complete, and the supervisor starts it again. The supervisor's own end of a stalled child is the
// last resort.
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
#include <utility>
#include <vector>

#include "cftv/processos_das_cameras.hpp"
#include "core/clock.hpp"
#include "core/fd.hpp"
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

// How long a recording's ffmpeg waits on its camera's connection for the next bytes. ffmpeg waiting on
// a camera that stopped sending does not act on SIGTERM (a stop then ends in a kill, which costs the
// segment's unfinished fragment); at this limit its read fails instead, and ffmpeg writes the end of
// its file and ends. ffmpeg 5.1 gives up on a camera that went silent after twice this (a second wait
// follows the first), but while it probes a new stream a single wait this long fails the start
// ("dimensions not set"). A camera that sends nothing but its pictures (no RTCP between them) must
// therefore send one within this: 30 s records cameras of one picture every 12 s, and more, with
// room to spare, and ends a silent camera's child after about a minute, well inside the watch's bound
// (limite_sem_crescer).
inline constexpr std::chrono::seconds kPrazoDaCamera{30};

// A recording's arguments: those of argumentos_de_camera with the read timeout of the RTSP input
// ("-timeout", in microseconds) before "-i".
std::vector<std::string> argumentos_de_gravacao(std::string_view url_rtsp, std::span<const std::string> do_tipo,
                                                std::chrono::seconds prazo = kPrazoDaCamera);

// Starts a camera child: the launch, the arguments, standard input and error on the null device,
// standard output on the null device or a pipe, and the working folder when one is given; the child
// leads a process group of its own, out of reach of the terminal's signals.
// "gravador_nao_preparado" without ffmpeg, "ffmpeg não iniciou: {}" with the system's text when it
// cannot start.
Result<platform::Child> iniciar_ffmpeg_de_camera(const FonteDoFfmpeg& ffmpeg, std::string_view url_rtsp,
                                                 std::span<const std::string> do_tipo,
                                                 platform::Stdio saida = platform::Stdio::Null,
                                                 std::optional<std::filesystem::path> pasta_de_trabalho = std::nullopt);
// The same for a recording ("gravar", "nuvem"): argumentos_de_gravacao, every stream on the null
// device.
Result<platform::Child> iniciar_ffmpeg_de_gravacao(const FonteDoFfmpeg& ffmpeg, std::string_view url_rtsp,
                                                   std::span<const std::string> do_tipo,
                                                   std::chrono::seconds prazo = kPrazoDaCamera);

// The pause before a restart, after `falhas` short runs in a row: 2, 4, 8, 16, 32, then 60 s.
std::chrono::seconds espera_antes_de_reiniciar(uint32_t falhas);
// A run longer than this (exactly this counts as short) starts the pauses from 2 s again.
inline constexpr std::chrono::seconds kExecucaoLonga{300};
// How often a supervisor looks whether its child has ended.
inline constexpr std::chrono::milliseconds kOlharOFilho{500};

// A recording whose output has not grown for its segment length plus this margin is taken for an ffmpeg
// that waits on its camera in spite of its read timeout: it is asked to end with SIGTERM and killed when
// it has not ended after the kind's grace, so that the supervisor starts it again after its pause.
// (ffmpeg acts on SIGTERM at the camera's next packet; only a second signal would break off its wait,
// and that signal also stops it from writing the end of its file, so none is sent.) A working
// recording cannot stand still that long: ffmpeg writes a segment's fragment at every key frame, and
// starts a new file after every segment length (at the next key frame); and a new ffmpeg opens its
// first file once its probe of the camera ends.
inline constexpr std::chrono::seconds kFolgaSemCrescer{60};
inline constexpr std::chrono::seconds limite_sem_crescer(std::chrono::seconds segmento) {
  return segmento + kFolgaSemCrescer;
}
// How often a supervisor measures its recording's output.
inline constexpr std::chrono::seconds kMedirAGravacao{5};

// What a recording's ffmpeg shows of its progress between two looks: the files it holds open in the
// recording's folder (the segment it writes), found among its descriptors in /proc and measured
// through them. The folder itself is never listed, so a look costs the same whatever it holds (weeks
// of earlier segments), and files that others write, rename or delete there are not its progress.
class SaidaDoFfmpeg {
 public:
  explicit SaidaDoFfmpeg(const std::filesystem::path& pasta);
  // Follows another child from now on. `pid` must name that child: taken while it has not been waited
  // for. Its /proc folder is opened here and keeps naming that process, never a later one of the same
  // pid.
  void seguir(uint32_t pid);
  // True when the child holds a file that it did not hold at the last look (ffmpeg opens its first file
  // only once its camera's picture arrived, and a new one for every segment), or one whose size
  // changed. The first look at a child only learns what it holds; a child that holds nothing (still
  // waiting for its camera), or whose descriptors cannot be read (it has ended), shows no growth.
  bool cresceu();

 private:
  using Arquivo = std::pair<uint64_t, uint64_t>;  // device and inode
  std::string pasta_;  // absolute, links resolved, as /proc writes the paths of open files
  UniqueFd proc_;
  std::optional<std::map<Arquivo, int64_t>> tamanhos_;
};

// A supervisor's watch of its recording's output, on the supervisor's clock: what to do with the
// running child at each look.
class GuardaDaGravacao {
 public:
  enum class Passo { Nada, Cresceu, Terminar, Matar };

  // An empty folder: nothing is watched.
  GuardaDaGravacao(const std::filesystem::path& pasta, std::chrono::seconds limite);
  // A new child runs from `inicio`: it has the limit from then to write something. `pid` as for
  // SaidaDoFfmpeg::seguir.
  void novo_filho(SteadyTime inicio, uint32_t pid);
  // The output is measured every kMedirAGravacao: Cresceu at a measure that saw it grow, Terminar once
  // it has not grown for the limit, Matar when the child still runs `graca` after that, then nothing
  // more for this child.
  Passo olhar(SteadyTime agora, std::chrono::milliseconds graca);
  // Since when the output stands still, in whole seconds.
  std::chrono::seconds parada_ha(SteadyTime agora) const;
  // Whether an output is watched at all.
  bool vigia() const { return saida_.has_value(); }

 private:
  std::optional<SaidaDoFfmpeg> saida_;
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
  // The folder the recording writes, whose output is watched for growth (empty: not watched), how long
  // it may stand still (limite_sem_crescer of its segment length), and the entry's key for the log.
  std::filesystem::path pasta;
  std::chrono::seconds sem_crescer{0};
  std::string chave;
  // Called, without a lock, when the recording records again after a restart (the governor's
  // subscription may have gone while no camera child ran).
  std::function<void()> de_volta;
  // The read timeout of every child it starts.
  std::chrono::seconds prazo = kPrazoDaCamera;
};

// Starts the supervisor on its own thread, right after the entry's first child was spawned. It ends
// when the entry is stopped: within one look while its child runs, at once while it waits to restart.
// A child it spawned after the stop is killed, never stored. It ends a stored child only when the
// recording's output stopped growing (`sem_crescer`), with a warning line.
//
// From the end of a child (by itself, or asked by the watch) until the output of a later child grows,
// the entry is restarting (`ProcessoDaCamera::reiniciando`): not listed among the running camera
// children. Without a watched folder a new child is taken as recording at once.
void iniciar_vigia_de_gravacao(VigiaDeGravacao vigia);

}  // namespace zeva::cftv
