// Global shortcuts on GTK: the key is grabbed on the X11 root window (with and without the lock
// modifiers, which the user does not mean as part of the combination) and its presses are read by a
// filter on the root window's events. A Wayland session gives no program a global grab: there the
// registration is refused with a text that says so.
// Our headers first: Xlib's macros (None, Status, ...) would break the names they declare.
#include "shell/gtk/gtk_state.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <fmt/format.h>

#include <map>

namespace zeva::shell::gtk {

struct Grab {
  KeyCode code = 0;
  unsigned mods = 0;
  std::function<void(bool)> fired;
};

struct ShortcutGrabs {
  Display* display = nullptr;
  Window root = 0;
  GdkWindow* root_gdk = nullptr;
  std::map<std::string, Grab> grabs;
};

namespace {

// NumLock (Mod2) and CapsLock: grabbed in every combination, ignored when matching.
constexpr unsigned kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

GdkFilterReturn on_root_event(GdkXEvent* xev, GdkEvent*, gpointer p) {
  auto* g = static_cast<ShortcutGrabs*>(p);
  auto* e = static_cast<XEvent*>(xev);
  if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const unsigned mods = e->xkey.state & ~(LockMask | Mod2Mask) & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
  for (auto& [accel, grab] : g->grabs) {
    if (grab.code == e->xkey.keycode && grab.mods == mods) {
      auto fired = grab.fired;  // the handler may unregister
      fired(e->type == KeyPress);
      return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}

// "Ctrl+Shift+K", "CommandOrControl+Alt+F5", "Super+Space" -> an X keysym and modifier mask.
Result<std::pair<KeySym, unsigned>> parse_accelerator(const std::string& accel) {
  unsigned mods = 0;
  KeySym sym = NoSymbol;
  size_t start = 0;
  for (;;) {
    size_t end = accel.find('+', start);
    std::string part = accel.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty()) return fail(fmt::format("shortcut `{}`: an empty part", accel));
    std::string low;
    for (char c : part) low += char(std::tolower(static_cast<unsigned char>(c)));
    if (low == "ctrl" || low == "control" || low == "commandorcontrol" || low == "cmdorctrl" || low == "cmdorcontrol") {
      mods |= ControlMask;
    } else if (low == "shift") {
      mods |= ShiftMask;
    } else if (low == "alt" || low == "option") {
      mods |= Mod1Mask;
    } else if (low == "super" || low == "meta" || low == "command" || low == "cmd") {
      mods |= Mod4Mask;
    } else {
      if (sym != NoSymbol) return fail(fmt::format("shortcut `{}`: more than one key", accel));
      std::string name = part.size() == 1 ? low : part;
      if (low == "space") name = "space";
      else if (low == "enter" || low == "return") name = "Return";
      else if (low == "esc" || low == "escape") name = "Escape";
      else if (low == "tab") name = "Tab";
      else if (low.size() == 4 && low.rfind("key", 0) == 0) name = low.substr(3);    // "KeyA"
      else if (low.size() == 6 && low.rfind("digit", 0) == 0) name = low.substr(5);  // "Digit1"
      sym = XStringToKeysym(name.c_str());
      if (sym == NoSymbol) return fail(fmt::format("shortcut `{}`: unknown key `{}`", accel, part));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (sym == NoSymbol) return fail(fmt::format("shortcut `{}`: no key", accel));
  return std::make_pair(sym, mods);
}

}  // namespace

void free_shortcut_grabs(ShortcutGrabs* g) {
  if (!g) return;
  for (auto& [accel, grab] : g->grabs)
    for (unsigned lock : kLockMasks) XUngrabKey(g->display, grab.code, grab.mods | lock, g->root);
  if (g->root_gdk) gdk_window_remove_filter(g->root_gdk, on_root_event, g);
  delete g;
}

Result<void> GtkRuntime::register_shortcut(const std::string& accelerator, std::function<void(bool)> fired) {
  GdkDisplay* d = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
  if (!d || !GDK_IS_X11_DISPLAY(d))
#endif
    return fail("global shortcuts need an X11 session: a Wayland desktop grants no program a global key grab");
  auto [sym, mods] = TRY(parse_accelerator(accelerator));
  if (!st_->shortcuts) {
    auto* g = new ShortcutGrabs;
    g->display = GDK_DISPLAY_XDISPLAY(d);
    g->root = DefaultRootWindow(g->display);
    g->root_gdk = gdk_get_default_root_window();
    gdk_window_add_filter(g->root_gdk, on_root_event, g);
    st_->shortcuts = g;
  }
  ShortcutGrabs* g = st_->shortcuts;
  if (g->grabs.count(accelerator)) return fail(fmt::format("the shortcut {} is already registered", accelerator));
  KeyCode code = XKeysymToKeycode(g->display, sym);
  if (!code) return fail(fmt::format("shortcut `{}`: the keyboard has no such key", accelerator));
  // Another program holding the combination makes the grab fail (BadAccess): trapped, not fatal.
  gdk_x11_display_error_trap_push(d);
  for (unsigned lock : kLockMasks) XGrabKey(g->display, code, mods | lock, g->root, True, GrabModeAsync, GrabModeAsync);
  if (gdk_x11_display_error_trap_pop(d) != 0) {
    for (unsigned lock : kLockMasks) XUngrabKey(g->display, code, mods | lock, g->root);
    return fail(fmt::format("shortcut `{}`: another program holds this key combination", accelerator));
  }
  g->grabs[accelerator] = Grab{code, mods, std::move(fired)};
  return {};
}

Result<void> GtkRuntime::unregister_shortcut(const std::string& accelerator) {
  ShortcutGrabs* g = st_->shortcuts;
  if (!g) return {};
  auto it = g->grabs.find(accelerator);
  if (it == g->grabs.end()) return {};
  for (unsigned lock : kLockMasks) XUngrabKey(g->display, it->second.code, it->second.mods | lock, g->root);
  g->grabs.erase(it);
  return {};
}

}  // namespace zeva::shell::gtk
