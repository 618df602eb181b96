// The window and webview modules: what a frameless window's page needs to be a window (drag,
// minimize, maximize, restore, close, show, hide, focus, center, title, size, position, state).
#include <cmath>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "shell/app_core.hpp"
#include "shell/modules/core_modules.hpp"
#include "shell/modules/module_answer.hpp"
#include "shell/modules/window_state.hpp"

namespace zeva::shell {
namespace {

// What one command's handler works with. It lives on the stack of WindowModule::handle for the
// length of the call and refers to the call itself, so a handler must not keep it. The label is
// the target window: the caller's own unless the arguments name another.
struct Ctx {
  ModuleCall& call;
  ArgReader args;
  std::shared_ptr<AppCore> core;
  std::string label;
};

using Handler = std::function<Result<Json>(Ctx&)>;
using Pair = std::pair<double, double>;

// Rounds to whole numbers, halves away from zero: a width of 1279.5 becomes 1280 and a coordinate
// of -0.5 becomes -1.
Json size_json(double w, double h) { return Json{{"width", std::lround(w)}, {"height", std::lround(h)}}; }
Json pos_json(double x, double y) { return Json{{"x", std::lround(x)}, {"y", std::lround(y)}}; }

// Size and position are rounded like a window's, while the scale factor keeps its fraction.
Json monitor_json(const MonitorInfo& m) {
  Json j = Json::object();
  j["name"] = m.name;
  j["size"] = size_json(m.width, m.height);
  j["position"] = pos_json(m.x, m.y);
  j["scaleFactor"] = m.scale;
  return j;
}

template <class T, class Op>
Result<T> rt_op(Ctx& c, Op&& op) {
  // Hands the operation to the UI side with the target label filled in. The lambda captures by
  // reference, which works because the operation's result is what this call returns, so the locals
  // outlive it.
  return on_ui<T>(c.core, [&](WindowRuntime& rt) -> Result<T> { return op(rt, c.label); });
}

// A {width, height} or {x, y} value, bare or tagged Logical/Physical (both taken as pixels here: the
// runtimes work at scale 1 on this desktop unless they say otherwise).
Result<std::pair<double, double>> read_pair(const Json& v, const char* a, const char* b, std::string_view record) {
  // Only an object with exactly one member can be a tagged value: {"Logical": {"width": 800,
  // "height": 600}} is unwrapped to its inner object, while {"width": 800, "height": 600} has two
  // members and is read as it stands. The tag itself changes nothing in the numbers.
  const Json* inner = &v;
  if (v.is_object() && v.size() == 1) {
    if (v.contains("Logical")) inner = &v["Logical"];
    else if (v.contains("Physical")) inner = &v["Physical"];
  }
  RecordReader r(*inner, record, {a, b});
  TRY_VOID(r.check());
  double x = TRY(r.required<double>(a, jsonread::f64));
  double y = TRY(r.required<double>(b, jsonread::f64));
  // Neither the range comparisons nor the rounding done later has a useful result for infinity or
  // NaN, so both are refused here for all callers.
  if (!std::isfinite(x) || !std::isfinite(y)) return fail(fmt::format("{} must be finite", record));
  return std::make_pair(x, y);
}

Handler unavailable(std::string why) {
  // The reason is captured by value because the handler stays in the static table long after this
  // call. Such a command is still found, so the page gets an error that explains itself instead of
  // an unknown command.
  return [why](Ctx& c) -> Result<Json> { return fail(fmt::format("{}: {}", c.call.command, why)); };
}

// Declared ahead of the table, whose handlers call it; the definition follows the table.
Result<config::WindowConfig> configured(Ctx& c);

const std::map<std::string, Handler, std::less<>>& window_table() {
  // Built at the first call, which C++ makes thread-safe for a local static, and constant
  // afterwards. Handlers keep no state between calls: what they need arrives in Ctx.
  static const std::map<std::string, Handler, std::less<>> t = {
      {"show", [](Ctx& c) { return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) { return rt.show(l); })); }},
      {"hide", [](Ctx& c) { return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) { return rt.hide(l); })); }},
      {"close", [](Ctx& c) { return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) { return rt.close_window(l); })); }},
      {"destroy", [](Ctx& c) { return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) { return rt.close_window(l); })); }},
      {"set_focus", [](Ctx& c) { return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) { return rt.set_focus(l); })); }},
      {"minimize", [](Ctx& c) { return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) { return rt.minimize(l); })); }},
      {"unminimize", [](Ctx& c) { return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) { return rt.unminimize(l); })); }},
      {"maximize", [](Ctx& c) { return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) { return rt.set_maximized(l, true); })); }},
      {"unmaximize", [](Ctx& c) { return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) { return rt.set_maximized(l, false); })); }},
      {"toggle_maximize",
       [](Ctx& c) {
         // The state is read and changed within one UI operation, so no other UI operation can
         // slip in between and make the toggle act on an old answer. If the state cannot be read,
         // nothing is changed.
         return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) -> Result<void> {
           bool m = TRY(rt.is_maximized(l));
           return rt.set_maximized(l, !m);
         }));
       }},
      {"center", [](Ctx& c) { return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) { return rt.center(l); })); }},
      {"start_dragging", [](Ctx& c) { return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) { return rt.start_dragging(l); })); }},
      {"set_title",
       [](Ctx& c) -> Result<Json> {
         // Arguments are read before the UI is involved, here and in the setters below, so a
         // missing or ill-typed value fails without touching the window.
         std::string t = TRY(c.args.text("value"));
         return null_answer(rt_op<void>(c, [&](WindowRuntime& rt, auto& l) { return rt.set_title(l, t); }));
       }},
      {"title", [](Ctx& c) { return json_answer(rt_op<std::string>(c, [](WindowRuntime& rt, auto& l) { return rt.title(l); })); }},
      {"set_always_on_top",
       [](Ctx& c) -> Result<Json> {
         bool on = TRY(c.args.boolean("value"));
         return null_answer(rt_op<void>(c, [&](WindowRuntime& rt, auto& l) { return rt.set_always_on_top(l, on); }));
       }},
      {"set_decorations",
       [](Ctx& c) -> Result<Json> {
         bool on = TRY(c.args.boolean("value"));
         return null_answer(rt_op<void>(c, [&](WindowRuntime& rt, auto& l) { return rt.set_decorations(l, on); }));
       }},
      {"set_fullscreen",
       [](Ctx& c) -> Result<Json> {
         bool on = TRY(c.args.boolean("value"));
         return null_answer(rt_op<void>(c, [&](WindowRuntime& rt, auto& l) { return rt.set_fullscreen(l, on); }));
       }},
      // The page's size and position are held to the screens as a remembered one is.
      {"set_size",
       [](Ctx& c) -> Result<Json> {
         auto wh = TRY(c.args.with<Pair>("value", [](const Json& v) { return read_pair(v, "width", "height", "Size"); }));
         const config::WindowConfig cfg = window_config(c.call.app, c.label);
         return null_answer(rt_op<void>(c, [&](WindowRuntime& rt, auto& l) -> Result<void> {
           LogicalSize size{wh.first, wh.second};
           // Written as a negated "both positive", so zero and negative sides are refused
           // together: 800 by 0 fails.
           if (!(size.width > 0 && size.height > 0)) return fail("window size must be positive");
           // Only the size is proposed, with no position; where the window stands now is passed
           // separately, so the fit can take into account the screen it is on.
           const auto fitted = fit_to_screens({size, std::nullopt}, size, TRY(rt.position(l)), TRY(rt.monitors()), cfg);
           // Without a fitted result the requested size is applied as it is. Only the size is read
           // back, since the position was left out of the proposal.
           return rt.set_size(l, fitted ? *fitted->size : size);
         }));
       }},
      {"set_position",
       [](Ctx& c) -> Result<Json> {
         // Unlike a size, a position may be zero or negative, as on a screen to the left of the
         // first one; being finite is the only condition on the numbers.
         auto xy = TRY(c.args.with<Pair>("value", [](const Json& v) { return read_pair(v, "x", "y", "Position"); }));
         const config::WindowConfig cfg = window_config(c.call.app, c.label);
         return null_answer(rt_op<void>(c, [&](WindowRuntime& rt, auto& l) -> Result<void> {
           LogicalPosition at{xy.first, xy.second};
           // The mirror of set_size: the position is proposed alone and the window's current size
           // says how much room it needs. As there, no fitted result means the request is applied
           // unchanged.
           const auto fitted = fit_to_screens({std::nullopt, at}, TRY(rt.size(l)), at, TRY(rt.monitors()), cfg);
           return rt.set_position(l, fitted ? *fitted->position : at);
         }));
       }},
      {"internal_toggle_maximize",
       [](Ctx& c) {
         // Same steps as toggle_maximize, reachable under a second command name; a change to one
         // belongs in the other too.
         return null_answer(rt_op<void>(c, [](WindowRuntime& rt, auto& l) -> Result<void> {
           bool m = TRY(rt.is_maximized(l));
           return rt.set_maximized(l, !m);
         }));
       }},
      {"is_visible", [](Ctx& c) { return json_answer(rt_op<bool>(c, [](WindowRuntime& rt, auto& l) { return rt.is_visible(l); })); }},
      {"is_maximized", [](Ctx& c) { return json_answer(rt_op<bool>(c, [](WindowRuntime& rt, auto& l) { return rt.is_maximized(l); })); }},
      {"is_minimized", [](Ctx& c) { return json_answer(rt_op<bool>(c, [](WindowRuntime& rt, auto& l) { return rt.is_minimized(l); })); }},
      {"is_fullscreen", [](Ctx& c) { return json_answer(rt_op<bool>(c, [](WindowRuntime& rt, auto& l) { return rt.is_fullscreen(l); })); }},
      {"is_focused", [](Ctx& c) { return json_answer(rt_op<bool>(c, [](WindowRuntime& rt, auto& l) { return rt.is_focused(l); })); }},
      {"is_decorated", [](Ctx& c) { return json_answer(rt_op<bool>(c, [](WindowRuntime& rt, auto& l) { return rt.is_decorated(l); })); }},
      {"is_always_on_top", [](Ctx& c) { return json_answer(rt_op<bool>(c, [](WindowRuntime& rt, auto& l) { return rt.is_always_on_top(l); })); }},
      // What the configuration made the window; the page cannot change these on this program's windows.
      {"is_resizable", [](Ctx& c) -> Result<Json> { return Json(TRY(configured(c)).resizable); }},
      {"is_maximizable", [](Ctx& c) -> Result<Json> { return Json(TRY(configured(c)).maximizable); }},
      {"is_minimizable", [](Ctx& c) -> Result<Json> { return Json(TRY(configured(c)).minimizable); }},
      {"is_closable", [](Ctx& c) -> Result<Json> { return Json(TRY(configured(c)).closable); }},
      {"is_enabled", [](Ctx& c) -> Result<Json> { (void)TRY(configured(c)); return Json(true); }},
      {"inner_size", [](Ctx& c) -> Result<Json> {
         // The runtime reports logical units and the page is given physical pixels, so the size is
         // multiplied by the scale: 800 by 600 at 1.5 answers 1200 by 900. Size and scale come
         // from two separate UI operations.
         auto s = TRY(rt_op<LogicalSize>(c, [](WindowRuntime& rt, auto& l) { return rt.size(l); }));
         double k = TRY(rt_op<double>(c, [](WindowRuntime& rt, auto& l) { return rt.scale_factor(l); }));
         return size_json(s.width * k, s.height * k);
       }},
      {"outer_size", [](Ctx& c) -> Result<Json> {
         // The same computation as inner_size: the runtime offers one size, so a window's frame
         // makes no difference between the two answers.
         auto s = TRY(rt_op<LogicalSize>(c, [](WindowRuntime& rt, auto& l) { return rt.size(l); }));
         double k = TRY(rt_op<double>(c, [](WindowRuntime& rt, auto& l) { return rt.scale_factor(l); }));
         return size_json(s.width * k, s.height * k);
       }},
      {"inner_position", [](Ctx& c) -> Result<Json> {
         // Scaled like the size and rounded only after the multiplication: x = 101 at 1.25 is
         // 126.25 and answers 126.
         auto p = TRY(rt_op<LogicalPosition>(c, [](WindowRuntime& rt, auto& l) { return rt.position(l); }));
         double k = TRY(rt_op<double>(c, [](WindowRuntime& rt, auto& l) { return rt.scale_factor(l); }));
         return pos_json(p.x * k, p.y * k);
       }},
      {"outer_position", [](Ctx& c) -> Result<Json> {
         // Equal to inner_position for the same reason that the two sizes are equal.
         auto p = TRY(rt_op<LogicalPosition>(c, [](WindowRuntime& rt, auto& l) { return rt.position(l); }));
         double k = TRY(rt_op<double>(c, [](WindowRuntime& rt, auto& l) { return rt.scale_factor(l); }));
         return pos_json(p.x * k, p.y * k);
       }},
      {"scale_factor", [](Ctx& c) { return json_answer(rt_op<double>(c, [](WindowRuntime& rt, auto& l) { return rt.scale_factor(l); })); }},
      {"theme", [](Ctx&) -> Result<Json> { return Json("light"); }},
      {"get_all_windows", [](Ctx& c) -> Result<Json> { return Json(c.call.app.window_labels()); }},
      {"available_monitors", [](Ctx& c) -> Result<Json> {
         // Needs no window, so it goes through on_ui directly and ignores the label. The runtime's
         // order is kept, and with no monitors the answer is an empty array.
         auto ms = TRY(on_ui<std::vector<MonitorInfo>>(c.core, [](WindowRuntime& rt) { return rt.monitors(); }));
         Json out = Json::array();
         for (const auto& m : ms) out.push_back(monitor_json(m));
         return out;
       }},
      {"primary_monitor", [](Ctx& c) -> Result<Json> {
         auto ms = TRY(on_ui<std::vector<MonitorInfo>>(c.core, [](WindowRuntime& rt) { return rt.monitors(); }));
         // The first monitor in the runtime's list counts as the primary one; with none at all the
         // answer is null.
         return ms.empty() ? Json(nullptr) : monitor_json(ms.front());
       }},
      {"current_monitor", [](Ctx& c) -> Result<Json> {
         // The window belongs to the monitor that holds its top-left corner, however much of it
         // lies on another.
         auto ms = TRY(on_ui<std::vector<MonitorInfo>>(c.core, [](WindowRuntime& rt) { return rt.monitors(); }));
         auto p = TRY(rt_op<LogicalPosition>(c, [](WindowRuntime& rt, auto& l) { return rt.position(l); }));
         // The left and top edges are inside, the right and bottom edges outside, so neighbours do
         // not overlap: with two screens 1920 wide side by side, x = 1919 is on the first and x =
         // 1920 on the second.
         for (const auto& m : ms)
           if (p.x >= m.x && p.x < m.x + m.width && p.y >= m.y && p.y < m.y + m.height) return monitor_json(m);
         // A corner outside every screen, as when a window is dragged past the left edge, falls
         // back to the first monitor.
         return ms.empty() ? Json(nullptr) : monitor_json(ms.front());
       }},
      {"monitor_from_point", [](Ctx& c) -> Result<Json> {
         double x = TRY(c.args.f64("x")), y = TRY(c.args.f64("y"));
         auto ms = TRY(on_ui<std::vector<MonitorInfo>>(c.core, [](WindowRuntime& rt) { return rt.monitors(); }));
         // Uses the same edge rule as current_monitor, but a point outside every screen answers
         // null instead of falling back to the first.
         for (const auto& m : ms)
           if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return monitor_json(m);
         return Json(nullptr);
       }},
      {"cursor_position", [](Ctx& c) -> Result<Json> {
         // Belongs to no window, so a label in the arguments has no effect on it.
         auto p = TRY(on_ui<LogicalPosition>(c.core, [](WindowRuntime& rt) { return rt.cursor_position(); }));
         return pos_json(p.x, p.y);
       }},
      {"activity_name", unavailable("an Android activity does not exist on Linux")},
      {"scene_identifier", unavailable("an iOS scene does not exist on Linux")},
  };
  return t;
}

