#include <openssl/rand.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/app_core.hpp"
#include "shell/modules/store.hpp"

namespace zeva::shell {
namespace {

constexpr std::string_view kTarget = "zeva_crm_lib::shell";

std::string random_key() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) invariant_failed("RAND_bytes failed");
  return hex_lower(std::span<const uint8_t>(b, sizeof b));
}

std::string panic_text(std::string_view what) { return fmt::format("command panicked: {}", what); }

// Runs op on the UI thread with the runtime and flattens the two layers of result.
template <class T, class Op>
Result<T> on_ui(const std::shared_ptr<AppCore>& core, Op&& op) {
  if (!core) return fail("the application has ended");
  AppHandle h(core);
  auto r = h.run_on_ui_wait([&core, &op]() -> Result<T> { return op(*core->rt); });
  if (!r) return unexpected(std::move(r).error());
  return std::move(r).value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Event listeners

void EventListeners::add(const std::string& webview, const std::string& event, uint32_t handler) {
  std::lock_guard lk(mu_);
  set_.emplace(webview, event, handler);
}

bool EventListeners::remove(const std::string& webview, const std::string& event, uint32_t handler) {
  std::lock_guard lk(mu_);
  return set_.erase(std::make_tuple(webview, event, handler)) > 0;
}

void EventListeners::remove_webview(const std::string& webview) {
  std::lock_guard lk(mu_);
  for (auto it = set_.begin(); it != set_.end();) {
    if (std::get<0>(*it) == webview) it = set_.erase(it); else ++it;
  }
}

std::map<std::string, std::vector<uint32_t>> EventListeners::targets(std::string_view event,
                                                                     const std::string* only_webview) const {
  std::map<std::string, std::vector<uint32_t>> out;
  std::lock_guard lk(mu_);
  for (const auto& [wv, ev, handler] : set_) {
    if (ev != event) continue;
    if (only_webview && wv != *only_webview) continue;
    out[wv].push_back(handler);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Channel

struct Channel::Core {
  std::weak_ptr<AppCore> app;
  std::string webview;
  uint64_t document = 0;  // the document of `webview` that created the channel
  uint32_t id = 0;
  std::mutex mu;  // holds the order: index and hand-over to the runtime happen together
  uint64_t next = 0;

  bool send(ChannelMessage m) {
    auto a = app.lock();
    if (!a || a->document_of(webview) != document) return false;
    std::lock_guard lk(mu);
    m.channel = id;
    m.index = next++;
    a->rt->deliver(webview, std::move(m));
    return true;
  }
  ~Core() {
    if (auto a = app.lock(); a && a->document_of(webview) == document) a->rt->deliver(webview, ChannelEnd{id, next});
  }
};

uint32_t Channel::id() const { return core_ ? core_->id : 0; }
const std::string& Channel::webview() const {
  static const std::string none;
  return core_ ? core_->webview : none;
}
bool Channel::send(Json message) const {
  if (!core_) return false;
  ChannelMessage m;
  m.json = std::move(message);
  return core_->send(std::move(m));
}
bool Channel::send_raw(Bytes bytes) const {
  if (!core_) return false;
  ChannelMessage m;
  m.is_raw = true;
  m.raw = std::move(bytes);
  return core_->send(std::move(m));
}

// ---------------------------------------------------------------------------------------------
// Window

#define ZEVA_WINDOW_OP(T, expr) on_ui<T>(core_, [&](WindowRuntime& rt) -> Result<T> { return expr; })

Result<void> Window::show() const { return ZEVA_WINDOW_OP(void, rt.show(label_)); }
Result<void> Window::hide() const { return ZEVA_WINDOW_OP(void, rt.hide(label_)); }
Result<void> Window::set_focus() const { return ZEVA_WINDOW_OP(void, rt.set_focus(label_)); }
Result<void> Window::unminimize() const { return ZEVA_WINDOW_OP(void, rt.unminimize(label_)); }
Result<void> Window::close() const { return ZEVA_WINDOW_OP(void, rt.close_window(label_)); }
Result<bool> Window::is_visible() const { return ZEVA_WINDOW_OP(bool, rt.is_visible(label_)); }
Result<void> Window::set_decorations(bool on) const { return ZEVA_WINDOW_OP(void, rt.set_decorations(label_, on)); }
Result<void> Window::set_always_on_top(bool on) const { return ZEVA_WINDOW_OP(void, rt.set_always_on_top(label_, on)); }
Result<void> Window::set_size(LogicalSize s) const { return ZEVA_WINDOW_OP(void, rt.set_size(label_, s)); }
Result<LogicalSize> Window::size() const { return ZEVA_WINDOW_OP(LogicalSize, rt.size(label_)); }
Result<void> Window::set_position(LogicalPosition p) const { return ZEVA_WINDOW_OP(void, rt.set_position(label_, p)); }
Result<LogicalPosition> Window::position() const { return ZEVA_WINDOW_OP(LogicalPosition, rt.position(label_)); }
Result<void> Window::navigate(const std::string& url) const { return ZEVA_WINDOW_OP(void, rt.navigate(label_, url)); }
Result<std::string> Window::url() const { return ZEVA_WINDOW_OP(std::string, rt.url(label_)); }
Result<void> Window::eval(const std::string& script) const { return ZEVA_WINDOW_OP(void, rt.eval(label_, script)); }
Result<void> Window::load_html(const std::string& html) const { return ZEVA_WINDOW_OP(void, rt.load_html(label_, html)); }

#undef ZEVA_WINDOW_OP

void Window::eval_with_result_async(const std::string& script, std::function<void(Result<Json>)> done) const {
  if (!core_) {
    done(fail("the application has ended"));
    return;
  }
  auto core = core_;
  auto label = label_;
  AppHandle(core_).run_on_ui([core, label, script, done]() mutable {
    auto r = core->rt->eval_with_result(label, script, done);
    if (!r) done(unexpected(std::move(r).error()));
  });
}

Result<Json> Window::eval_with_result(const std::string& script, std::chrono::milliseconds timeout) const {
  if (!core_) return fail("the application has ended");
  if (core_->rt->is_ui_thread()) return fail("a script result cannot be awaited on the UI thread");
  auto prom = std::make_shared<std::promise<Result<Json>>>();
  auto fut = prom->get_future();
  auto once = std::make_shared<std::once_flag>();
  // Only the callback holds the promise: if the loop ends and drops it, the wait ends at once.
  eval_with_result_async(script, [prom = std::move(prom), once](Result<Json> r) {
    std::call_once(*once, [&] { prom->set_value(std::move(r)); });
  });
  if (fut.wait_for(timeout) != std::future_status::ready) return fail("timed out waiting for the script's result");
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return fail("the event loop has ended");
  }
}

void Window::print_async(const PrintSettings& settings, std::function<void(Result<void>)> done) const {
  if (!core_) {
    done(fail("the application has ended"));
    return;
  }
  auto core = core_;
  auto label = label_;
  AppHandle(core_).run_on_ui([core, label, settings, done]() mutable {
    auto r = core->rt->print(label, settings, done);
    if (!r) done(unexpected(std::move(r).error()));
  });
}

Result<void> Window::print(const PrintSettings& settings, std::chrono::milliseconds timeout) const {
  if (!core_) return fail("the application has ended");
  if (core_->rt->is_ui_thread()) return fail("a print cannot be awaited on the UI thread");
  auto prom = std::make_shared<std::promise<Result<void>>>();
  auto fut = prom->get_future();
  auto once = std::make_shared<std::once_flag>();
  print_async(settings, [prom = std::move(prom), once](Result<void> r) {
    std::call_once(*once, [&] { prom->set_value(std::move(r)); });
  });
  if (fut.wait_for(timeout) != std::future_status::ready) return fail("timed out waiting for the print");
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return fail("the event loop has ended");
  }
}

// ---------------------------------------------------------------------------------------------
// AppHandle

const AppPaths& AppHandle::paths() const { return core_->paths; }
const config::Context& AppHandle::context() const { return core_->ctx; }
zeva::Runtime& AppHandle::runtime() const { return *core_->pools; }
Clock& AppHandle::clock() const { return core_->pools->clock(); }
const std::vector<std::string>& AppHandle::args() const { return core_->args; }
std::string AppHandle::runtime_name() const { return core_->rt->name() + " 1"; }

void AppHandle::emit(std::string_view event, const Json& payload) const { core_->emit_event(event, payload, nullptr); }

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
  return r ? std::move(r).value() : std::vector<std::string>{};
}

