// The feature-facing face of the shell: the application handle, windows by label, channels, managed
// state, modules, and the builder that assembles an application on a window runtime.
//
// Threads: an AppHandle, a Window and a Channel may be used from any thread. Window operations run on
// the UI thread: inline when the caller is already there, else queued there while the caller waits.
// Never wait for the UI thread while holding a lock that UI-thread code takes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "config/access_table.hpp"
#include "config/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "shell/ipc.hpp"
#include "shell/runtime.hpp"

namespace zeva::shell {

class AppCore;  // the application's shared state (shell/app_core.hpp, internal)
class AppHandle;
class SettingsStore;

// Called on the UI thread with every page-load event (of every web view, or of one window's).
using PageLoadHook = std::function<void(const AppHandle&, const PageLoadEvent&)>;
// Decides a page's request to open a window, on the UI thread.
using NewWindowHook = std::function<NewWindowDecision(const AppHandle&, const NewWindowRequest&)>;

// Decides whether a top-frame navigation (or one of its redirects) may go on, on the UI thread.
using NavigationHook = std::function<bool(const AppHandle&, const NavigationRequest&)>;

// What one window's web view reports to its owner. Hooks given at creation see the first navigation.
struct WindowHooks {
  PageLoadHook page_load;    // this window's page-load events
  NewWindowHook new_window;  // decides the popups of this window's pages
  NavigationHook navigation; // may stop the window's own navigations and redirects
};
// Names one subscription made through AppHandle (0 is never one).
using SubscriptionId = uint64_t;

// A page-created channel, bound to the web view that created it. Messages reach the page in the
// order they are sent (from one thread; sends from several threads are serialised). The channel
// closes when the last copy of it is dropped; the page then gets a ChannelEnd.
class Channel {
 public:
  Channel() = default;  // not connected: sends are dropped
  uint32_t id() const;
  const std::string& webview() const;
  bool send(Json message) const;   // false when not connected
  bool send_raw(Bytes bytes) const;
  explicit operator bool() const { return static_cast<bool>(core_); }

  struct Core;
  explicit Channel(std::shared_ptr<Core> c) : core_(std::move(c)) {}

