// Windows by label: every operation runs on the UI thread.
#include <future>

#include "shell/app_core.hpp"

namespace zeva::shell {


// The explicit Result<T> return type lets each expression be converted to it, whatever rt's method
// returns. The lambda captures label_ and the arguments by reference, so on_ui must not return
// while it can still run. Commas in expr are harmless only inside parentheses, as in
// rt.show(label_).
#define ZEVA_WINDOW_OP(T, expr) on_ui<T>(core_, [&](WindowRuntime& rt) -> Result<T> { return expr; })

Result<void> Window::show() const { return ZEVA_WINDOW_OP(void, rt.show(label_)); }
Result<void> Window::hide() const { return ZEVA_WINDOW_OP(void, rt.hide(label_)); }
Result<void> Window::set_focus() const { return ZEVA_WINDOW_OP(void, rt.set_focus(label_)); }
Result<void> Window::unminimize() const { return ZEVA_WINDOW_OP(void, rt.unminimize(label_)); }
Result<void> Window::close() const { return ZEVA_WINDOW_OP(void, rt.close_window(label_)); }
Result<bool> Window::is_visible() const { return ZEVA_WINDOW_OP(bool, rt.is_visible(label_)); }
Result<void> Window::set_decorations(bool on) const { return ZEVA_WINDOW_OP(void, rt.set_decorations(label_, on)); }
Result<void> Window::set_always_on_top(bool on) const { return ZEVA_WINDOW_OP(void, rt.set_always_on_top(label_, on)); }
Result<void> Window::set_maximized(bool on) const { return ZEVA_WINDOW_OP(void, rt.set_maximized(label_, on)); }
Result<bool> Window::is_maximized() const { return ZEVA_WINDOW_OP(bool, rt.is_maximized(label_)); }
Result<void> Window::set_fullscreen(bool on) const { return ZEVA_WINDOW_OP(void, rt.set_fullscreen(label_, on)); }
Result<bool> Window::is_fullscreen() const { return ZEVA_WINDOW_OP(bool, rt.is_fullscreen(label_)); }
Result<void> Window::set_size(LogicalSize s) const { return ZEVA_WINDOW_OP(void, rt.set_size(label_, s)); }
Result<LogicalSize> Window::size() const { return ZEVA_WINDOW_OP(LogicalSize, rt.size(label_)); }
Result<void> Window::set_position(LogicalPosition p) const { return ZEVA_WINDOW_OP(void, rt.set_position(label_, p)); }
Result<LogicalPosition> Window::position() const { return ZEVA_WINDOW_OP(LogicalPosition, rt.position(label_)); }
Result<void> Window::center() const { return ZEVA_WINDOW_OP(void, rt.center(label_)); }
Result<void> Window::set_skip_taskbar(bool skip) const { return ZEVA_WINDOW_OP(void, rt.set_skip_taskbar(label_, skip)); }
Result<void> Window::navigate(const std::string& url) const { return ZEVA_WINDOW_OP(void, rt.navigate(label_, url)); }
Result<std::string> Window::url() const { return ZEVA_WINDOW_OP(std::string, rt.url(label_)); }
Result<void> Window::eval(const std::string& script) const { return ZEVA_WINDOW_OP(void, rt.eval(label_, script)); }
Result<void> Window::load_html(const std::string& html) const { return ZEVA_WINDOW_OP(void, rt.load_html(label_, html)); }

#undef ZEVA_WINDOW_OP

// Failures and results both arrive through `done`. With no core it is called at once on the
// caller's thread; otherwise the work is queued for the UI thread and this method returns.
void Window::eval_with_result_async(const std::string& script, std::function<void(Result<Json>)> done) const {
  if (!core_) {
    done(fail("the application has ended"));
    return;
  }
  // Copies, because the queued task may run after this Window and the caller's arguments are gone.
  auto core = core_;
  auto label = label_;
  AppHandle(core_).run_on_ui([core, label, script, done]() mutable {
    auto r = core->rt->eval_with_result(label, script, done);
    // A call that fails at once is reported here, through the same callback that was handed to the
    // runtime.
    if (!r) done(unexpected(std::move(r).error()));
  });
}

// Blocks on a future that the asynchronous form fulfils. The timeout covers the wait for the UI
// thread as well as the script's own run.
Result<Json> Window::eval_with_result(const std::string& script, std::chrono::milliseconds timeout) const {
  if (!core_) return fail("the application has ended");
  // The result is produced by a task on the UI thread, so waiting there would hold up the very
  // task being waited for.
  if (core_->rt->is_ui_thread()) return fail("a script result cannot be awaited on the UI thread");
  auto prom = std::make_shared<std::promise<Result<Json>>>();
  auto fut = prom->get_future();
  // A promise accepts one value and throws on a second. The flag is shared by all copies of the
  // callback, so a repeated call is ignored.
  auto once = std::make_shared<std::once_flag>();
  // Only the callback holds the promise: if the loop ends and drops it, the wait ends at once.
  eval_with_result_async(script, [prom = std::move(prom), once](Result<Json> r) {
    std::call_once(*once, [&] { prom->set_value(std::move(r)); });
  });
  // Giving up does not cancel the script. A late answer still finds a live promise and goes
  // unread.
  if (fut.wait_for(timeout) != std::future_status::ready) return fail("timed out waiting for the script's result");
  try {
    // A promise destroyed without a value makes the future ready too, and get() then throws the
    // future_error caught below.
    return fut.get();
  } catch (const std::future_error&) {
    return fail("the event loop has ended");
  }
}

// Same path as eval_with_result_async: `done` gets the missing-core failure at once, or the
// print's outcome from the UI thread's task.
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

// Waits for print_async in the way eval_with_result waits for a script, with the same refusal on
// the UI thread.
Result<void> Window::print(const PrintSettings& settings, std::chrono::milliseconds timeout) const {
  if (!core_) return fail("the application has ended");
  if (core_->rt->is_ui_thread()) return fail("a print cannot be awaited on the UI thread");
  auto prom = std::make_shared<std::promise<Result<void>>>();
  auto fut = prom->get_future();
  auto once = std::make_shared<std::once_flag>();
  // The promise is moved into the callback so that no copy stays in this frame; one left here
  // would turn a dropped callback into a full timeout.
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

}  // namespace zeva::shell
