#include "shell/gtk/gtk_runtime.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <cstdlib>

#include "config/context.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "shell/gtk/gtk_state.hpp"

namespace zeva::shell::gtk {

std::string random_token() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) invariant_failed("no randomness for an IPC token");
  return hex_lower(std::span<const uint8_t>(b, sizeof b));
}

State::~State() {
  free_shortcut_grabs(shortcuts);
  for (auto& [id, t] : trays)
    if (t.menu) gtk_widget_destroy(t.menu.get());
}

WebWin* State::find(const std::string& label) const {
  for (auto& w : windows)
    if (w->label == label) return w.get();
  return nullptr;
}

WebWin* State::find_view(WebKitWebView* v) const {
  for (auto& w : windows)
    if (w->view == v) return w.get();
  return nullptr;
}

// ---- the UI-thread queue: one FIFO drained by a GLib idle source on the default main context
gboolean State::drain(gpointer p) {
  auto* self = static_cast<std::shared_ptr<State>*>(p);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lk((*self)->qmu);
    jobs.swap((*self)->queue);
    (*self)->drain_scheduled = false;
  }
  (*self)->draining = true;
  for (auto& j : jobs) j();
  (*self)->draining = false;
  return G_SOURCE_REMOVE;
}

bool State::may_run_now() {
  if (std::this_thread::get_id() != ui_thread || draining) return false;
  std::lock_guard lk(qmu);
  return queue.empty() && !ended;
}

void State::free_ref(gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); }

void State::post(std::function<void()> fn) {
  std::unique_lock lk(qmu);
  if (ended) {
    // Nothing runs queued work any more: dropping it (outside the lock, since a dropped responder
    // answers through here) breaks whatever promise it holds, so a waiter learns that the loop ended.
    lk.unlock();
    fn = nullptr;
    return;
  }
  queue.push_back(std::move(fn));
  if (drain_scheduled) return;
  drain_scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, &State::drain, new std::shared_ptr<State>(shared_from_this()), &State::free_ref);
}

// The web view profile (cookies, storage, cache): the local application-data folder + "webview",
// found as AppPaths::for_user finds that folder.
std::filesystem::path default_profile_dir() {
  std::filesystem::path data;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && std::filesystem::path(x).is_absolute()) {
    data = x;
  } else {
    const char* h = std::getenv("HOME");
    data = std::filesystem::path(h && *h ? h : "/tmp") / ".local" / "share";
  }
  return data / std::string(config::kIdentifier) / "webview";
}

GtkRuntime::GtkRuntime(const std::filesystem::path& profile) : st_(std::make_shared<State>()) {
  st_->ui_thread = std::this_thread::get_id();
  std::string data = profile.string();
  std::string cache = (profile / "cache").string();
  GObj<WebKitWebsiteDataManager> dm(webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                     "base-cache-directory", cache.c_str(), nullptr));
  // Cookies live in the profile, so that a sign-in survives a restart; ephemeral (incognito) views keep
  // theirs in memory, in a data manager of their own.
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  std::string cookies = (profile / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(dm.get()),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  st_->context.reset(webkit_web_context_new_with_website_data_manager(dm.get()));
  webkit_web_context_register_uri_scheme(st_->context.get(), kScheme, on_scheme_request, st_.get(), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(st_->context.get());
  // Secure: reachable from https pages without mixed-content blocking; CORS-enabled: fetch() works.
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
}

GtkRuntime::~GtkRuntime() {
  // The host may already be half destroyed (it owns this runtime): nothing is reported from here.
  st_->host = nullptr;
  // Windows first: their signal handlers point into the state.
  while (!st_->windows.empty()) {
    WebWin* w = st_->windows.back().get();
    if (w->window) gtk_widget_destroy(w->window);
    else st_->window_gone(w);
  }
  // Let the engine finish tearing the views down before the state goes.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

int GtkRuntime::run(std::function<void()> on_started) {
  st_->ui_thread = std::this_thread::get_id();
  // Runs before anything queued earlier: the setup creates the windows that those jobs may need.
  {
    std::lock_guard lk(st_->qmu);
    st_->queue.push_front([on_started = std::move(on_started)] {
      if (on_started) on_started();
    });
    if (!st_->drain_scheduled) {
      st_->drain_scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &State::drain, new std::shared_ptr<State>(st_), &State::free_ref);
    }
  }
  st_->loop_running = true;
  gtk_main();
  st_->loop_running = false;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(st_->qmu);
    st_->ended = true;
    dropped.swap(st_->queue);
  }
  dropped.clear();
  // The program is ending: its windows go at once, even while commands still finish.
  for (auto& w : st_->windows)
    if (w->window) gtk_widget_hide(w->window);
  return st_->exit_code;
}

void GtkRuntime::exit(int code) {
  std::weak_ptr<State> ws = st_;
  st_->post([ws, code] {
    auto st = ws.lock();
    if (!st) return;
    st->exit_code = code;
    if (st->loop_running && gtk_main_level() > 0) gtk_main_quit();
  });
}

Result<WebWin*> GtkRuntime::get(const std::string& label) const {
  WebWin* w = st_->find(label);
  if (!w || !w->window) return fail(fmt::format("window `{}` not found", label));
  return w;
}

// Every window's icon: the built-in one.
static void set_default_window_icon(const config::Icon& icon) {
  if (icon.width == 0 || icon.rgba.size() != size_t(icon.width) * icon.height * 4) return;
  GObj<GdkPixbuf> view(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width * 4), nullptr, nullptr));
  if (!view) return;
  GObj<GdkPixbuf> own(gdk_pixbuf_copy(view.get()));  // the view borrows the icon's bytes, which go with it
  if (!own) return;
  gtk_window_set_default_icon(own.get());
}

std::unique_ptr<WindowRuntime> make_gtk_runtime_if_display(std::string* why, const std::filesystem::path& profile) {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wl || !*wl)) {
    if (why) *why = "no display ($DISPLAY and $WAYLAND_DISPLAY are unset)";
    return nullptr;
  }
  static bool initialised = false;
  if (!initialised) {
    // The window class (WM_CLASS on X11, the application id on Wayland) is the identifier, which
    // names the desktop entry too (StartupWMClass), so that the desktop ties the windows to it.
    g_set_prgname(std::string(config::kIdentifier).c_str());
    g_set_application_name(std::string(config::kProductName).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
      if (why) *why = "GTK could not open the display";
      return nullptr;
    }
    // After initialising: GTK's own option parsing sets the class from the program name.
    gdk_set_program_class(std::string(config::kIdentifier).c_str());
    set_default_window_icon(config::default_window_icon());
    initialised = true;
  }
  return std::make_unique<GtkRuntime>(profile.empty() ? default_profile_dir() : profile);
}

}  // namespace zeva::shell::gtk
