// The tray icon "zeva-tray" with its menu. Built as the first step of setup; a failure stops start-up.
#pragma once

#include "shell/app.hpp"

namespace zeva::app {

inline constexpr std::string_view kTrayId = "zeva-tray";
inline constexpr std::string_view kSettingsRouteScript =
    "history.pushState(null, '', '/settings/desktop'); window.dispatchEvent(new PopStateEvent('popstate'));";

// The first menu item where the tray reports no double click (see TraySpec::double_click_item).
inline constexpr std::string_view kItemDoDuploClique = "Mostrar/ocultar ZEVA CRM";

// The nine menu entries; `autostart_on` picks the text of the start-at-login item.
std::vector<shell::TrayMenuItem> tray_menu_items(bool autostart_on);
Result<void> criar_tray(const shell::AppHandle& app);
void tray_menu_handler(const shell::AppHandle& app, const std::string& item);
void tray_icon_handler(const shell::AppHandle& app, const shell::TrayEvent& ev);
// Builds the menu again (the start-at-login item's text from the current state) and sets it on the
// tray; without that tray it does nothing and succeeds.
Result<void> reconstruir_menu_tray(const shell::AppHandle& app);
// The about box: the product's name and version.
shell::MessageDialog caixa_sobre(const shell::AppHandle& app);

}  // namespace zeva::app
