// The two update tasks: the silent check at start-up and the check the tray asks for. Both run on the
// async runtime, show no progress and report errors to the log only.
#pragma once

#include <string_view>

#include "shell/app.hpp"

namespace zeva::app {

// Asks the page's dialog module, when the page has the program's bridge, for the "up to date" box.
inline constexpr std::string_view kScriptJaAtualizado =
    "(function(){var z=window.__ZEVA__;if(!z||typeof z.invoke!=='function')return;"
    "z.invoke('plugin:dialog|message',{message:'Você já está na versão mais recente!',title:'ZEVA CRM',kind:'info'})"
    ".catch(function(){});})();";

// Checks at once and installs a newer version without asking, then restarts into it. When this start
// was hidden, the next one is marked hidden before anything is downloaded.
void auto_update_na_partida(const shell::AppHandle& app, bool iniciar_oculto);
// Checks; installs a newer version and restarts into it, or tells the page that it is up to date.
void tray_verificar_atualizacao(const shell::AppHandle& app);

}  // namespace zeva::app
