// The setup step: runs once on the UI thread when the event loop starts and "main" exists.
#pragma once

#include <string>
#include <vector>

#include "shell/app.hpp"

namespace zeva::app {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kReabrirNaBandeja = "reabrir_na_bandeja";

// `ends_after_setup`: this start ends as soon as setup is done (ZEVA_EXIT_AFTER_SETUP), so the silent
// update check is not started: nothing would wait for its answer, and the end would wait for its look-up.
Result<void> app_setup(const shell::AppHandle& app, bool ends_after_setup = false);

// True when some argument (the program's own path included) is exactly "--minimized".
bool tem_argumento_minimized(const std::vector<std::string>& args);
// True only when "settings.json" opened and held reabrir_na_bandeja = true; the key is then removed
// and the file saved (a failure to save is ignored). Anything else leaves the file as it is.
bool consumir_reabrir_na_bandeja(const shell::AppHandle& app);
// Sets reabrir_na_bandeja = true and saves; failures are dropped.
void marcar_reabrir_na_bandeja(const shell::AppHandle& app);

// Where setup points "main" at the frontend: the offline-page watch attaches to the window and makes
// the first navigation.
Result<void> abrir_frontend(const shell::AppHandle& app, const shell::Window& main, const std::string& url);

}  // namespace zeva::app
