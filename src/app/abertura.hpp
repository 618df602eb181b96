// First reveal of "main": shown and focused once, on its first finished page load whose address is not
// "about:blank", once the offline page has loaded in it (sem_conexao.hpp: it counts as the first page
// shown), or when the deadline after setup passes, whichever comes first; never by itself when the
// start is hidden. Also the second start: its command line goes to the deep-link module, and
// "main" comes forward.
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string_view>

#include "shell/app.hpp"

namespace zeva::app {

inline constexpr std::chrono::seconds kPrazoDaAbertura{18};

struct EstadoDaAbertura {
  std::atomic<bool> pendente{true};   // the automatic first reveal is still awaited
  std::atomic<bool> mostrada{false};  // the one reveal went past its test (never cleared)
  std::stop_source parar;             // stops the deadline thread
  ~EstadoDaAbertura() { parar.request_stop(); }
};

// Shows, unminimizes and focuses "main"; failures are dropped (the tray's "open").
void trazer_main_para_frente(const shell::AppHandle& app);

// Sets the pending flag to !iniciar_oculto and, for a visible start, starts the deadline thread.
// Needs the managed EstadoDaAbertura; without it nothing happens.
void abertura_iniciar(const shell::AppHandle& app, bool iniciar_oculto);
// The page-load hook's part: a finished load of `label` at `url`.
void abertura_pagina_carregada(const shell::AppHandle& app, const std::string& label, const std::string& url);
void abertura_page_load_hook(const shell::AppHandle& app, const shell::PageLoadEvent& ev);
// The reveal, with its reason ("pagina", "sem_conexao" or "prazo") for the log line.
void mostrar_janela_principal(const shell::AppHandle& app, std::string_view motivo);

// A second start of the program, in the running one: the argument list (program path first) goes to
// the deep-link module, then "main" is shown, focused and unminimized. The reveal's flags are untouched.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace zeva::app