 private:
  std::shared_ptr<Core> core_;
};

// A window (and its web view) by label. Holding one does not keep the window open: operations on a
// closed window answer "window `{label}` not found".
class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> set_focus() const;
  Result<void> unminimize() const;
  Result<void> close() const;
  Result<bool> is_visible() const;
  Result<void> set_decorations(bool on) const;
  Result<void> set_always_on_top(bool on) const;
  Result<void> set_maximized(bool on) const;
  Result<bool> is_maximized() const;
  Result<void> set_fullscreen(bool on) const;
  Result<bool> is_fullscreen() const;
  Result<void> set_size(LogicalSize s) const;
  Result<LogicalSize> size() const;
  Result<void> set_position(LogicalPosition p) const;
  Result<LogicalPosition> position() const;
  Result<void> center() const;
  // Out of the taskbar (skip true) or back into it.
  Result<void> set_skip_taskbar(bool skip) const;
  Result<void> navigate(const std::string& url) const;
  Result<std::string> url() const;
  Result<void> eval(const std::string& script) const;
  // Runs a script and waits for its value. Refused on the UI thread (it would wait for itself).
  Result<Json> eval_with_result(const std::string& script,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The same without waiting: done runs later on the UI thread.
  void eval_with_result_async(const std::string& script, std::function<void(Result<Json>)> done) const;
  // Replaces the page with a document made from an HTML text (no address of its own).
  Result<void> load_html(const std::string& html) const;
  // Prints the current page without a dialog; done runs later on the UI thread with the outcome.
  void print_async(const PrintSettings& settings, std::function<void(Result<void>)> done) const;
  // The same, waiting for the outcome. Refused on the UI thread.
  Result<void> print(const PrintSettings& settings, std::chrono::milliseconds timeout = std::chrono::minutes(2)) const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const AppPaths& paths() const;
  const config::Context& context() const;
  const config::AppConfiguration& config() const { return context().config; }
  const config::AppPackageInfo& package() const { return context().package; }
  // The async and blocking pools and the clock of the program.
  zeva::Runtime& runtime() const;
  Clock& clock() const;
  // The process's command line, the program's own path first.
  const std::vector<std::string>& args() const;
  // Name and major version of the window runtime ("headless 1", "gtk 1").
  std::string runtime_name() const;

  // Sends an event to every page that listens for it (pages listen through the event module).
  void emit(std::string_view event, const Json& payload) const;

  std::optional<Window> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // Creates a window at run time; its web view gets the page library and global API scripts, then
  // extra_init_scripts. Fails when the label is taken.
  Result<Window> create_window(const config::WindowConfig& cfg, std::vector<std::string> extra_init_scripts = {}) const;
  // The same with the window's own hooks, subscribed before its first navigation starts. They end with
  // the window.
  Result<Window> create_window(const config::WindowConfig& cfg, std::vector<std::string> extra_init_scripts,
                               WindowHooks hooks) const;

  // Subscriptions of one window's events, made at run time. A page-load hook sees the window's events
  // after the application's own hook, in subscription order; the latest new-window hook of the opener
  // decides its popups (instead of the application's). Both end when the window is destroyed, or on
  // unsubscribe(). The window need not exist yet: the subscription waits for its label.
  SubscriptionId subscribe_page_load(const std::string& label, PageLoadHook hook) const;
  SubscriptionId subscribe_new_window(const std::string& label, NewWindowHook hook) const;
  // Every navigation hook of the window must agree for a navigation to go on.
  SubscriptionId subscribe_navigation(const std::string& label, NavigationHook hook) const;
  void unsubscribe(SubscriptionId id) const;

  // A window whose web view gets neither the page library nor an invoke key, so that its page can
  // never call the program (the hidden print views). Modules are not told of it.
  Result<Window> create_bare_window(const config::WindowConfig& cfg) const;

  // The channel that the page of `webview` created with this number.
  Channel channel(const std::string& webview, uint32_t id) const;

  // Managed state registered with AppBuilder::manage. A missing one is a broken invariant.
  template <class S>
  std::shared_ptr<S> state() const {
    auto p = std::static_pointer_cast<S>(state_any(std::type_index(typeid(S))));
    if (!p) invariant_failed(std::string("state not managed: ") + typeid(S).name());
    return p;
  }
  template <class S>
  std::shared_ptr<S> try_state() const { return std::static_pointer_cast<S>(state_any(std::type_index(typeid(S)))); }

  // The settings store file (e.g. "settings.json") of the store module; one shared object per file.
  Result<std::shared_ptr<SettingsStore>> store(std::string_view file) const;

  // Tray icon: created once per id; handler gets the icon's clicks and menu choices (UI thread).
  Result<void> tray_create(const TraySpec& spec, std::function<void(const TrayEvent&)> handler) const;
  Result<void> tray_set_tooltip(const std::string& tray, const std::string& text) const;
  Result<void> tray_set_menu(const std::string& tray, const std::vector<TrayMenuItem>& menu) const;

  bool on_ui_thread() const;
  // Runs fn on the UI thread: inline when already there, else queued.
  void run_on_ui(std::function<void()> fn) const;
  // Runs f on the UI thread and waits for its value ("the event loop has ended" when it cannot run).
  template <class F>
  auto run_on_ui_wait(F&& f) const -> Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    if (on_ui_thread()) {
      if constexpr (std::is_void_v<R>) { f(); return {}; } else { return f(); }
    }
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    // The queue holds the only reference: a queue that is dropped breaks the promise, so the wait
    // below ends instead of hanging.
    post_ui([task = std::move(task)] { (*task)(); });
    try {
      if constexpr (std::is_void_v<R>) { fut.get(); return {}; } else { return fut.get(); }
    } catch (const std::future_error&) {
      return fail("the event loop has ended");
    }
  }

  // Ends the event loop with this exit code; restart() ends it asking the caller to start again.
  // Each of the three first runs the application's end hook (AppBuilder::on_end) on the calling
  // thread, once for the application, before the loop is told to end.
  void exit(int code) const;
  void restart() const;
  // Ends the event loop asking the caller to start `program` in place of this process (an installed
  // update); App::restart_program() hands the path over.
  void restart_into(std::filesystem::path program) const;

  std::shared_ptr<AppCore> core() const { return core_; }
  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  std::shared_ptr<void> state_any(std::type_index t) const;
  void post_ui(std::function<void()> fn) const;
  std::shared_ptr<AppCore> core_;
};

