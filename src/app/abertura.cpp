#include "app/abertura.hpp"

#include <thread>

#include "shell/app_core.hpp"

namespace zeva::app {
namespace {

void revelar(const shell::AppHandle& app, EstadoDaAbertura& st) {
  if (!st.armada.load() || st.revelada.exchange(true)) return;
  trazer_main_para_frente(app);
}

}  // namespace

void trazer_main_para_frente(const shell::AppHandle& app) {
  auto w = app.window("main");
  if (!w) return;
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
}

void abertura_iniciar(const shell::AppHandle& app, bool iniciar_oculto) {
  auto st = app.try_state<EstadoDaAbertura>();
  if (!st || iniciar_oculto) return;
  st->armada = true;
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
    auto st = app.try_state<EstadoDaAbertura>();
    if (st) app.run_on_ui([app, st] { revelar(app, *st); });
  }).detach();
}

void abertura_pagina_carregada(const shell::AppHandle& app, const std::string& label, const std::string& url) {
  if (label != "main" || url == "about:blank") return;
  auto st = app.try_state<EstadoDaAbertura>();
  if (st) revelar(app, *st);
}

void abertura_page_load_hook(const shell::AppHandle& app, const shell::PageLoadEvent& ev) {
  if (ev.phase != shell::LoadPhase::Finished) return;
  abertura_pagina_carregada(app, ev.webview, ev.url);
}

}  // namespace zeva::app
