#include "shell/modules/window_state.hpp"

#include "shell/modules/store.hpp"

namespace zeva::shell {
namespace {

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
  const RememberedWindow r = remembered_window(*st);
  // The size and position first: they are where the window returns to when it leaves the maximized
  // or full-screen state.
  if ((flags & kStateSize) && r.size) (void)w->set_size(*r.size);
  if ((flags & kStatePosition) && r.position) (void)w->set_position(*r.position);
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
