#include "app/updater_tasks.hpp"

#include <algorithm>

#include "app/app_setup.hpp"
#include "app/linhas_de_partida.hpp"
#include "core/log.hpp"
#include "shell/modules/updater.hpp"

namespace zeva::app {
namespace {

Result<shell::Updater> updater_do_programa(const shell::AppHandle& app) {
  auto modulo = app.try_state<shell::UpdaterModule>();
  if (!modulo) return fail(std::string("the updater module is not registered"));
  return modulo->updater(app);
}

// The network work of the module blocks: it runs on the blocking pool.
template <class F>
auto bloqueante(const shell::AppHandle& app, F&& f) -> std::invoke_result_t<F> {
  auto r = app.runtime().run_blocking(std::forward<F>(f));
  if (!r) return fail(std::move(r).error());
  return std::move(r).value();
}

// Every endpoint of the feed is such an address.
bool todo_o_feed(const shell::Updater& updater, bool (*e_assim)(std::string_view)) {
  const auto& e = updater.endpoints();
  return !e.empty() && std::all_of(e.begin(), e.end(), [e_assim](const std::string& u) { return e_assim(u); });
}

void reiniciar_no_instalado(const shell::AppHandle& app) {
  if (auto modulo = app.try_state<shell::UpdaterModule>()) modulo->restart(app);
}

}  // namespace

void auto_update_na_partida(const shell::AppHandle& app, bool iniciar_oculto) {
  constexpr std::string_view kAlvo = "zeva_crm_lib";
  auto updater = updater_do_programa(app);
  if (!updater) {
    logf(Level::Error, kAlvo, "[ZEVA Desktop] updater não configurado: {}", updater.error());
    return;
  }
  auto update = bloqueante(app, [&] { return updater->check(); });
  if (!update) {
    // The default build's feed cannot exist, and the guard refuses a local one: expected, and said
    // so, rather than a fault. The reserved address's warning is the start's own line.
    if (todo_o_feed(*updater, origem_reservada))
      logf(Level::Info, kAlvo, "[ZEVA Desktop] Auto-update check falhou: {} — expected: {}", update.error(),
           kPorqueOrigemReservada);
    else if (todo_o_feed(*updater, origem_local))
      logf(Level::Warn, kAlvo, "[ZEVA Desktop] Auto-update check falhou: {} — expected: {}", update.error(),
           kPorqueOrigemLocal);
    else
      logf(Level::Error, kAlvo, "[ZEVA Desktop] Auto-update check falhou: {}", update.error());
    return;
  }
  if (!*update) {
    log(Level::Info, kAlvo, "[ZEVA Desktop] Auto-update: já na versão mais recente");
    return;
  }
  logf(Level::Info, kAlvo, "[ZEVA Desktop] Auto-update: {} disponível, instalando…", (*update)->version());
  // Before the download: the instance that the update brings up starts hidden too.
  if (iniciar_oculto) marcar_reabrir_na_bandeja(app);
  auto instalado = bloqueante(app, [&] { return (*update)->download_and_install(); });
  if (!instalado) {
    logf(Level::Error, kAlvo, "[ZEVA Desktop] Auto-update install falhou: {}", instalado.error());
    return;
  }
  log(Level::Info, kAlvo, "[ZEVA Desktop] Auto-update instalado — relançando");
  reiniciar_no_instalado(app);
}

void tray_verificar_atualizacao(const shell::AppHandle& app) {
  constexpr std::string_view kAlvo = "zeva_crm_lib::tray";
  auto updater = updater_do_programa(app);
  if (!updater) {
    // The built-in configuration always has an updater: this ends only this task.
    logf(Level::Error, kAlvo, "updater not configured: {}", updater.error());
    return;
  }
  auto update = bloqueante(app, [&] { return updater->check(); });
  if (!update) {
    logf(Level::Error, kAlvo, "[ZEVA Tray] Update check failed: {}", update.error());
    return;
  }
  if (*update) {
    logf(Level::Info, kAlvo, "[ZEVA Tray] Update available: {}", (*update)->version());
    // A failed install is dropped without a log; a good one restarts into the new version.
    auto instalado = bloqueante(app, [&] { return (*update)->download_and_install(); });
    if (instalado) reiniciar_no_instalado(app);
    return;
  }
  log(Level::Info, kAlvo, "[ZEVA Tray] No updates available");
  if (auto main = app.window("main")) (void)main->eval(std::string(kScriptJaAtualizado));
}

}  // namespace zeva::app
