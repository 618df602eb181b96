/*
 * Connects the page's camera command names to the functions that do the work. Each handler reads
 * its arguments first, so a malformed call fails before any process or state is touched. The
 * handlers that need ffmpeg get it through ffmpeg_do_app, and waiting for a download is left to
 * the runtime's blocking pool.
 */
#include "cftv/cftv_commands.hpp"

#include "cftv/alvo_camera.hpp"
#include "cftv/ao_vivo.hpp"
#include "cftv/gravacao_commands.hpp"
#include "cftv/processos_das_cameras.hpp"
#include "cftv/video_pesado_commands.hpp"
#include "shell/states.hpp"

namespace zeva::cftv {

// The folder is recorded before the program's shared instance is handed out. A managed
// AmbienteDoCftv without ffmpeg also falls through to that instance.
FfmpegSobDemanda& ffmpeg_do_app(const shell::AppHandle& app) {
  if (auto ambiente = app.try_state<AmbienteDoCftv>(); ambiente && ambiente->ffmpeg) return *ambiente->ffmpeg;
  configurar_pasta_do_ffmpeg(app);
  return FfmpegSobDemanda::do_programa();
}

void register_cameras_commands(shell::CommandRegistry& reg) {
  reg.add("cftv_pc_preparar_gravador", [](shell::CommandCall& c) -> shell::CommandResult {
    auto& ffmpeg = ffmpeg_do_app(c.app());
    // A download waits on the network: the blocking pool.
    auto pronto = c.app().runtime().run_blocking([&ffmpeg] { return ffmpeg.garantir_ffmpeg(); });
    // Two results are nested: the outer one fails when the pool could not run the task, the inner
    // one carries the outcome of garantir_ffmpeg.
    if (!pronto) return fail(std::move(pronto).error());
    TRY_VOID(std::move(pronto).value());
    return nullptr;
  });

  reg.add("video_copia_leve_preparar", [](shell::CommandCall& c) -> shell::CommandResult {
    auto& ffmpeg = ffmpeg_do_app(c.app());
    if (ffmpeg.caminho_do_ffmpeg()) return "pronto";
    // Answered now; the outcome of the download comes later as one event per call.
    (void)c.app().runtime().spawn_blocking([app = c.app(), &ffmpeg] {
      // This runs after the command has answered, so the task holds its own copy of the
      // application handle and not the call `c`.
      auto r = ffmpeg.garantir_ffmpeg();
      EstadoDoFfmpeg estado{r.has_value(), r ? std::nullopt : std::optional<std::string>(r.error())};
      app.emit(kEventoFfmpeg, to_json(estado));
    });
    return "baixando";
  });

  reg.add("cftv_pc_ao_vivo", [](shell::CommandCall& c) -> shell::CommandResult {
    auto alvo = TRY(ler_alvo_camera(c.args()));
    auto canal = TRY(c.channel("canal"));
    auto& ffmpeg = ffmpeg_do_app(c.app());
    // The stream gets only the lookup of the ffmpeg path, not garantir_ffmpeg, so starting it does
    // not itself ask for a download.
    TRY_VOID(cftv_iniciar_ao_vivo(*c.state<shell::EstadoCftv>(), [&ffmpeg] { return ffmpeg.caminho_do_ffmpeg(); },
                                  alvo, std::move(canal)));
    return nullptr;
  });

  reg.add("cftv_pc_parar", [](shell::CommandCall& c) -> shell::CommandResult {
    auto camera_id = TRY(c.args().i64("cameraId"));
    auto tipo = TRY(c.args().text("tipo"));
    TRY_VOID(cftv_parar(*c.state<shell::EstadoCftv>(), camera_id, tipo));
    return nullptr;
  });

  register_gravacao_commands(reg);
  register_video_pesado_commands(reg);
}

}  // namespace zeva::cftv