Result<config::WindowConfig> configured(Ctx& c) {
  // The window is looked up before its configuration, so a label with no window is an error and
  // not a set of configured values. A failure to ask the UI gives the same "not found" text.
  auto exists = on_ui<bool>(c.core, [&](WindowRuntime& rt) -> Result<bool> { return rt.has_window(c.label); });
  if (!exists || !*exists) return fail(fmt::format("window `{}` not found", c.label));
  return window_config(c.call.app, c.label);
}

}  // namespace

bool WindowModule::handle(ModuleCall& call) {
  const auto& t = window_table();
  auto it = t.find(call.command);
  // False means the command is not one of this module's and nothing was answered. On the other
  // paths the call is answered exactly once and true is returned.
  if (it == t.end()) return false;
  Ctx c{call, ArgReader(call.key, call.body), call.app.core(), call.caller.window};
  auto label = c.args.opt_text("label");
  // A label of the wrong type is an error, while an absent one leaves the caller's window as the
  // target. The comma expression answers first and then returns true.
  if (!label) return answer(call, unexpected(std::move(label).error())), true;
  if (*label) c.label = **label;
  // The handler has finished and given its result before the answer is sent, so the Ctx on this
  // stack is not needed later.
  answer(call, it->second(c));
  return true;
}

bool WebviewModule::handle(ModuleCall& call) {
  ArgReader a(call.key, call.body);
  auto core = call.app.core();
  std::string label = call.caller.webview;
  // The argument replaces the caller's own label only when it is present and readable; otherwise
  // the command applies to the calling web view.
  if (auto l = a.opt_text("label"); l && *l) label = **l;
  const std::string& cmd = call.command;
  if (cmd == "get_all_webviews") {
    // One web view per window, of the same label.
    Json out = Json::array();
    for (const auto& l : call.app.window_labels()) out.push_back(Json{{"windowLabel", l}, {"label", l}});
    answer(call, std::move(out));
  } else if (cmd == "webview_size") {
    // The label is used as a window's label, which works because each window has one web view of
    // the same name.
    auto s = on_ui<LogicalSize>(core, [&](WindowRuntime& rt) { return rt.size(label); });
    if (!s) return answer(call, unexpected(std::move(s).error())), true;
    answer(call, size_json(s->width, s->height));
  } else if (cmd == "webview_position") {
    // The web view fills its window.
    auto exists = on_ui<bool>(core, [&](WindowRuntime& rt) -> Result<bool> { return rt.has_window(label); });
    // Checked although the position is constant, so that an unknown label is an error and not a
    // plausible 0, 0.
    if (!exists || !*exists) return answer(call, fail(fmt::format("webview `{}` not found", label))), true;
    answer(call, pos_json(0, 0));
  } else if (cmd == "internal_toggle_devtools") {
    answer(call, fail("internal_toggle_devtools: the developer tools are turned off in this program"));
  } else if (cmd == "print" || cmd == "create_webview" || cmd == "create_webview_window" || cmd == "reparent" ||
             cmd == "clear_all_browsing_data" || cmd == "set_webview_auto_resize" ||
             cmd == "set_webview_background_color" || cmd == "set_webview_focus" || cmd == "set_webview_position" ||
             cmd == "set_webview_size" || cmd == "set_webview_zoom" || cmd == "webview_close" ||
             cmd == "webview_hide" || cmd == "webview_show") {
    // These names are recognised and refused with a text that names the command; returning false
    // would present them as unknown to the module.
    answer(call, fail(fmt::format("{}: not available to pages in this program", cmd)));
  } else {
    return false;
  }
  return true;
}

}  // namespace zeva::shell
