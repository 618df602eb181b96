// The tray icon of the GTK runtime, through AyatanaAppIndicator.
#include <fmt/format.h>

#include "core/log.hpp"
#include "shell/gtk/gtk_state.hpp"

namespace zeva::shell::gtk {
namespace {

struct MenuItemTag {
  State* st;
  std::string tray, item;
};

void on_menu_item(GtkMenuItem*, gpointer p) {
  auto* tag = static_cast<MenuItemTag*>(p);
  if (tag->st->host) tag->st->host->on_tray(TrayEvent{tag->tray, TrayEventKind::MenuItem, tag->item});
}

// The item that stands for the double click: the indicator protocol reports no clicks on the icon.
void on_double_click_item(GtkMenuItem*, gpointer p) {
  auto* tag = static_cast<MenuItemTag*>(p);
  if (tag->st->host) tag->st->host->on_tray(TrayEvent{tag->tray, TrayEventKind::DoubleClick, ""});
}

// The indicator library puts the application's name in place of an empty title, and the title is
// what the desktop shows as the tooltip: an empty text is given as one space, which shows nothing.
std::string shown_title(const std::string& text) { return text.empty() ? " " : text; }

// The indicator is shown by a StatusNotifier host that it finds through a watcher on the session bus.
// Without one (no session bus, or a desktop without such a tray) no icon appears, and a window started
// hidden stays hidden until the program is started again: the log says so once, a while after the
// first indicator was made, if it has still not reached a watcher by then.
constexpr guint kTrayHostWaitSeconds = 5;

gboolean check_tray_host(gpointer p) {
  auto st = static_cast<std::weak_ptr<State>*>(p)->lock();
  if (!st) return G_SOURCE_REMOVE;
  for (auto& [id, t] : st->trays) {
    gboolean connected = FALSE;
    g_object_get(t.indicator.get(), "connected", &connected, nullptr);
    if (connected) return G_SOURCE_REMOVE;
  }
  if (!st->trays.empty())
    log(Level::Warn, kTarget,
        "no tray host answers on the session bus (StatusNotifier): no tray icon is shown on this desktop; "
        "starting the program again shows its window");
  return G_SOURCE_REMOVE;
}

}  // namespace

// The tray icon image as a PNG file (the indicator takes icons by file name), in a folder of this run
// that the next start removes if this run is killed before it can.
Result<std::string> write_icon(State& st, const std::string& id, const config::Icon& icon) {
  if (!st.tray_folder.owner) {
    auto folder = make_held_temp_folder("zeva-tray-");
    if (!folder) return fail("tray icon folder: " + folder.error());
    st.tray_folder = std::move(*folder);
  }
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t(icon.width) * icon.height * 4)
    return fail("tray icon: malformed image");
  GObj<GdkPixbuf> pb(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                              int(icon.height), int(icon.width * 4), nullptr, nullptr));
  // A fresh file name per image: the indicator caches icons by name.
  std::string path = fmt::format("{}/{}-{}.png", st.tray_folder.dir.string(), id, random_token().substr(0, 8));
  g_autoptr(GError) err = nullptr;
  if (!gdk_pixbuf_save(pb.get(), path.c_str(), "png", &err, nullptr))
    return fail(std::string("tray icon: ") + (err ? err->message : "unknown"));
  return path;
}