// A call of a module command "plugin:<module>|<command>", after the access check.
struct ModuleCall {
  AppHandle app;
  CallerIdentity caller;
  std::string command;  // the module's own command name
  std::string key;      // the full command string as the page sent it
  InvokeBody body;
  std::vector<config::CommandGrant> grants;  // the kept grants (scope ids for fs and shell)
  Responder responder;
};

// A module of the shell (event, store, fs, ...). Its commands are reached as "plugin:<name>|<cmd>".
class Module {
 public:
  virtual ~Module() = default;
  virtual std::string name() const = 0;
  // Once, on the UI thread, when the loop starts and before the setup step.
  virtual Result<void> start(const AppHandle&) { return {}; }
  // A command of this module, on the UI thread. Returns false when the module has no such command
  // (the page gets "Command {} not found"); otherwise the module answers call.responder, now or later.
  virtual bool handle(ModuleCall& call) { (void)call; return false; }
  // On the UI thread, after the runtime created a window (configured or at run time).
  virtual void window_created(const AppHandle&, const std::string& label) { (void)label; }
  // On the UI thread, once the document of a web view is gone (another one started loading in it, or
  // its window was destroyed): what the old document held goes with it.
  virtual void document_gone(const AppHandle&, const std::string& webview) { (void)webview; }
  // Once, on the UI thread, after the loop has ended.
  virtual void stop(const AppHandle&) {}
};

using InvokeHandler = std::function<bool(const AppHandle&, IncomingCall&)>;
using SetupStep = std::function<Result<void>(const AppHandle&)>;
using EndHook = std::function<void(const AppHandle&)>;

// How long the commands still running when the program is asked to end may go on, counted from the
// request. Then the end goes on without them: they are abandoned (App::run).
inline constexpr std::chrono::milliseconds kCommandsAtEnd{2'000};

class App;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;

  AppBuilder& module(std::shared_ptr<Module> m);
  AppBuilder& on_page_load(PageLoadHook hook);
  AppBuilder& on_new_window(NewWindowHook hook);
  // The handler of own commands (anything not "plugin:..."); returns whether it took the call.
  AppBuilder& invoke_handler(InvokeHandler h);
  template <class S>
  AppBuilder& manage(std::shared_ptr<S> s) { return manage_any(std::type_index(typeid(S)), std::move(s)); }
  AppBuilder& setup(SetupStep step);
  // Runs once, as soon as the program is asked to end (AppHandle::exit, restart or restart_into, on the
  // thread that asks), before the loop has ended and whatever the UI thread is busy with; or after the
  // loop when it ended without being asked (a failed setup). The place to ask the children that write
  // files to finish and to cancel the work that can be cancelled; it must not wait.
  AppBuilder& on_end(EndHook hook);
  AppBuilder& args(std::vector<std::string> argv);
  // Tests point these at their own folder and pools; the defaults are the user's folders
  // (AppPaths::for_user) and fresh pools on the real clock.
  AppBuilder& paths(AppPaths p);
  AppBuilder& pools(std::shared_ptr<zeva::Runtime> r);

  // Assembles the application on its configuration and window runtime. Nothing runs yet.
  Result<App> build(config::Context ctx, std::unique_ptr<WindowRuntime> runtime);

 private:
  AppBuilder& manage_any(std::type_index t, std::shared_ptr<void> s);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // On the calling thread (which becomes the UI thread): starts the modules, creates the configured
  // windows, runs the setup step, and runs the event loop until exit. Once the loop has ended, the
  // modules stop and the pools take no more work (what has not started is dropped); the commands still
  // running get until kCommandsAtEnd after the end was asked, and those still running then are
  // abandoned: they finish on their own threads, and the application is then never released (its last
  // holder would be one of those threads). Returns the exit code (kRestartExitCode for restart()); a
  // setup failure ends the loop with "Failed to setup app: {}". Release the App on the same thread.
  Result<int> run();
  // After run() returned kRestartExitCode: the program that restart_into() named (none for a plain
  // restart(), which starts this program again).
  std::optional<std::filesystem::path> restart_program() const;
  // After run(): when the end was asked (the end hook ran), and how many commands it abandoned.
  std::chrono::steady_clock::time_point end_asked() const;
  size_t abandoned() const { return abandoned_; }

 private:
  std::shared_ptr<AppCore> core_;
  size_t abandoned_ = 0;
};

}  // namespace zeva::shell
