// The application handle: folders, pools, windows, channels, state, store and tray for the features.
#include <fmt/format.h>

#include "shell/app_core.hpp"
#include "shell/modules/store.hpp"

namespace zeva::shell {


const AppPaths& AppHandle::paths() const { return core_->paths; }
const config::Context& AppHandle::context() const { return core_->ctx; }
// These are the worker pools that commands and tasks run on, not the window runtime, which is
// core_->rt.
zeva::Runtime& AppHandle::runtime() const { return *core_->pools; }
Clock& AppHandle::clock() const { return core_->pools->clock(); }
const std::vector<std::string>& AppHandle::args() const { return core_->args; }
std::string AppHandle::runtime_name() const { return core_->rt->name() + " 1"; }

void AppHandle::emit(std::string_view event, const Json& payload) const { core_->emit_event(event, payload, nullptr); }

// Asks the window runtime on the UI thread. A failed hop and an unknown label both come back as
// nullopt, so a caller cannot tell an ended application from a window that does not exist.
std::optional<Window> AppHandle::window(std::string_view label) const {
  std::string l(label);
  auto exists = on_ui<bool>(core_, [&](WindowRuntime& rt) -> Result<bool> { return rt.has_window(l); });
  if (!exists || !*exists) return std::nullopt;
  return Window(core_, l);
}

std::vector<std::string> AppHandle::window_labels() const {
  auto r = on_ui<std::vector<std::string>>(core_, [](WindowRuntime& rt) -> Result<std::vector<std::string>> {
    return rt.window_labels();
  });
  // A failed hop yields an empty list, the same as having no windows.
  return r ? std::move(r).value() : std::vector<std::string>{};
}

Result<Window> AppHandle::create_window(const config::WindowConfig& cfg, std::vector<std::string> extra) const {
  return create_window(cfg, std::move(extra), WindowHooks{});
}

Result<Window> AppHandle::create_window(const config::WindowConfig& cfg, std::vector<std::string> extra,
                                        WindowHooks hooks) const {
  auto core = core_;
  // The label check, the subscriptions and the creation share one turn of the UI thread, so no
  // other work on that thread can take the label in between.
  TRY_VOID(on_ui<void>(core_, [&](WindowRuntime& rt) -> Result<void> {
    if (rt.has_window(cfg.label)) return fail(fmt::format("a window with the label `{}` already exists", cfg.label));
    // Subscribed first, in the same turn of the UI thread: the engine reports the first navigation
    // only after this returns.
    std::vector<SubscriptionId> subs;
    if (hooks.page_load) subs.push_back(core->subscribe_page_load(cfg.label, std::move(hooks.page_load)));
    if (hooks.new_window) subs.push_back(core->subscribe_new_window(cfg.label, std::move(hooks.new_window)));
    if (hooks.navigation) subs.push_back(core->subscribe_navigation(cfg.label, std::move(hooks.navigation)));
    // Subscriptions are kept by label, so a failed creation has to take back the ones just made.
    // Otherwise they would stay registered for a window that never opened.
    if (auto r = rt.create_window(cfg, core->init_for(extra)); !r) {
      for (auto id : subs) core->unsubscribe(id);
      return r;
    }
    // Modules hear of the window only once it exists, in registration order, as App::run does for
    // the configured windows.
    for (const auto& m : core->modules) m->window_created(AppHandle(core), cfg.label);
    return {};
  }));
  return Window(core_, cfg.label);
}

SubscriptionId AppHandle::subscribe_page_load(const std::string& label, PageLoadHook hook) const {
  return core_->subscribe_page_load(label, std::move(hook));
}
SubscriptionId AppHandle::subscribe_new_window(const std::string& label, NewWindowHook hook) const {
  return core_->subscribe_new_window(label, std::move(hook));
}
SubscriptionId AppHandle::subscribe_navigation(const std::string& label, NavigationHook hook) const {
  return core_->subscribe_navigation(label, std::move(hook));
}
void AppHandle::unsubscribe(SubscriptionId id) const { core_->unsubscribe(id); }

// A window without the page library, the global scripts or an invoke key (print views): its page can
// never call the program.
Result<Window> AppHandle::create_bare_window(const config::WindowConfig& cfg) const {
  // Unlike create_window, this takes no hooks and does not tell the modules about the window. The
  // rule of one window per label still holds.
  TRY_VOID(on_ui<void>(core_, [&](WindowRuntime& rt) -> Result<void> {
    if (rt.has_window(cfg.label)) return fail(fmt::format("a window with the label `{}` already exists", cfg.label));
    return rt.create_window(cfg, WebviewInit{});
  }));
  return Window(core_, cfg.label);
}

// The map is filled by AppBuilder::build and read here without a lock, so it must not change while
// the application runs. A type that was not managed gives null.
std::shared_ptr<void> AppHandle::state_any(std::type_index t) const {
  auto it = core_->states.find(t);
  return it == core_->states.end() ? nullptr : it->second;
}

// The lock is held across the open, so two callers asking for the same file at once share one
// SettingsStore. A failed open returns before the map is touched, and the next call tries again.
// The key is the name exactly as passed: two spellings of one path would be two stores.
Result<std::shared_ptr<SettingsStore>> AppHandle::store(std::string_view file) const {
  std::lock_guard lk(core_->store_mu);
  auto it = core_->stores.find(std::string(file));
  if (it != core_->stores.end()) return it->second;
  auto s = TRY(SettingsStore::open(core_->paths.roaming / std::string(file)));
  core_->stores[std::string(file)] = s;
  return s;
}

Result<void> AppHandle::tray_create(const TraySpec& spec, std::function<void(const TrayEvent&)> handler) const {
  {
    // The handler is in place before the icon exists, so its first event already finds it. The
    // same id replaces the earlier handler. The lock ends with this block because waiting for the
    // UI thread while holding it could deadlock with work there that needs tray_mu.
    std::lock_guard lk(core_->tray_mu);
    core_->tray_handlers[spec.id] = std::move(handler);
  }
  return on_ui<void>(core_, [&](WindowRuntime& rt) { return rt.tray_create(spec); });
}
Result<void> AppHandle::tray_set_tooltip(const std::string& tray, const std::string& text) const {
  return on_ui<void>(core_, [&](WindowRuntime& rt) { return rt.tray_set_tooltip(tray, text); });
}
Result<void> AppHandle::tray_set_menu(const std::string& tray, const std::vector<TrayMenuItem>& menu) const {
  return on_ui<void>(core_, [&](WindowRuntime& rt) { return rt.tray_set_menu(tray, menu); });
}

bool AppHandle::on_ui_thread() const { return core_->rt->is_ui_thread(); }
void AppHandle::post_ui(std::function<void()> fn) const { core_->rt->post(std::move(fn)); }
// On the UI thread fn has finished when this returns; from any other thread it is only queued.
// post_ui queues in both cases.
void AppHandle::run_on_ui(std::function<void()> fn) const {
  if (on_ui_thread()) fn(); else post_ui(std::move(fn));
}
void AppHandle::exit(int code) const {
  // Comes before the loop is told to stop: it notes the moment from which App::run counts the time
  // left to running commands. A second exit does not move that moment or run the end hook again.
  core_->ask_end();
  core_->rt->exit(code);
}
void AppHandle::restart() const {
  core_->ask_end();
  core_->rt->exit(kRestartExitCode);
}
void AppHandle::restart_into(std::filesystem::path program) const {
  {
    // Stored before the exit, so App::restart_program finds it once App::run has returned. The
    // lock is released before ask_end, which runs the program's own hook.
    std::lock_guard lk(core_->restart_mu);
    core_->restart_program = std::move(program);
  }
  core_->ask_end();
  core_->rt->exit(kRestartExitCode);
}

}  // namespace zeva::shell