Result<Window> AppHandle::create_window(const config::WindowConfig& cfg, std::vector<std::string> extra) const {
  auto core = core_;
  TRY_VOID(on_ui<void>(core_, [&](WindowRuntime& rt) -> Result<void> {
    if (rt.has_window(cfg.label)) return fail(fmt::format("a window with the label `{}` already exists", cfg.label));
    TRY_VOID(rt.create_window(cfg, core->init_for(extra)));
    for (const auto& m : core->modules) m->window_created(AppHandle(core), cfg.label);
    return {};
  }));
  return Window(core_, cfg.label);
}

Result<Window> AppHandle::create_bare_window(const config::WindowConfig& cfg) const {
  TRY_VOID(on_ui<void>(core_, [&](WindowRuntime& rt) -> Result<void> {
    if (rt.has_window(cfg.label)) return fail(fmt::format("a window with the label `{}` already exists", cfg.label));
    return rt.create_window(cfg, WebviewInit{});
  }));
  return Window(core_, cfg.label);
}

Channel AppHandle::channel(const std::string& webview, uint32_t id) const {
  auto c = std::make_shared<Channel::Core>();
  c->app = core_;
  c->webview = webview;
  c->document = core_->document_of(webview);
  c->id = id;
  return Channel(std::move(c));
}

