/*
 * Creates the tray icon with its menu and carries out what the user picks there. criar_tray
 * registers one event handler, which sends menu choices to tray_menu_handler and other events to
 * tray_icon_handler. The menu is never edited in place: its text is built from the start-at-login
 * state, so a change of that state goes through reconstruir_menu_tray, which replaces the whole
 * menu. The item ids in tray_menu_items are the strings that tray_menu_handler compares, so the
 * two must change together.
 */
#include "app/tray.hpp"

#include "app/abertura.hpp"
#include "app/updater_tasks.hpp"
#include "core/log.hpp"
#include "shell/modules/autostart.hpp"
#include "shell/modules/dialog.hpp"

namespace zeva::app {
namespace {

// The tray image: the window icon scaled down to 32 x 32 (nearest pixel).
config::Icon tray_icon(const config::Icon& big) {
  config::Icon small;
  small.width = small.height = 32;
  small.rgba.assign(32 * 32 * 4, 0);
  // An empty icon, or one with fewer bytes than its size calls for, gives a fully transparent
  // image instead of a read past the buffer. The product is computed in size_t so that large
  // dimensions do not wrap at 32 bits.
  if (big.width == 0 || big.height == 0 || big.rgba.size() < size_t(big.width) * big.height * 4) return small;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      // With a width of 64, x = 5 reads column 10 and x = 31 reads column 62; the result stays
      // below the width because x stays below 32. A width of 16 reads each column twice.
      size_t sx = size_t(x) * big.width / 32, sy = size_t(y) * big.height / 32;
      for (int c = 0; c < 4; ++c) small.rgba[(size_t(y) * 32 + x) * 4 + c] = big.rgba[(sy * big.width + sx) * 4 + c];
    }
  return small;
}


constexpr std::string_view kTrayTarget = "zeva_crm_lib::tray";

// The start-at-login state; unreadable (or no module) reads as off.
bool autostart_ligado(const shell::AppHandle& app) {
  auto m = app.try_state<shell::AutostartModule>();
  if (!m) return false;
  auto on = m->is_enabled();
  return on && *on;
}

}  // namespace

std::vector<shell::TrayMenuItem> tray_menu_items(bool autostart_on) {
  using Item = shell::TrayMenuItem;
  return {
      Item{"open", "Abrir ZEVA CRM"},
      Item{"", "", true, true},
      Item{"check-update", "Verificar Atualizações"},
      Item{"autostart", autostart_on ? "✓ Iniciar com Windows" : "  Iniciar com Windows"},
      Item{"config", "Configurações"},
      Item{"desempenho", "Desempenho do computador"},
      Item{"about", "Sobre"},
      Item{"", "", true, true},
      Item{"quit", "Sair"},
  };
}

Result<void> criar_tray(const shell::AppHandle& app) {
  shell::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.icon = tray_icon(app.context().default_icon);
  spec.tooltip = "ZEVA CRM";
  spec.menu = tray_menu_items(autostart_ligado(app));
  // The indicator area of Linux desktops reports no double click: the menu's first item does its work.
  spec.double_click_item = std::string(kItemDoDuploClique);
  // The application keeps the handler: it holds the application weakly.
  std::weak_ptr<shell::AppCore> weak = app.core();
  return app.tray_create(spec, [weak](const shell::TrayEvent& ev) {
    // The handle is made anew for each event; one that arrives after the application is gone is
    // dropped.
    auto core = weak.lock();
    if (!core) return;
    shell::AppHandle app(core);
    if (ev.kind == shell::TrayEventKind::MenuItem) {
      tray_menu_handler(app, ev.item);
    } else {
      tray_icon_handler(app, ev);
    }
  });
}

void tray_menu_handler(const shell::AppHandle& app, const std::string& item) {
  if (item == "open") {
    trazer_main_para_frente(app);
  } else if (item == "config" || item == "desempenho") {
    // Both items open the same settings page. The window is brought forward first, then the script
    // changes the route inside the loaded page without reloading it.
    trazer_main_para_frente(app);
    if (auto w = app.window("main")) (void)w->eval(std::string(kSettingsRouteScript));
  } else if (item == "check-update") {
    // The check waits on the network, so it runs as a task and the menu handler returns at once.
    // The handle is captured by value and stays valid for as long as the task runs.
    app.runtime().spawn([app] { tray_verificar_atualizacao(app); });
  } else if (item == "autostart") {
    auto m = app.try_state<shell::AutostartModule>();
    // The state is read from the module at each click rather than taken from the menu's text. The
    // rebuild below reads it again, so the tick shows what the module reports, even if the switch
    // did not take effect.
    if (autostart_ligado(app)) {
      if (m) (void)m->disable();
      log(Level::Info, kTrayTarget, "[ZEVA Tray] Autostart disabled");
    } else {
      if (m) (void)m->enable();
      log(Level::Info, kTrayTarget, "[ZEVA Tray] Autostart enabled");
    }
    (void)reconstruir_menu_tray(app);
  } else if (item == "about") {
    (void)shell::show_message(app, caixa_sobre(app));
  } else if (item == "quit") {
    app.exit(0);
  }
}

shell::MessageDialog caixa_sobre(const shell::AppHandle& app) {
  shell::MessageDialog d;
  d.parent = "main";
  d.title = "Sobre";
  d.message = app.package().name + " " + app.package().version.to_string();
  d.kind = "info";
  d.buttons = {"OK"};
  return d;
}

Result<void> reconstruir_menu_tray(const shell::AppHandle& app) {
  auto r = app.tray_set_menu(std::string(kTrayId), tray_menu_items(autostart_ligado(app)));
  // No tray of that id: nothing to rebuild.
  if (!r && r.error().find("not found") != std::string::npos) return {};
  // Other errors reach the caller. The missing tray is recognised by the words "not found" in the
  // error text, so this depends on that wording.
  return r;
}

void tray_icon_handler(const shell::AppHandle& app, const shell::TrayEvent& ev) {
  if (ev.kind != shell::TrayEventKind::DoubleClick) return;
  auto w = app.window("main");
  if (!w) return;
  auto visible = w->is_visible();
  // A visibility that cannot be read counts as hidden, so the double click then shows the window
  // rather than doing nothing.
  if (visible && *visible) {
    (void)w->hide();
  } else {
    trazer_main_para_frente(app);
  }
}

}  // namespace zeva::app
