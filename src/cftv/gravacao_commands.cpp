/*
 * Connects the page's recording, viewing and upload commands to the functions that do the work.
 * Each handler reads its arguments first, so a bad one ends the command before a process starts or
 * a file is touched. The collaborators come from the AmbienteDoCftv registered in the app when it
 * supplies them, and otherwise from the program's own instances. Camera starts receive them
 * bundled in the ContextoDeCamera that contexto_do_app builds.
 */
#include "cftv/gravacao_commands.hpp"

#include "cftv/alvo_camera.hpp"
#include "cftv/cftv_commands.hpp"
#include "cftv/governador.hpp"
#include "cftv/gravacao_local.hpp"
#include "cftv/gravacao_nuvem.hpp"
#include "cftv/identidade.hpp"
#include "cftv/subir_gravacao.hpp"
#include "cftv/visao_hls.hpp"
#include "shell/states.hpp"

namespace zeva::cftv {
namespace {

std::shared_ptr<AmbienteDoCftv> ambiente_do_cftv(const shell::AppHandle& app) { return app.try_state<AmbienteDoCftv>(); }

// Returns a reference that outlives the local `a`, so the registered environment has to keep its
// object alive for as long as the caller uses it.
LimpezaLocal& limpeza_do_app(const shell::AppHandle& app) {
  auto a = ambiente_do_cftv(app);
  return a && a->limpeza ? *a->limpeza : LimpezaLocal::do_programa();
}

IdentidadeDaInstalacao& identidade_do_app(const shell::AppHandle& app) {
  auto a = ambiente_do_cftv(app);
  return a && a->identidade ? *a->identidade : IdentidadeDaInstalacao::do_programa();
}

std::shared_ptr<RedeDeSubida> subida_do_app(const shell::AppHandle& app) {
  auto a = ambiente_do_cftv(app);
  return a && a->subida ? a->subida : RedeDeSubida::do_programa();
}

Result<PedidoDeSubida> ler_pedido_de_subida(shell::CommandCall& c) {
  PedidoDeSubida p;
  p.url = TRY(c.args().text("url"));
  p.camera_id = TRY(c.args().i64("cameraId"));
  p.arquivo = TRY(c.args().text("arquivo"));
  return p;
}

// Shared body of both upload commands, which differ only in `tipo`. `rede` is held here as a
// shared pointer, so the network object lasts through the whole upload.
shell::CommandResult subir(shell::CommandCall& c, TipoDeSubida tipo) {
  auto pedido = TRY(ler_pedido_de_subida(c));
  const shell::AppHandle app = c.app();
  auto rede = subida_do_app(app);
  return TRY(subir_arquivo_da_camera(tipo, app.runtime(), *rede, app.paths().roaming, pedido));
}

}  // namespace

ContextoDeCamera contexto_do_app(const shell::AppHandle& app) {
  ContextoDeCamera ctx;
  // A bare pointer: the context does not keep EstadoCftv alive, so whoever stores a context
  // depends on the app's state outliving it.
  ctx.estado = app.state<shell::EstadoCftv>().get();
  // The test's ffmpeg is held by the watchers and supervisors that ask for it; the program's lives as
  // long as the process.
  if (auto a = ambiente_do_cftv(app); a && a->ffmpeg) ctx.ffmpeg = [f = a->ffmpeg] { return f->caminho_do_ffmpeg(); };
  else ctx.ffmpeg = [&f = ffmpeg_do_app(app)] { return f.caminho_do_ffmpeg(); };
  ctx.dados = app.paths().roaming;
  ctx.relogio = app.runtime().clock_ptr();
  // This callback and the next capture the app handle by value because they are copied into
  // supervisor and watcher threads that go on after the command has returned.
  ctx.emitir = [app](std::string_view evento, const Json& payload) { app.emit(evento, payload); };
  ctx.garantir_governador = [app] { monitor_garantir_governador(app); };
  return ctx;
}

void register_gravacao_commands(shell::CommandRegistry& reg) {
  // The explicit return type lets `return nullptr`, which answers null, and the errors returned by
  // TRY convert to the same CommandResult.
  reg.add("cftv_pc_hls", [](shell::CommandCall& c) -> shell::CommandResult {
    auto alvo = TRY(ler_alvo_camera(c.args()));
    TRY_VOID(cftv_iniciar_hls(contexto_do_app(c.app()), alvo));
    return nullptr;
  });

  reg.add("cftv_pc_gravar", [](shell::CommandCall& c) -> shell::CommandResult {
    auto alvo = TRY(ler_alvo_camera(c.args()));
    auto limite_gb = TRY(c.args().u32("limiteGb"));
    // The limit is not per camera: it goes to the one LimpezaLocal, so the latest start decides it
    // for every camera's files.
    return TRY(cftv_iniciar_gravacao(contexto_do_app(c.app()), limpeza_do_app(c.app()), alvo, limite_gb));
  });

  reg.add("cftv_pc_gravar_nuvem", [](shell::CommandCall& c) -> shell::CommandResult {
    auto alvo = TRY(ler_alvo_camera(c.args()));
    // Optional: an absent value reaches duracao_do_segmento as empty and gives 300 s segments.
    auto segundos = TRY(c.args().opt_u32("segundos"));
    TRY_VOID(cftv_iniciar_gravacao_nuvem(contexto_do_app(c.app()), alvo, segundos));
    return nullptr;
  });

  reg.add("cftv_pc_descartar_gravacao", [](shell::CommandCall& c) -> shell::CommandResult {
    auto camera_id = TRY(c.args().i64("cameraId"));
    auto arquivo = TRY(c.args().text("arquivo"));
    TRY_VOID(cftv_descartar_gravacao(c.app().paths().roaming, camera_id, arquivo));
    return nullptr;
  });

  reg.add("cftv_pc_identidade", [](shell::CommandCall& c) -> shell::CommandResult {
    return TRY(identidade_do_app(c.app()).obter(c.app().paths().roaming));
  });

  reg.add("cftv_pc_subir", [](shell::CommandCall& c) { return subir(c, TipoDeSubida::Hls); });
  reg.add("cftv_pc_subir_gravacao", [](shell::CommandCall& c) { return subir(c, TipoDeSubida::Gravacao); });
}

}  // namespace zeva::cftv