std::shared_ptr<void> AppHandle::state_any(std::type_index t) const {
  auto it = core_->states.find(t);
  return it == core_->states.end() ? nullptr : it->second;
}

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
void AppHandle::run_on_ui(std::function<void()> fn) const {
  if (on_ui_thread()) fn(); else post_ui(std::move(fn));
}
void AppHandle::exit(int code) const { core_->rt->exit(code); }
void AppHandle::restart() const { core_->rt->exit(kRestartExitCode); }

// ---------------------------------------------------------------------------------------------
// AppCore: the router and the runtime's host

Module* AppCore::module(std::string_view name) const {
  for (const auto& m : modules)
    if (m->name() == name) return m.get();
  return nullptr;
}

WebviewInit AppCore::init_for(const std::vector<std::string>& extra) const {
  WebviewInit init;
  init.scripts = base_scripts;
  init.scripts.insert(init.scripts.end(), extra.begin(), extra.end());
  init.invoke_key = invoke_key;
  return init;
}

void AppCore::emit_event(std::string_view event, const Json& payload, const std::string* webview) {
  for (auto& [wv, handlers] : listeners.targets(event, webview)) {
    rt->deliver(wv, EventMessage{std::string(event), payload, std::move(handlers)});
  }
}

void AppCore::on_page_call(IncomingCall call) {
  if (call.invoke_key != invoke_key) {
    // Never print either key: only that a mismatch happened.
    call.responder.abandon();
    std::fprintf(stderr, "IPC call dropped: the invoke key did not match\n");
    return;
  }
  const CallerIdentity& who = call.caller;
  auto grants = authority->check(call.command, who.window, who.webview, who.url);
  if (!grants) {
    call.responder.answer(IpcAnswer::err(fmt::format("Command {} not allowed by ACL", call.command)));
    return;
  }
  try {
    if (starts_with(call.command, "plugin:")) {
      std::string_view rest = std::string_view(call.command).substr(7);
      size_t bar = rest.find('|');
      std::string_view mod = rest.substr(0, bar);
      std::string_view cmd = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
      cmd = cmd.substr(0, cmd.find('|'));
      Module* m = module(mod);
      if (m) {
        ModuleCall mc{handle(), who, std::string(cmd), call.command, std::move(call.body), std::move(*grants), call.responder};
        if (m->handle(mc)) return;
      }
      call.responder.answer(IpcAnswer::err(fmt::format("Command {} not found", cmd)));
      return;
    }
    if (invoke && invoke(handle(), call)) return;
    call.responder.answer(IpcAnswer::err(fmt::format("Command {} not found", call.command)));
  } catch (const std::exception& e) {
    logf(Level::Error, kTarget, "[ZEVA Desktop] command {} panicked: {}", call.command, e.what());
    call.responder.answer(IpcAnswer::err(panic_text(e.what())));
  } catch (...) {
    call.responder.answer(IpcAnswer::err(panic_text("unknown exception")));
  }
}

uint64_t AppCore::document_of(const std::string& webview) const {
  std::lock_guard lk(documents_mu_);
  auto it = documents_.find(webview);
  return it == documents_.end() ? 0 : it->second;
}

void AppCore::next_document(const std::string& webview) {
  std::lock_guard lk(documents_mu_);
  ++documents_[webview];
}

void AppCore::on_page_load(const PageLoadEvent& ev) {
  // A new document starts with no listeners and none of the old page's channels: the old page's ids
  // mean nothing to it.
  if (ev.phase == LoadPhase::Started) {
    listeners.remove_webview(ev.webview);
    next_document(ev.webview);
  }
  if (page_load) page_load(handle(), ev);
}

NewWindowDecision AppCore::on_new_window(const NewWindowRequest& req) {
  return new_window ? new_window(handle(), req) : NewWindowDecision::Deny;
}

