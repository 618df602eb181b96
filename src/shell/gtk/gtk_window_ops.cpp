// The window controls of the page's window module on GTK: minimize, drag, center, title, focus and
// the screens. On an X11 display without a window manager (a bare virtual display) nothing can
// iconify a window: minimize then hides it until it is unminimized.
// Our headers first: Xlib's macros (None, Status, ...) would break the names they declare.
#include "shell/gtk/gtk_state.hpp"

#include <gdk/gdkx.h>

#include <fmt/format.h>

#include <cmath>

namespace zeva::shell::gtk {
namespace {

// On X11 this asks whether the running window manager advertises the hidden state; with no window
// manager the answer is false and minimize() falls back to hiding. Other backends are assumed able
// to iconify.
bool can_iconify(GtkWidget* win) {
  GdkScreen* screen = gtk_widget_get_screen(win);
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_SCREEN(screen)) return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN"));
#endif
  (void)screen;
  return true;
}

// Null when the display has no seat or the seat has no pointer, so callers must check before using
// it.
GdkDevice* pointer_of(GtkWidget* w) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

}  // namespace

Result<void> GtkRuntime::minimize(const std::string& label) {
  WebWin* w = TRY(get(label));
  if (can_iconify(w->window)) {
    gtk_window_iconify(GTK_WINDOW(w->window));
  } else if (gtk_widget_get_visible(w->window)) {
    // Only a visible window is hidden and flagged. Flagging one that was already hidden would make
    // is_minimized() report true and let unminimize() show a window that hide() had put away.
    gtk_widget_hide(w->window);
    w->hidden_as_minimized = true;
  }
  return {};
}

Result<bool> GtkRuntime::is_minimized(const std::string& label) const {
  WebWin* w = TRY(get(label));
  // The flag is checked first because a window hidden by the fallback doesn't carry GDK's
  // iconified state.
  if (w->hidden_as_minimized) return true;
  GdkWindow* gw = gtk_widget_get_window(w->window);
  // The GdkWindow is null until the widget is realized; such a window counts as not minimized.
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> GtkRuntime::is_focused(const std::string& label) const {
  WebWin* w = TRY(get(label));
  return gtk_window_is_active(GTK_WINDOW(w->window)) ? true : false;
}

Result<bool> GtkRuntime::is_always_on_top(const std::string& label) const {
  WebWin* w = TRY(get(label));
  // Answers from the stored configuration, which set_always_on_top() keeps current, and not from
  // the window manager's actual stacking.
  return w->cfg.always_on_top;
}

Result<bool> GtkRuntime::is_decorated(const std::string& label) const {
  WebWin* w = TRY(get(label));
  return gtk_window_get_decorated(GTK_WINDOW(w->window)) ? true : false;
}

Result<void> GtkRuntime::start_dragging(const std::string& label) {
  WebWin* w = TRY(get(label));
  if (!gtk_widget_get_visible(w->window)) return fail("start_dragging: the window is not shown");
  GdkDevice* pointer = pointer_of(w->window);
  if (!pointer) return fail("start_dragging: no pointer on this display");
  GdkModifierType mods{};
  // The position is read relative to the root window because gtk_window_begin_move_drag() expects
  // root coordinates. The same call fills the modifier mask that tells which button is held.
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(w->window));
  gint x = 0, y = 0;
  gdk_window_get_device_position(root, pointer, &x, &y, &mods);
  // The move follows the button that is down now (the page calls this from its mousedown).
  gint button = (mods & GDK_BUTTON1_MASK) ? 1 : (mods & GDK_BUTTON2_MASK) ? 2 : (mods & GDK_BUTTON3_MASK) ? 3 : 0;
  if (button == 0) return fail("start_dragging: no mouse button is down");
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), button, x, y, GDK_CURRENT_TIME);
  return {};
}

Result<void> GtkRuntime::set_title(const std::string& label, const std::string& title) {
  WebWin* w = TRY(get(label));
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  return {};
}

Result<std::string> GtkRuntime::title(const std::string& label) const {
  WebWin* w = TRY(get(label));
  // GTK returns null for a window whose title was never set; that becomes an empty string.
  const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
  return std::string(t ? t : "");
}

Result<std::vector<MonitorInfo>> GtkRuntime::monitors() const {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return fail("available_monitors: no display");
  std::vector<MonitorInfo> out;
  // May be null when no monitor is marked primary; the list then keeps GDK's order.
  GdkMonitor* primary = gdk_display_get_primary_monitor(d);
  const int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle g{}, work{};
    gdk_monitor_get_geometry(m, &g);
    // The window manager's work area (_NET_WORKAREA on X11), else the whole screen.
    gdk_monitor_get_workarea(m, &work);
    // GDK reports geometry in logical pixels, so multiplying by the scale gives device pixels: a
    // 1920x1080 area at scale 2 becomes 3840x2160.
    const int k = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    MonitorInfo info{model ? model : fmt::format("monitor-{}", i), g.x * k, g.y * k, g.width * k, g.height * k, double(k),
                     work.x * k, work.y * k, work.width * k, work.height * k};
    // The primary monitor goes to the front: A, B (primary), C comes out as B, A, C.
    if (m == primary) out.insert(out.begin(), info); else out.push_back(info);
  }
  return out;
}

Result<LogicalPosition> GtkRuntime::cursor_position() const {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!p) return fail("cursor_position: no pointer on this display");
  gint x = 0, y = 0;
  gdk_device_get_position(p, nullptr, &x, &y);
  // These are GDK's logical coordinates, not multiplied by a scale as in monitors().
  return LogicalPosition{double(x), double(y)};
}

Result<double> GtkRuntime::scale_factor(const std::string& label) const {
  WebWin* w = TRY(get(label));
  // GTK's scale factor is a whole number, so fractional scaling doesn't show up here.
  return double(gtk_widget_get_scale_factor(w->window));
}

}  // namespace zeva::shell::gtk
