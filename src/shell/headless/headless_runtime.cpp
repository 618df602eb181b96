/*
 * Keeps a whole desktop runtime in memory: windows, trays, clipboard, shortcuts and dialogs are
 * records guarded by mu_ that a test can read back. run() makes its thread the UI thread and works
 * off queue_ until exit() takes effect. Page calls from invoke() and engine events from the play
 * methods reach host_ on that thread. Answers and messages for a page are recorded in deliveries_,
 * and cv_ wakes whoever waits for them. Host calls, answerers and the closing of budgets happen
 * with mu_ released, because they may come back into the runtime.
 */
#include "shell/headless/headless_runtime.hpp"

#include <fmt/format.h>

#include <utility>

namespace zeva::shell {
namespace {

Unexpected<std::string> no_window(const std::string& label) { return fail(fmt::format("window `{}` not found", label)); }

}  // namespace

HeadlessRuntime::HeadlessRuntime() : HeadlessRuntime(Options{}) {}
HeadlessRuntime::HeadlessRuntime(Options opt) : opt_(std::move(opt)) {}
HeadlessRuntime::~HeadlessRuntime() {
  std::map<std::string, std::shared_ptr<AnswerBudget>> budgets;
  {
    // The budgets are moved out under the lock and closed after it, since the responder that
    // invoke() builds takes mu_ itself.
    std::lock_guard lk(mu_);
    budgets.swap(budgets_);
  }
  // Outside the lock: work dropped here answers its page through this runtime.
  for (auto& [webview, b] : budgets) b->close();
}

// Before run() no thread counts as the UI thread. ui_set_ is not cleared when run() returns, so
// the thread that ran the loop still counts as the UI thread afterwards.
bool HeadlessRuntime::is_ui_thread() const { return ui_set_.load() && std::this_thread::get_id() == ui_thread_; }

// Work may be queued before run() starts; it then waits for the loop. When the loop has ended, fn
// is destroyed as a parameter, after the lock guard is gone, so destructors that come back into
// the runtime do not meet a held mu_.
void HeadlessRuntime::push(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;  // dropping fn breaks whatever promise it holds: waiters learn the loop ended
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void HeadlessRuntime::post(std::function<void()> fn) { push(std::move(fn)); }

// The first exit in the queue decides: after exit(3) and exit(5), run() returns 3 and the second
// job is dropped with the rest of the queue.
void HeadlessRuntime::exit(int code) {
  // Queued like any other work, so what was posted before runs first.
  push([this, code] {
    std::lock_guard lk(mu_);
    if (!exit_code_) exit_code_ = code;
  });
}

int HeadlessRuntime::run(std::function<void()> on_started) {
  // The thread id is written before ui_set_, and is_ui_thread() reads them the other way round, so
  // a thread that sees the flag also sees the id.
  ui_thread_ = std::this_thread::get_id();
  ui_set_ = true;
  // Runs before started_ is set, so a wait_started() that returns true means that on_started has
  // finished. Work that it posts waits in the queue until the loop below begins.
  if (on_started) on_started();
  {
    std::lock_guard lk(mu_);
    started_ = true;
  }
  cv_.notify_all();
  int code = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      // Both conditions are needed: exit_code_ alone must also end the wait, because the queue may
      // be empty once the exit job has run.
      cv_.wait(lk, [&] { return !queue_.empty() || exit_code_.has_value(); });
      // exit() was queued behind what came before it; whatever was queued after it is dropped.
      if (exit_code_) {
        code = *exit_code_;
        break;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run with mu_ released, so that a job may post more work or call any method that locks. The
    // job is also destroyed unlocked, at the end of this turn of the loop.
    job();
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    // ended_ is set and the queue emptied under one lock: a concurrent push() either gets its job
    // into the dropped ones or sees ended_ and drops it itself. No job can be left in queue_
    // afterwards.
    ended_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  dropped.clear();  // outside the lock: destroying a job may answer a page
  return code;
}

bool HeadlessRuntime::wait_started(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // An ended loop also stops the wait, so that a caller does not sit out the timeout. The result
  // is still started_, which stays true after the loop has ended.
  return cv_.wait_for(lk, timeout, [&] { return started_ || ended_; }) && started_;
}

void HeadlessRuntime::deliver(const std::string& webview, PageMessage msg) {
  // With recording off nothing is kept, and wait_deliveries() then has nothing new to wait for.
  if (!opt_.record) return;
  {
    std::lock_guard lk(mu_);
    if (!windows_.count(webview)) return;
    // The visit unwraps the message, so that a Delivery holds the event, channel message or
    // channel end directly, beside the answers that invoke() records in the same list.
    std::visit([&](auto&& m) { deliveries_[webview].emplace_back(std::move(m)); }, std::move(msg));
  }
  cv_.notify_all();
}

Result<void> HeadlessRuntime::create_window(const config::WindowConfig& cfg, const WebviewInit& init) {
  std::lock_guard lk(mu_);
  // Refused before anything is changed, so the existing window and its budget stay as they are.
  if (windows_.count(cfg.label)) return fail(fmt::format("a window with the label `{}` already exists", cfg.label));
  WindowState w;
  w.config = cfg;
  w.url = cfg.url;
  w.visible = cfg.visible;
  // A window created hidden never starts focused, even when its configuration asks for focus.
  w.focused = cfg.visible && cfg.focus;
  w.decorations = cfg.decorations;
  w.always_on_top = cfg.always_on_top;
  w.maximized = cfg.maximized;
  w.fullscreen = cfg.fullscreen;
  // The configured size passes through the same limits as a later set_size(), so a window cannot
  // start with a size that it could not be given afterwards.
  w.size = within_configured_limits({cfg.width, cfg.height}, cfg);
  w.position = {cfg.x.value_or(0), cfg.y.value_or(0)};
  w.skip_taskbar = cfg.skip_taskbar;
  w.init_scripts = init.scripts;
  w.title = cfg.title;
  // A bare window (no key) leaves the key that pages of the other windows were given.
  if (!init.invoke_key.empty()) invoke_key_ = init.invoke_key;
  windows_[cfg.label] = std::move(w);
  order_.push_back(cfg.label);
  // windows_, order_ and budgets_ gain and lose a label together under mu_. invoke() and
  // play_load() rely on this when they look up a budget right after finding the window.
  budgets_[cfg.label] = std::make_shared<AnswerBudget>(opt_.answer_budget_bytes);
  return {};
}

bool HeadlessRuntime::has_window(const std::string& label) const {
  std::lock_guard lk(mu_);
  return windows_.count(label) > 0;
}

std::vector<std::string> HeadlessRuntime::window_labels() const {
  std::lock_guard lk(mu_);
  return order_;
}

// The window leaves the maps first, then its budget is closed, then the host is told. An answer
// given while the budget closes still completes its future, but is not recorded, because windows_
// no longer has the label. The host may call back into the runtime, and finds the window already
// gone. What was recorded in deliveries_ before stays readable.
Result<void> HeadlessRuntime::close_window(const std::string& label) {
  std::shared_ptr<AnswerBudget> budget;
  {
    std::lock_guard lk(mu_);
    if (!windows_.erase(label)) return no_window(label);
    order_.erase(std::remove(order_.begin(), order_.end(), label), order_.end());
    if (auto b = budgets_.extract(label)) budget = std::move(b.mapped());
  }
  if (budget) budget->close();
  if (host_) host_->on_window_event(WindowEvent{label, WindowEventKind::Destroyed});
  return {};
}

// Locks mu_ until the calling method returns, finds the window as `w`, and returns the "not found"
// error when there is none. The body must return by itself and must not call a method that locks
// mu_. A comma in the body has to stand inside parentheses, since braces do not keep the
// preprocessor from splitting the argument there. `w` is a mutable reference, so the const getters
// below spell the lookup out.
#define ZEVA_WITH_WINDOW(label, body)                 \
  std::lock_guard lk(mu_);                            \
  auto it = windows_.find(label);                     \
  if (it == windows_.end()) return no_window(label);  \
  WindowState& w = it->second;                        \
  body

Result<void> HeadlessRuntime::show(const std::string& label) { ZEVA_WITH_WINDOW(label, { w.visible = true; return {}; }) }
// A hidden window loses its focus, and show() does not give it back; set_focus() has to be called
// again. minimize() and unminimize() behave in the same way.
Result<void> HeadlessRuntime::hide(const std::string& label) { ZEVA_WITH_WINDOW(label, { w.visible = false; w.focused = false; return {}; }) }
Result<void> HeadlessRuntime::set_focus(const std::string& label) { ZEVA_WITH_WINDOW(label, { w.focused = true; return {}; }) }
Result<void> HeadlessRuntime::unminimize(const std::string& label) { ZEVA_WITH_WINDOW(label, { w.minimized = false; return {}; }) }
Result<bool> HeadlessRuntime::is_visible(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  return it->second.visible;
}
Result<void> HeadlessRuntime::set_decorations(const std::string& label, bool on) { ZEVA_WITH_WINDOW(label, { w.decorations = on; return {}; }) }
Result<void> HeadlessRuntime::set_always_on_top(const std::string& label, bool on) { ZEVA_WITH_WINDOW(label, { w.always_on_top = on; return {}; }) }
// Only the flag changes. The size and position on record stay those of the window in its normal
// state, and the same holds for fullscreen.
Result<void> HeadlessRuntime::set_maximized(const std::string& label, bool on) { ZEVA_WITH_WINDOW(label, { w.maximized = on; return {}; }) }
Result<bool> HeadlessRuntime::is_maximized(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  return it->second.maximized;
}
Result<void> HeadlessRuntime::set_fullscreen(const std::string& label, bool on) { ZEVA_WITH_WINDOW(label, { w.fullscreen = on; return {}; }) }
Result<bool> HeadlessRuntime::is_fullscreen(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  return it->second.fullscreen;
}
Result<void> HeadlessRuntime::set_size(const std::string& label, LogicalSize s) {
  // The limits come from the configuration that the window was created with, so size() may return
  // something other than what was asked for.
  ZEVA_WITH_WINDOW(label, { w.size = within_configured_limits(s, w.config); return {}; })
}
Result<LogicalSize> HeadlessRuntime::size(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  return it->second.size;
}
Result<void> HeadlessRuntime::set_position(const std::string& label, LogicalPosition p) { ZEVA_WITH_WINDOW(label, { w.position = p; return {}; }) }
Result<LogicalPosition> HeadlessRuntime::position(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  return it->second.position;
}
Result<void> HeadlessRuntime::navigate(const std::string& label, const std::string& url) {
  // No engine loads anything: the address is recorded; a test commits it with play_navigation.
  ZEVA_WITH_WINDOW(label, { w.navigations.push_back(url); return {}; })
}
Result<std::string> HeadlessRuntime::url(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  // The configured address until a navigation commits. navigate() does not change it; play_load()
  // does so in its Committed phase, and load_html() sets it to about:blank.
  return it->second.url;
}
Result<void> HeadlessRuntime::eval(const std::string& label, const std::string& script) {
  // The script is only recorded, never run: the evaluator is asked by eval_with_result() alone.
  ZEVA_WITH_WINDOW(label, { w.evaluated.push_back(script); return {}; })
}

#undef ZEVA_WITH_WINDOW

// A missing window is reported by the return value, and `done` is then not called. Otherwise the
// call returns at once and the result reaches `done` from the queue: JSON null without an
// evaluator. The evaluator is copied here, so replacing it later does not affect a script already
// queued. If the loop has ended, `done` is dropped without being called.
Result<void> HeadlessRuntime::eval_with_result(const std::string& label, const std::string& script,
                                               std::function<void(Result<Json>)> done) {
  std::function<Result<Json>(const std::string&, const std::string&)> f;
  {
    std::lock_guard lk(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    it->second.evaluated.push_back(script);
    f = evaluator_;
  }
  // The engine answers later, on the UI thread, like a real one.
  push([label, script, f, done = std::move(done)] { done(f ? f(label, script) : Result<Json>(Json(nullptr))); });
  return {};
}

Result<void> HeadlessRuntime::load_html(const std::string& label, const std::string& html) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  // Changes the record at once, without load events for the host and without a new answer budget;
  // those belong to play_load().
  it->second.html = html;
  it->second.url = "about:blank";
  return {};
}

// The screen of a runtime without one: 1920 x 1080 logical pixels.
Result<void> HeadlessRuntime::center(const std::string& label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  WindowState& w = it->second;
  // An 800 x 600 window goes to (560, 240). The count lets a caller tell a centered window from
  // one that was moved there.
  w.position = {(1920 - w.size.width) / 2, (1080 - w.size.height) / 2};
  ++w.centered;
  return {};
}

Result<void> HeadlessRuntime::set_skip_taskbar(const std::string& label, bool skip) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.skip_taskbar = skip;
  return {};
}

Result<void> HeadlessRuntime::print(const std::string& label, const PrintSettings& settings,
                                    std::function<void(Result<void>)> done) {
  std::function<Result<void>(const std::string&, const PrintSettings&)> f;
  {
    std::lock_guard lk(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    // Recorded even when no printer is set. In that case print() itself succeeds and the failure
    // reaches `done`, so callers have to look at both results.
    it->second.prints.push_back(settings);
    f = printer_;
  }
  push([label, settings, f, done = std::move(done)] {
    done(f ? f(label, settings) : Result<void>(fail("printing is not available in this runtime")));
  });
  return {};
}

// The same lookup as above, but with `auto&`: in a const method `w` becomes a const reference, so
// getters can use it too. The rules for the body are the same.
#define ZEVA_WITH_WINDOW(label, body)                 \
  std::lock_guard lk(mu_);                            \
  auto it = windows_.find(label);                     \
  if (it == windows_.end()) return no_window(label);  \
  auto& w = it->second;                              \
  body

Result<void> HeadlessRuntime::minimize(const std::string& label) { ZEVA_WITH_WINDOW(label, { w.minimized = true; w.focused = false; return {}; }) }
Result<bool> HeadlessRuntime::is_minimized(const std::string& label) const { ZEVA_WITH_WINDOW(label, { return w.minimized; }) }
Result<bool> HeadlessRuntime::is_focused(const std::string& label) const { ZEVA_WITH_WINDOW(label, { return w.focused; }) }
Result<bool> HeadlessRuntime::is_always_on_top(const std::string& label) const { ZEVA_WITH_WINDOW(label, { return w.always_on_top; }) }
Result<bool> HeadlessRuntime::is_decorated(const std::string& label) const { ZEVA_WITH_WINDOW(label, { return w.decorations; }) }
Result<void> HeadlessRuntime::tray_remove(const std::string& tray) {
  std::lock_guard lk(mu_);
  if (!trays_.erase(tray)) return fail(fmt::format("tray `{}` not found", tray));
  return {};
}
Result<void> HeadlessRuntime::tray_set_icon(const std::string& tray, const config::Icon& icon) {
  std::lock_guard lk(mu_);
  auto it = trays_.find(tray);
  if (it == trays_.end()) return fail(fmt::format("tray `{}` not found", tray));
  it->second.icon = icon;
  return {};
}
Result<void> HeadlessRuntime::tray_set_visible(const std::string& tray, bool) {
  std::lock_guard lk(mu_);
  // Checks only that the tray exists; the flag is not recorded.
  if (!trays_.count(tray)) return fail(fmt::format("tray `{}` not found", tray));
  return {};
}
Result<void> HeadlessRuntime::start_dragging(const std::string& label) { ZEVA_WITH_WINDOW(label, { ++w.drags; return {}; }) }
Result<void> HeadlessRuntime::set_title(const std::string& label, const std::string& title) { ZEVA_WITH_WINDOW(label, { w.title = title; return {}; }) }
Result<std::string> HeadlessRuntime::title(const std::string& label) const { ZEVA_WITH_WINDOW(label, { return w.title; }) }
#undef ZEVA_WITH_WINDOW

// Needs no lock, since opt_ is only read once the constructor has set it.
Result<std::vector<MonitorInfo>> HeadlessRuntime::monitors() const { return opt_.monitors; }
Result<LogicalPosition> HeadlessRuntime::cursor_position() const { return LogicalPosition{0, 0}; }
Result<double> HeadlessRuntime::scale_factor(const std::string& label) const {
  // has_window() takes mu_ itself, so the lock must not be held here.
  if (!has_window(label)) return no_window(label);
  return 1.0;
}

Result<void> HeadlessRuntime::clipboard_write_text(const std::string& text) {
  std::lock_guard lk(mu_);
  clip_text_ = text;
  // The clipboard holds one thing at a time: writing text drops the image, and writing an image
  // drops the text. An empty string still counts as text, so reading it back succeeds.
  clip_image_.reset();
  return {};
}
Result<std::string> HeadlessRuntime::clipboard_read_text() {
  std::lock_guard lk(mu_);
  if (!clip_text_) return fail("the clipboard holds no text");
  return *clip_text_;
}
Result<void> HeadlessRuntime::clipboard_write_image(const RgbaImage& image) {
  std::lock_guard lk(mu_);
  clip_image_ = image;
  clip_text_.reset();
  return {};
}
Result<RgbaImage> HeadlessRuntime::clipboard_read_image() {
  std::lock_guard lk(mu_);
  if (!clip_image_) return fail("the clipboard holds no image");
  return *clip_image_;
}
Result<void> HeadlessRuntime::clipboard_clear() {
  std::lock_guard lk(mu_);
  clip_text_.reset();
  clip_image_.reset();
  return {};
}

Result<void> HeadlessRuntime::show_message_dialog(const MessageDialog& d, std::function<void(std::string)> done) {
  std::function<std::string(const MessageDialog&)> f;
  {
    std::lock_guard lk(mu_);
    messages_.push_back(d);
    f = message_answerer_;
  }
  // The answerer runs at once on the calling thread, outside the lock; only `done` goes through
  // the queue. Without an answerer the first button is chosen: "Save" for the buttons "Save" and
  // "Cancel", and an empty text when there are no buttons.
  std::string answer = f ? f(d) : (d.buttons.empty() ? std::string() : d.buttons.front());
  push([done = std::move(done), answer] { done(answer); });
  return {};
}
Result<void> HeadlessRuntime::show_file_dialog(const FileDialog& d,
                                               std::function<void(std::optional<std::vector<std::string>>)> done) {
  std::function<std::optional<std::vector<std::string>>(const FileDialog&)> f;
  {
    std::lock_guard lk(mu_);
    files_.push_back(d);
    f = file_answerer_;
  }
  // As with message dialogs, the answerer is asked before this returns and `done` is called later.
  // Without an answerer `done` receives nullopt.
  auto answer = f ? f(d) : std::nullopt;
  push([done = std::move(done), answer] { done(answer); });
  return {};
}
void HeadlessRuntime::set_message_answerer(std::function<std::string(const MessageDialog&)> f) {
  std::lock_guard lk(mu_);
  message_answerer_ = std::move(f);
}
void HeadlessRuntime::set_file_answerer(std::function<std::optional<std::vector<std::string>>(const FileDialog&)> f) {
  std::lock_guard lk(mu_);
  file_answerer_ = std::move(f);
}
std::vector<MessageDialog> HeadlessRuntime::message_dialogs() const {
  std::lock_guard lk(mu_);
  return messages_;
}
std::vector<FileDialog> HeadlessRuntime::file_dialogs() const {
  std::lock_guard lk(mu_);
  return files_;
}

Result<void> HeadlessRuntime::register_shortcut(const std::string& accelerator, std::function<void(bool)> fired) {
  std::lock_guard lk(mu_);
  if (shortcuts_.count(accelerator)) return fail(fmt::format("the shortcut {} is already registered", accelerator));
  shortcuts_[accelerator] = std::move(fired);
  return {};
}
Result<void> HeadlessRuntime::unregister_shortcut(const std::string& accelerator) {
  std::function<void(bool)> gone;  // dropped outside the lock: it may hold the page's channel
  {
    std::lock_guard lk(mu_);
    auto it = shortcuts_.find(accelerator);
    // An unknown accelerator is no error, so unregistering twice does no harm.
    if (it == shortcuts_.end()) return {};
    gone = std::move(it->second);
    shortcuts_.erase(it);
  }
  return {};
}
// Calls the registered function on the UI thread, with true and then with false, and returns once
// both calls are over. The result is false, and nothing is called, when the accelerator is not
// registered or its function is empty.
bool HeadlessRuntime::play_shortcut(const std::string& accelerator) {
  bool found = false;
  run_on_ui([&] {
    std::function<void(bool)> cb;
    {
      std::lock_guard lk(mu_);
      auto it = shortcuts_.find(accelerator);
      // A copy, so that the function may unregister its own shortcut while it runs without
      // destroying itself.
      if (it != shortcuts_.end()) cb = it->second;
    }
    if (!cb) return;
    found = true;
    cb(true);
    cb(false);
  });
  return found;
}
std::vector<std::string> HeadlessRuntime::shortcuts() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : shortcuts_) out.push_back(k);
  return out;
}

Result<void> HeadlessRuntime::tray_create(const TraySpec& spec) {
  std::lock_guard lk(mu_);
  if (trays_.count(spec.id)) return fail(fmt::format("tray `{}` already exists", spec.id));
  // The stored spec is what the tray setters change and what tray() returns.
  trays_[spec.id] = spec;
  return {};
}
Result<void> HeadlessRuntime::tray_set_tooltip(const std::string& tray, const std::string& text) {
  std::lock_guard lk(mu_);
  auto it = trays_.find(tray);
  if (it == trays_.end()) return fail(fmt::format("tray `{}` not found", tray));
  it->second.tooltip = text;
  return {};
}
Result<void> HeadlessRuntime::tray_set_menu(const std::string& tray, const std::vector<TrayMenuItem>& menu) {
  std::lock_guard lk(mu_);
  auto it = trays_.find(tray);
  if (it == trays_.end()) return fail(fmt::format("tray `{}` not found", tray));
  it->second.menu = menu;
  return {};
}

// ---- the page and the engine

std::future<IpcAnswer> HeadlessRuntime::invoke(const std::string& webview, std::string command, InvokeBody body,
                                               std::optional<std::string> key) {
  // Plays a page's call to the program. The future completes when the host uses the responder, or
  // with an error answer when the window is gone by the time the job runs. The promise is shared
  // by the job and the responder; once both are destroyed without an answer, the future reports a
  // broken promise.
  auto prom = std::make_shared<std::promise<IpcAnswer>>();
  auto fut = prom->get_future();
  uint64_t seq;
  {
    std::lock_guard lk(mu_);
    // Numbered on the calling thread, before queueing, so a recorded Answer can be matched to its
    // call even when answers come back in another order.
    seq = ++next_call_;
  }
  push([this, webview, seq, prom, command = std::move(command), body = std::move(body), key = std::move(key)]() mutable {
    IncomingCall call;
    std::weak_ptr<AnswerBudget> budget;
    {
      std::lock_guard lk(mu_);
      auto it = windows_.find(webview);
      if (it == windows_.end()) {
        prom->set_value(IpcAnswer::err(fmt::format("window `{}` not found", webview)));
        return;
      }
      // The caller's identity is the web view's, as the engine knows it.
      call.caller = CallerIdentity{webview, webview, it->second.url};
      // Without a key of its own the call carries the one from the latest window that was created
      // with a key. Passing a key lets a test play a page that has a different one.
      call.invoke_key = key.value_or(invoke_key_);
      budget = budgets_[webview];
    }
    call.command = std::move(command);
    call.body = std::move(body);
    // The budget is captured weakly, so an outstanding call does not keep the budget of a closed
    // or replaced document alive. If it is gone, the answer simply takes no place in it.
    call.responder = Responder([this, webview, seq, prom, budget](IpcAnswer a) {
      if (auto b = budget.lock()) a.held = AnswerBudget::hold(b, a.bytes());
      // The copy that the page keeps is made outside the lock, which the UI thread's queue takes too:
      // a large answer never holds the UI thread.
      std::optional<Answer> kept;
      if (opt_.record) {
        kept = Answer{seq, a};
        // The recorded copy gives up its place in the budget; otherwise every answer in
        // deliveries_ would fill the budget until a test took it out. The answer that goes to the
        // future keeps its place.
        kept->answer.held.reset();
      }
      {
        std::lock_guard lk(mu_);
        if (kept && windows_.count(webview)) deliveries_[webview].emplace_back(std::move(*kept));
      }
      cv_.notify_all();
      // Comes after the recording, so whoever waits on the future already finds the answer in
      // deliveries(), provided that recording is on and the window still exists.
      prom->set_value(std::move(a));
    }, budget);
    host_->on_page_call(std::move(call));
  });
  return fut;
}

// On the UI thread fn runs directly, since waiting there for a queued job would block the very
// loop that has to run it. From another thread the call blocks until the job is done, which is why
// the callers here can capture their locals by reference. Before run() has started, it waits for
// the loop to begin.
void HeadlessRuntime::run_on_ui(std::function<void()> fn) {
  if (is_ui_thread()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  push([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  try {
    fut.get();
  } catch (const std::future_error&) {
  }
}

// Plays a whole navigation under one id. Without an error, or with an HTTP error, the host sees
// Started, Committed and Finished; with another error, Started and Finished. When the host refuses
// at Started, play_load() has put the id in stopped_, and the two later calls return without
// effect.
void HeadlessRuntime::play_navigation(const std::string& webview, const std::string& url, std::optional<int> status,
                                      LoadError error) {
  uint64_t id = play_load(webview, LoadPhase::Started, url);
  // An HTTP error still brings the server's document; only the other errors stop before any content.
  // A navigation that the program stopped reports nothing more.
  if (error == LoadError::None || error == LoadError::Http) play_load(webview, LoadPhase::Committed, url, id);
  play_load(webview, LoadPhase::Finished, url, id, status, error);
}

// Plays one phase of a load and returns its navigation id. Started draws a new id; the later
// phases have to pass that id on, since the host's refusal is remembered by it. For an unknown
// window nothing is reported and the id comes back as it was passed in.
uint64_t HeadlessRuntime::play_load(const std::string& webview, LoadPhase phase, const std::string& url,
                                    uint64_t navigation, std::optional<int> status, LoadError error) {
  run_on_ui([&] {
    std::shared_ptr<AnswerBudget> gone;
    {
      std::lock_guard lk(mu_);
      auto it = windows_.find(webview);
      if (it == windows_.end()) return;
      if (phase == LoadPhase::Started) navigation = ++next_navigation_;
      else if (stopped_.count(navigation)) return;
      if (phase == LoadPhase::Committed) {
        // Set before the host hears of the commit, so a host that asks for url() from on_page_load
        // sees the new address. Calls queued earlier but run after this also carry it as the
        // caller's address.
        it->second.url = url;
        // A new document, a new budget: the old one's waiting work goes with its document.
        gone = std::exchange(budgets_[webview], std::make_shared<AnswerBudget>(opt_.answer_budget_bytes));
      }
    }
    if (gone) gone->close();  // outside the lock: dropped work answers its page
    if (!host_) return;
    PageLoadEvent ev{webview, url, phase, std::nullopt, LoadError::None, "", navigation};
    if (phase == LoadPhase::Finished) {
      ev.http_status = status;
      ev.error = error;
      if (error != LoadError::None) ev.error_text = "the page could not be loaded";
    }
    host_->on_page_load(ev);
    // Only a start or a redirect can be refused. The host first gets the load event and is then
    // asked; a true from on_navigation lets the load go on.
    if (phase != LoadPhase::Started && phase != LoadPhase::Redirected) return;
    if (host_->on_navigation(NavigationRequest{webview, url, phase == LoadPhase::Redirected, navigation})) return;
    {
      std::lock_guard lk(mu_);
      // Stored before the host is told of the cancellation, so the id already counts as stopped if
      // the host plays another phase from inside that call.
      stopped_.insert(navigation);
    }
    PageLoadEvent stopped{webview, url, LoadPhase::Finished, std::nullopt, LoadError::Cancelled, "stopped by the program",
                          navigation};
    host_->on_page_load(stopped);
  });
  return navigation;
}

NewWindowDecision HeadlessRuntime::play_new_window(const std::string& opener, const std::string& url) {
  // Stays Deny when there is no host to ask.
  NewWindowDecision d = NewWindowDecision::Deny;
  run_on_ui([&] {
    if (host_) d = host_->on_new_window(NewWindowRequest{opener, url});
  });
  return d;
}

void HeadlessRuntime::play_tray(const TrayEvent& ev) {
  run_on_ui([&] {
    if (host_) host_->on_tray(ev);
  });
}

std::vector<HeadlessRuntime::Delivery> HeadlessRuntime::deliveries(const std::string& webview) const {
  std::lock_guard lk(mu_);
  auto it = deliveries_.find(webview);
  return it == deliveries_.end() ? std::vector<Delivery>{} : it->second;
}

// Empties the list but keeps its place in the map, so wait_deliveries() counts only what arrives
// after this call. deliveries() returns a copy and leaves the list as it is.
std::vector<HeadlessRuntime::Delivery> HeadlessRuntime::take_deliveries(const std::string& webview) {
  std::lock_guard lk(mu_);
  auto it = deliveries_.find(webview);
  if (it == deliveries_.end()) return {};
  std::vector<Delivery> out;
  out.swap(it->second);
  return out;
}

bool HeadlessRuntime::wait_deliveries(const std::string& webview, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Woken by deliver() and by the responder of invoke(). n is the length of the whole list,
  // including what was there before the wait: with 2 recorded, waiting for 3 needs one more.
  return cv_.wait_for(lk, timeout, [&] {
    auto it = deliveries_.find(webview);
    return it != deliveries_.end() && it->second.size() >= n;
  });
}

std::shared_ptr<AnswerBudget> HeadlessRuntime::answer_budget(const std::string& webview) const {
  // Null without such a window. A committed load puts a new budget in place and closes the old
  // one, so ask again after a navigation rather than keep the pointer.
  std::lock_guard lk(mu_);
  auto it = budgets_.find(webview);
  return it == budgets_.end() ? nullptr : it->second;
}

std::optional<HeadlessRuntime::WindowState> HeadlessRuntime::window_state(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // A copy taken under the lock: later changes to the window do not show in it.
  return it->second;
}

std::optional<TraySpec> HeadlessRuntime::tray(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

void HeadlessRuntime::set_script_evaluator(std::function<Result<Json>(const std::string&, const std::string&)> f) {
  std::lock_guard lk(mu_);
  // Takes effect for scripts passed to eval_with_result() from now on; those already queued carry
  // the evaluator they were queued with. The same holds for set_printer() and print().
  evaluator_ = std::move(f);
}

void HeadlessRuntime::set_printer(std::function<Result<void>(const std::string&, const PrintSettings&)> f) {
  std::lock_guard lk(mu_);
  printer_ = std::move(f);
}

}  // namespace zeva::shell