GtkWidget* build_menu(State& st, const std::string& tray, const std::vector<TrayMenuItem>& items,
                      const std::string& double_click_item) {
  GtkWidget* menu = gtk_menu_new();
  if (!double_click_item.empty()) {
    GtkWidget* mi = gtk_menu_item_new_with_label(double_click_item.c_str());
    auto* tag = new MenuItemTag{&st, tray, ""};
    g_signal_connect_data(mi, "activate", G_CALLBACK(on_double_click_item), tag,
                          [](gpointer d, GClosure*) { delete static_cast<MenuItemTag*>(d); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  for (const auto& it : items) {
    GtkWidget* mi = nullptr;
    if (it.separator || it.id.empty()) {
      mi = gtk_separator_menu_item_new();
    } else {
      mi = gtk_menu_item_new_with_label(it.text.c_str());
      gtk_widget_set_sensitive(mi, it.enabled);
      auto* tag = new MenuItemTag{&st, tray, it.id};
      g_signal_connect_data(mi, "activate", G_CALLBACK(on_menu_item), tag,
                            [](gpointer d, GClosure*) { delete static_cast<MenuItemTag*>(d); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  return menu;
}

Result<void> GtkRuntime::tray_create(const TraySpec& spec) {
  if (st_->trays.count(spec.id)) return fail(fmt::format("tray `{}` already exists", spec.id));
  std::string icon = TRY(write_icon(*st_, spec.id, spec.icon));
  GObj<AppIndicator> ind(app_indicator_new(spec.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!ind) return fail("tray: the indicator could not be created");
  app_indicator_set_icon_full(ind.get(), icon.c_str(), spec.tooltip.c_str());
  // The indicator has no tooltip; its title is what the desktop shows in its place.
  app_indicator_set_title(ind.get(), shown_title(spec.tooltip).c_str());
  GObj<GtkWidget> menu(build_menu(*st_, spec.id, spec.menu, spec.double_click_item));
  app_indicator_set_menu(ind.get(), GTK_MENU(menu.get()));
  app_indicator_set_status(ind.get(), APP_INDICATOR_STATUS_ACTIVE);
  st_->trays[spec.id] = Tray{std::move(ind), std::move(menu), icon, spec.double_click_item, spec.tooltip};
  if (!st_->tray_host_checked) {
    st_->tray_host_checked = true;
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kTrayHostWaitSeconds, check_tray_host,
                               new std::weak_ptr<State>(st_),
                               [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
  }
  return {};
}

Result<void> GtkRuntime::tray_set_tooltip(const std::string& tray, const std::string& text) {
  auto it = st_->trays.find(tray);
  if (it == st_->trays.end()) return fail(fmt::format("tray `{}` not found", tray));
  app_indicator_set_title(it->second.indicator.get(), shown_title(text).c_str());
  app_indicator_set_icon_full(it->second.indicator.get(), it->second.icon_path.c_str(), text.c_str());
  it->second.tooltip = text;
  return {};
}

Result<void> GtkRuntime::tray_set_menu(const std::string& tray, const std::vector<TrayMenuItem>& menu) {
  auto it = st_->trays.find(tray);
  if (it == st_->trays.end()) return fail(fmt::format("tray `{}` not found", tray));
  GObj<GtkWidget> m(build_menu(*st_, tray, menu, it->second.double_click_item));
  app_indicator_set_menu(it->second.indicator.get(), GTK_MENU(m.get()));
  it->second.menu = std::move(m);
  return {};
}

Result<void> GtkRuntime::tray_remove(const std::string& tray) {
  auto it = st_->trays.find(tray);
  if (it == st_->trays.end()) return fail(fmt::format("tray `{}` not found", tray));
  app_indicator_set_status(it->second.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
  if (it->second.menu) gtk_widget_destroy(it->second.menu.get());
  st_->trays.erase(it);
  return {};
}

Result<void> GtkRuntime::tray_set_icon(const std::string& tray, const config::Icon& icon) {
  auto it = st_->trays.find(tray);
  if (it == st_->trays.end()) return fail(fmt::format("tray `{}` not found", tray));
  std::string path = TRY(write_icon(*st_, tray, icon));
  app_indicator_set_icon_full(it->second.indicator.get(), path.c_str(), it->second.tooltip.c_str());
  std::error_code ec;
  std::filesystem::remove(it->second.icon_path, ec);
  it->second.icon_path = path;
  return {};
}

Result<void> GtkRuntime::tray_set_visible(const std::string& tray, bool visible) {
  auto it = st_->trays.find(tray);
  if (it == st_->trays.end()) return fail(fmt::format("tray `{}` not found", tray));
  app_indicator_set_status(it->second.indicator.get(), visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

}  // namespace zeva::shell::gtk