void AppCore::on_window_event(const WindowEvent& ev) {
  if (ev.kind == WindowEventKind::Destroyed) {
    listeners.remove_webview(ev.window);
    next_document(ev.window);
  }
}

void AppCore::on_tray(const TrayEvent& ev) {
  std::function<void(const TrayEvent&)> h;
  {
    std::lock_guard lk(tray_mu);
    auto it = tray_handlers.find(ev.tray);
    if (it != tray_handlers.end()) h = it->second;
  }
  if (h) h(ev);
}

// ---------------------------------------------------------------------------------------------
// Builder and run

struct AppBuilder::Parts {
  std::vector<std::shared_ptr<Module>> modules;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  InvokeHandler invoke;
  SetupStep setup;
  PageLoadHook page_load;
  NewWindowHook new_window;
  std::vector<std::string> args;
  std::optional<AppPaths> paths;
  std::shared_ptr<zeva::Runtime> pools;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::module(std::shared_ptr<Module> m) { parts_->modules.push_back(std::move(m)); return *this; }
AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) { parts_->page_load = std::move(hook); return *this; }
AppBuilder& AppBuilder::on_new_window(NewWindowHook hook) { parts_->new_window = std::move(hook); return *this; }
AppBuilder& AppBuilder::invoke_handler(InvokeHandler h) { parts_->invoke = std::move(h); return *this; }
AppBuilder& AppBuilder::setup(SetupStep step) { parts_->setup = std::move(step); return *this; }
AppBuilder& AppBuilder::args(std::vector<std::string> argv) { parts_->args = std::move(argv); return *this; }
AppBuilder& AppBuilder::paths(AppPaths p) { parts_->paths = std::move(p); return *this; }
AppBuilder& AppBuilder::pools(std::shared_ptr<zeva::Runtime> r) { parts_->pools = std::move(r); return *this; }
AppBuilder& AppBuilder::manage_any(std::type_index t, std::shared_ptr<void> s) {
  if (parts_->states.count(t)) invariant_failed("a state of this type is already managed");
  parts_->states[t] = std::move(s);
  return *this;
}

Result<App> AppBuilder::build(config::Context ctx, std::unique_ptr<WindowRuntime> runtime) {
  auto core = std::make_shared<AppCore>();
  Parts& p = *parts_;
  if (p.paths) {
    core->paths = *p.paths;
  } else {
    core->paths = TRY(AppPaths::for_user(ctx.config.identifier));
  }
  core->folders = ScopeFolders::from(core->paths, ctx.config.identifier);
  core->pools = p.pools ? p.pools : std::make_shared<zeva::Runtime>();
  core->args = std::move(p.args);
  core->modules = std::move(p.modules);
  core->states = std::move(p.states);
  core->invoke = std::move(p.invoke);
  core->setup = std::move(p.setup);
  core->page_load = std::move(p.page_load);
  core->new_window = std::move(p.new_window);
  core->authority = TRY(Authority::build(ctx.access, ctx.config.frontend_dist.text));
  core->invoke_key = random_key();
  for (const auto& s : ctx.global_api_scripts) core->base_scripts.push_back(s.text);
  core->ctx = std::move(ctx);
  core->rt = std::move(runtime);
  return App(std::move(core));
}

Result<int> App::run() {
  auto core = core_;
  core->rt->attach(core.get());
  std::string failure;
  int code = core->rt->run([core, &failure] {
    AppHandle h = core->handle();
    for (const auto& m : core->modules) {
      if (auto r = m->start(h); !r) {
        failure = fmt::format("Failed to setup app: {}", r.error());
        core->rt->exit(101);
        return;
      }
    }
    for (const auto& w : core->ctx.config.windows) {
      if (!w.create) continue;
      if (auto r = core->rt->create_window(w, core->init_for({})); !r) {
        failure = r.error();
        core->rt->exit(101);
        return;
      }
      for (const auto& m : core->modules) m->window_created(h, w.label);
    }
    if (core->setup) {
      if (auto r = core->setup(h); !r) {
        failure = fmt::format("Failed to setup app: {}", r.error());
        core->rt->exit(101);
        return;
      }
    }
  });
  AppHandle h = core->handle();
  for (auto it = core->modules.rbegin(); it != core->modules.rend(); ++it) (*it)->stop(h);
  // What the program handed over may hold the application; the loop is over, let it go.
  {
    std::lock_guard lk(core->tray_mu);
    core->tray_handlers.clear();
  }
  core->setup = nullptr;
  core->invoke = nullptr;
  core->page_load = nullptr;
  core->new_window = nullptr;
  if (!failure.empty()) return fail(failure);
  return code;
}

}  // namespace zeva::shell
