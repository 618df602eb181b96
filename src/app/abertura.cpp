#include "app/abertura.hpp"

#include <thread>

#include "core/log.hpp"
#include "shell/app_core.hpp"
#include "shell/modules/deep_link.hpp"

namespace zeva::app {
namespace {

constexpr std::string_view kAberturaTarget = "zeva_crm_lib::abertura";

}  // namespace

void trazer_main_para_frente(const shell::AppHandle& app) {
  auto w = app.window("main");
  if (!w) return;
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
}

void mostrar_janela_principal(const shell::AppHandle& app, std::string_view motivo) {
  auto st = app.try_state<EstadoDaAbertura>();
  if (!st || !st->pendente.load()) return;
  // Page load and deadline may both get here: exactly one goes past this swap.
  if (st->mostrada.exchange(true)) return;
  auto w = app.window("main");
  if (!w) return;  // the reveal is spent all the same
  (void)w->show();
  (void)w->set_focus();
  logf(Level::Info, kAberturaTarget, "[ZEVA Desktop] Janela mostrada ({})", motivo);
}

void abertura_iniciar(const shell::AppHandle& app, bool iniciar_oculto) {
  auto st = app.try_state<EstadoDaAbertura>();
  if (!st) return;
  st->pendente.exchange(!iniciar_oculto);
  if (iniciar_oculto) return;
  // The thread holds the application weakly: it must not keep it alive past the end of the program.
  std::weak_ptr<shell::AppCore> weak = app.core();
  auto clock = app.runtime().clock_ptr();
  // Detached: the state's destructor stops it, and it never owns the application, so it can never be
  // the thread that destroys the state it waits on.
  std::thread([weak, clock, stop = st->parar.get_token()] {
    set_current_thread_name("zeva-abertura");
    if (!clock->sleep_for(kPrazoDaAbertura, stop)) return;
    auto core = weak.lock();
    if (!core) return;
    shell::AppHandle app(core);
    app.run_on_ui([app] { mostrar_janela_principal(app, "prazo"); });
  }).detach();
}

void abertura_pagina_carregada(const shell::AppHandle& app, const std::string& label, const std::string& url) {
  if (label != "main" || url == "about:blank") return;
  mostrar_janela_principal(app, "pagina");
}

void abertura_page_load_hook(const shell::AppHandle& app, const shell::PageLoadEvent& ev) {
  if (ev.phase != shell::LoadPhase::Finished) return;
  abertura_pagina_carregada(app, ev.webview, ev.url);
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
  if (auto* m = dynamic_cast<shell::DeepLinkModule*>(app.core()->module("deep-link"))) m->take_args(app, args);
  auto w = app.window("main");
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
  (void)w->unminimize();
}

}  // namespace zeva::app
