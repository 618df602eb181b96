#include "shell/modules/window_state.hpp"

#include "shell/modules/store.hpp"

namespace zeva::shell {

void WindowStateModule::window_created(const AppHandle& app, const std::string& label) {
  auto store = SettingsStore::open(app.paths().roaming / file_);
  if (!store) return;  // an unreadable file restores nothing
  auto st = (*store)->get(label);
  if (!st || !st->is_object()) return;
  auto w = app.window(label);
  if (!w) return;
  auto num = [&](const char* k) -> std::optional<double> {
    auto it = st->find(k);
    if (it == st->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  if (flags_ & kStateSize) {
    auto wd = num("width"), ht = num("height");
    if (wd && ht && *wd > 0 && *ht > 0) (void)w->set_size({*wd, *ht});
  }
  if (flags_ & kStatePosition) {
    auto x = num("x"), y = num("y");
    if (x && y) (void)w->set_position({*x, *y});
  }
}

Result<void> WindowStateModule::save(const AppHandle& app) const {
  auto store = TRY(SettingsStore::open(app.paths().roaming / file_));
  for (const auto& label : app.window_labels()) {
    auto w = app.window(label);
    if (!w) continue;
    Json st = Json::object();
    if (flags_ & kStateSize) {
      if (auto s = w->size()) {
        st["width"] = s->width;
        st["height"] = s->height;
      }
    }
    if (flags_ & kStatePosition) {
      if (auto p = w->position()) {
        st["x"] = p->x;
        st["y"] = p->y;
      }
    }
    if (flags_ & kStateMaximized) st["maximized"] = false;
    if (flags_ & kStateFullscreen) st["fullscreen"] = false;
    store->set(label, std::move(st));
  }
  return store->save();
}

void WindowStateModule::stop(const AppHandle& app) { (void)save(app); }

}  // namespace zeva::shell
