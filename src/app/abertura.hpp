// First reveal of "main": shown and focused once, on its first finished page load whose address is not
// "about:blank", or when the deadline after setup passes, whichever comes first; never by itself when
// the start is hidden.
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>

#include "shell/app.hpp"

namespace zeva::app {

inline constexpr std::chrono::seconds kPrazoDaAbertura{18};

struct EstadoDaAbertura {
  std::atomic<bool> armada{false};     // set by abertura_iniciar when the start is visible
  std::atomic<bool> revelada{false};   // the one reveal happened
  std::stop_source parar;              // stops the deadline thread
  ~EstadoDaAbertura() { parar.request_stop(); }
};

// Shows, unminimizes and focuses "main"; failures are dropped. Shared by the reveal, the tray and a
// second start.
void trazer_main_para_frente(const shell::AppHandle& app);

// Arms the reveal (needs the managed EstadoDaAbertura; without it nothing happens).
void abertura_iniciar(const shell::AppHandle& app, bool iniciar_oculto);
// The page-load hook's part: a finished load of `label` at `url`.
void abertura_pagina_carregada(const shell::AppHandle& app, const std::string& label, const std::string& url);
void abertura_page_load_hook(const shell::AppHandle& app, const shell::PageLoadEvent& ev);

}  // namespace zeva::app
