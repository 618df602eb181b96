#include "shell/modules/window_state.hpp"

#include <algorithm>
#include <vector>

#include "shell/app_core.hpp"
#include "shell/modules/store.hpp"

namespace zeva::shell {
namespace {

// The smallest size a window is given (a remembered or asked 1 x 1 would leave nothing to grab).
constexpr LogicalSize kSmallestWindow{320, 200};

struct Area {
  double x, y, width, height;
};

// Each screen's work area in the windows' own units (a screen without one: the whole screen).
std::vector<Area> work_areas(const std::vector<MonitorInfo>& monitors) {
  std::vector<Area> out;
  for (const auto& m : monitors) {
    const double k = m.scale > 0 ? m.scale : 1;
    const bool has_work = m.work_width > 0 && m.work_height > 0;
    Area a{(has_work ? m.work_x : m.x) / k, (has_work ? m.work_y : m.y) / k, (has_work ? m.work_width : m.width) / k,
           (has_work ? m.work_height : m.height) / k};
    if (a.width > 0 && a.height > 0) out.push_back(a);
  }
  return out;
}

double overlap(double a, double a_len, double b, double b_len) {
  return std::max(0.0, std::min(a + a_len, b + b_len) - std::max(a, b));
}

// The work area a window at `at` of `size` is given back to: the one it covers most, else the
// primary screen's (the first).
const Area& area_for(const std::vector<Area>& areas, const std::optional<LogicalPosition>& at, LogicalSize size) {
  const Area* best = &areas.front();
  double most = 0;
  for (const auto& a : areas) {
    if (!at) break;
    const double covered = overlap(at->x, size.width, a.x, a.width) * overlap(at->y, size.height, a.y, a.height);
    if (covered > most) {
      most = covered;
      best = &a;
    }
  }
  return *best;
}

// Where a window of `len` starting at `at` lies within [start, start + room]: moved in as far as it
// fits, against the start when it does not fit at all.
double within(double at, double len, double start, double room) { return std::max(start, std::min(at, start + room - len)); }

std::optional<double> number(const Json& st, const char* key) {
  auto it = st.find(key);
  if (it == st.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool state_flag(const Json& st, const char* key) {
  auto it = st.find(key);
  return it != st.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<WindowGeometry> fit_to_screens(WindowGeometry g, LogicalSize now, std::optional<LogicalPosition> now_at,
                                             const std::vector<MonitorInfo>& monitors, const config::WindowConfig& cfg) {
  const std::vector<Area> areas = work_areas(monitors);
  if (areas.empty()) return std::nullopt;
  const LogicalSize asked = g.size.value_or(now);
  const Area& a = area_for(areas, g.position ? g.position : now_at, asked);
  // Held to the work area (a remembered or asked 100000 x 100000 would make the display server
  // allocate gigabytes for one window); a window that is only moved keeps the size it has.
  const LogicalSize real = !g.size ? now
                                   : within_configured_limits(
                                         LogicalSize{std::min(std::max(asked.width, kSmallestWindow.width), a.width),
                                                     std::min(std::max(asked.height, kSmallestWindow.height), a.height)},
                                         cfg);
  if (g.size) g.size = real;
  if (g.position) g.position = LogicalPosition{within(g.position->x, real.width, a.x, a.width), within(g.position->y, real.height, a.y, a.height)};
  return g;
}

config::WindowConfig window_config(const AppHandle& app, const std::string& label) {
  for (const auto& w : app.config().windows)
    if (w.label == label) return w;
  return config::WindowConfig{};
}

RememberedWindow remembered_window(const Json& entry) {
  RememberedWindow r;
  if (!entry.is_object()) return r;
  auto wd = number(entry, "width"), ht = number(entry, "height");
  if (wd && ht && *wd > 0 && *ht > 0) r.size = LogicalSize{*wd, *ht};
  auto x = number(entry, "x"), y = number(entry, "y");
  if (x && y) r.position = LogicalPosition{*x, *y};
  r.maximized = state_flag(entry, "maximized");
  r.fullscreen = state_flag(entry, "fullscreen");
  return r;
}

void WindowStateModule::window_created(const AppHandle& app, const std::string& label) {
  (void)restore(app, label, flags_);  // an unreadable file restores nothing
}

Result<void> WindowStateModule::restore(const AppHandle& app, const std::string& label, uint32_t flags) const {
  auto store = SettingsStore::open(app.paths().roaming / file_);
  if (!store) return unexpected(std::move(store).error());
  auto st = (*store)->get(label);
  if (!st || !st->is_object()) return {};
  auto w = app.window(label);
  if (!w) return fail("window `" + label + "` not found");
  RememberedWindow r = remembered_window(*st);
  if (!(flags & kStateSize)) r.size.reset();
  if (!(flags & kStatePosition)) r.position.reset();
  if (r.size || r.position) {
    // Without the screens' work areas there is nothing to hold a remembered place to: the window
    // keeps the one it was made with.
    auto monitors = on_ui<std::vector<MonitorInfo>>(app.core(), [](WindowRuntime& rt) { return rt.monitors(); });
    const auto fitted = fit_to_screens({r.size, r.position}, w->size().value_or(kSmallestWindow), r.position,
                                       monitors ? *monitors : std::vector<MonitorInfo>{}, window_config(app, label));
    r.size = fitted ? fitted->size : std::nullopt;
    r.position = fitted ? fitted->position : std::nullopt;
  }
  // The size and position first: they are where the window returns to when it leaves the maximized
  // or full-screen state.
  if (r.size) (void)w->set_size(*r.size);
  if (r.position) (void)w->set_position(*r.position);
  if ((flags & kStateMaximized) && r.maximized) (void)w->set_maximized(true);
  if ((flags & kStateFullscreen) && r.fullscreen) (void)w->set_fullscreen(true);
  return {};
}

Result<void> WindowStateModule::save(const AppHandle& app) const { return save(app, flags_); }

Result<void> WindowStateModule::save(const AppHandle& app, uint32_t flags_) const {
  auto store = TRY(SettingsStore::open(app.paths().roaming / file_));
  bool changed = false;
  for (const auto& label : app.window_labels()) {
    auto w = app.window(label);
    if (!w) continue;
    const bool maximized = w->is_maximized().value_or(false);
    const bool fullscreen = w->is_fullscreen().value_or(false);
    // A maximized or full-screen window keeps the size and position it had before, as remembered.
    const Json before = store->get(label).value_or(Json::object());
    const bool keep_geometry = (maximized || fullscreen) && before.is_object();
    Json st = Json::object();
    if (flags_ & kStateSize) {
      if (keep_geometry && number(before, "width") && number(before, "height")) {
        st["width"] = before["width"];
        st["height"] = before["height"];
      } else if (auto s = w->size()) {
        st["width"] = s->width;
        st["height"] = s->height;
      }
    }
    if (flags_ & kStatePosition) {
      if (keep_geometry && number(before, "x") && number(before, "y")) {
        st["x"] = before["x"];
        st["y"] = before["y"];
      } else if (auto p = w->position()) {
        st["x"] = p->x;
        st["y"] = p->y;
      }
    }
    if (flags_ & kStateMaximized) st["maximized"] = maximized;
    if (flags_ & kStateFullscreen) st["fullscreen"] = fullscreen;
    if (st == before) continue;
    store->set(label, std::move(st));
    changed = true;
  }
  // The program's end waits for this save (it syncs the file): when no window changed, none is made.
  if (!changed) return {};
  return store->save();
}

void WindowStateModule::stop(const AppHandle& app) { (void)save(app); }

}  // namespace zeva::shell
