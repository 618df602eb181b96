/*
 * Turns the page's heavy-video calls into calls of the functions that do the work: a handler reads
 * its arguments, fetches the shared state and answers with the result or the first error. The
 * helpers at the top take the dialog, encoder choice, part network and clock from a managed
 * `AmbienteDoVideoPesado` when it has them, and otherwise fall back to a default. Picking and
 * measuring are put on the blocking pool here, while the copy and the upload are handed the
 * runtime.
 */
#include "cftv/video_pesado_commands.hpp"

#include "cftv/cftv_commands.hpp"
#include "cftv/copia_leve.hpp"
#include "cftv/medir_video.hpp"
#include "cftv/video_pesado.hpp"
#include "shell/states.hpp"

namespace zeva::cftv {
namespace {

std::shared_ptr<AmbienteDoVideoPesado> ambiente_do_video_pesado(const shell::AppHandle& app) {
  return app.try_state<AmbienteDoVideoPesado>();
}

// The dialog the program has: the shell's open-file dialog is not wired in yet, so the default
// answers that the dialog is not available.
std::shared_ptr<EscolhaDeArquivos> escolha_do_app(const shell::AppHandle& app) {
  auto a = ambiente_do_video_pesado(app);
  if (a && a->escolha) return a->escolha;
  static const auto padrao = escolha_indisponivel();
  return padrao;
}

// The caller gets a reference, not shared ownership, so a managed environment must outlive the
// command that uses it. `relogio_do_app` has the same need.
CodificadorEscolhido& codificador_do_app(const shell::AppHandle& app) {
  auto a = ambiente_do_video_pesado(app);
  return a && a->codificador ? *a->codificador : CODIFICADOR_ESCOLHIDO();
}

std::shared_ptr<RedeDasPartes> rede_do_app(const shell::AppHandle& app) {
  auto a = ambiente_do_video_pesado(app);
  return a && a->rede ? a->rede : RedeDasPartes::do_programa();
}

Clock& relogio_do_app(const shell::AppHandle& app) {
  auto a = ambiente_do_video_pesado(app);
  return a && a->relogio ? *a->relogio : app.clock();
}

}  // namespace

void register_video_pesado_commands(shell::CommandRegistry& reg) {
  reg.add("video_escolher_arquivo", [](shell::CommandCall& c) -> shell::CommandResult {
    auto estado = c.state<shell::EstadoDoVideoPesado>();
    auto escolha = escolha_do_app(c.app());
    // The dialog waits for the user: the blocking pool, not an async thread.
    auto r = c.app().runtime().run_blocking([&] { return escolher_arquivo_do_video(*estado, *escolha, c.window()); });
    // Two results are nested: the outer one is the pool's, the inner one the dialog function's
    // own. Either error ends the command.
    if (!r) return fail(std::move(r).error());
    auto escolhido = TRY(std::move(r).value());
    // An empty choice is a success and answers null.
    return escolhido ? to_json(*escolhido) : Json(nullptr);
  });

  reg.add("video_medir", [](shell::CommandCall& c) -> shell::CommandResult {
    auto caminho = TRY(c.args().text("caminho"));
    auto estado = c.state<shell::EstadoDoVideoPesado>();
    // The check comes before ffmpeg is looked for, so an unauthorised path is refused even when
    // there is no ffmpeg.
    caminho = TRY(arquivo_autorizado(*estado, caminho));
    const auto ffmpeg = ffmpeg_do_app(c.app()).caminho_do_ffmpeg();
    // A missing ffmpeg is no error here: the page gets a default-constructed measure.
    if (!ffmpeg) return to_json(MedidaDoVideo{});
    auto medida = c.app().runtime().run_blocking([&] { return medir_video(*ffmpeg, caminho); });
    if (!medida) return fail(std::move(medida).error());
    return to_json(classificar_medida(std::move(medida).value()));
  });

  reg.add("video_copia_leve_gerar", [](shell::CommandCall& c) -> shell::CommandResult {
    auto id = TRY(c.args().text("id"));
    auto caminho = TRY(c.args().text("caminho"));
    auto estado = c.state<shell::EstadoDoVideoPesado>();
    const shell::AppHandle app = c.app();
    // Filled by position, so the order must follow the fields of `ContextoDaCopia`. The progress
    // callback holds its own copy of the app handle.
    ContextoDaCopia ctx{*estado,
                        app.runtime(),
                        app.paths().local,
                        ffmpeg_do_app(app).caminho_do_ffmpeg(),
                        codificador_do_app(app),
                        relogio_do_app(app),
                        [app](const ProgressoDaCopiaLeve& p) { app.emit(kEventoProgresso, to_json(p)); }};
    return to_json(TRY(copia_leve_gerar(ctx, id, caminho)));
  });

  reg.add("video_pesado_encerrar", [](shell::CommandCall& c) -> shell::CommandResult {
    auto id = TRY(c.args().text("id"));
    TRY_VOID(encerrar_copia_leve(*c.state<shell::EstadoDoVideoPesado>(), c.app().paths().local, id));
    return nullptr;
  });

  reg.add("arquivo_enviar_partes", [](shell::CommandCall& c) -> shell::CommandResult {
    PedidoDeEnvio pedido;
    // The first argument that cannot be read ends the command before `enviar_partes` is called.
    pedido.envio = TRY(c.args().text("envio"));
    pedido.caminho = TRY(c.args().text("caminho"));
    pedido.parte_bytes = TRY(c.args().u64("parteBytes"));
    pedido.urls = TRY(c.args().with<std::vector<UrlDaParte>>(
        "urls", [](const Json& v) { return jsonread::list<UrlDaParte>(v, ler_url_da_parte); }));
    auto estado = c.state<shell::EstadoDoVideoPesado>();
    return json_value(TRY(enviar_partes(*estado, c.app().runtime(), rede_do_app(c.app()), std::move(pedido))));
  });
}

}  // namespace zeva::cftv
