// Window-state persistence: remembers each window's size, position, and maximized and full-screen
// states in ".window-state.json" of the roaming data folder, restores them when the window is created
// (a maximized or full-screen window comes back so, over the size and position it had before) and
// saves them when the loop ends. The file is read through the one reader of stored files (a damaged
// one is set aside and the window keeps its configured place). A remembered size and position come
// back held to the screens as fit_to_screens holds them: never larger than a screen, never out of
// sight. Visibility and decorations are never restored: the configuration and the program decide them.
#pragma once

#include <optional>
#include <vector>

#include "core/json.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace zeva::shell {

// The state flags of the module; the program remembers SIZE | POSITION | MAXIMIZED | FULLSCREEN (39).
enum WindowStateFlags : uint32_t { kStateSize = 1, kStatePosition = 2, kStateMaximized = 4, kStateVisible = 8,
                                   kStateDecorations = 16, kStateFullscreen = 32 };

// What the file remembers of one window: its entry's members of the right type (a size only when
// both sides are above 0); an entry that is not an object remembers nothing.
struct RememberedWindow {
  std::optional<LogicalSize> size;
  std::optional<LogicalPosition> position;
  bool maximized = false;
  bool fullscreen = false;
};
RememberedWindow remembered_window(const Json& entry);

// A size and a position for a window, either of them left as it is.
struct WindowGeometry {
  std::optional<LogicalSize> size;
  std::optional<LogicalPosition> position;
};
// `g` held to the screens' work areas, whoever asks for it (a remembered place, the page): the screen
// is the one the window covers most at g's position (else at `now_at`; the primary one when it covers
// none); the size is held between 320 x 200 and that work area, and then to the window's configured
// limits, which the toolkit enforces over any size asked: the size the window will really have; the
// position is moved so that a window of that size (of its size `now` when g has none) lies in the work
// area as far as it fits. nullopt when no screen reports an area: there is nothing to hold a place to.
std::optional<WindowGeometry> fit_to_screens(WindowGeometry g, LogicalSize now, std::optional<LogicalPosition> now_at,
                                             const std::vector<MonitorInfo>& monitors, const config::WindowConfig& cfg);
// The configuration of the window of `label` (the defaults for a window the configuration does not
// name).
config::WindowConfig window_config(const AppHandle& app, const std::string& label);

class WindowStateModule final : public Module {
 public:
  explicit WindowStateModule(std::string file = ".window-state.json", uint32_t flags = 39)
      : file_(std::move(file)), flags_(flags) {}
  std::string name() const override { return "window-state"; }
  // Page commands (window_state_commands.cpp): filename -> the file's name; save_window_state
  // {flags} -> null; restore_state {label, flags} -> null.
  bool handle(ModuleCall& call) override;
  // Puts the remembered state of one window back (the properties of `flags`); without the screens'
  // work areas from the runtime, no size or position.
  Result<void> restore(const AppHandle& app, const std::string& label, uint32_t flags) const;
  void window_created(const AppHandle& app, const std::string& label) override;
  void stop(const AppHandle& app) override;
  // Saves the state of every window now (the properties of `flags`, by default the module's own).
  Result<void> save(const AppHandle& app) const;
  Result<void> save(const AppHandle& app, uint32_t flags) const;

 private:
  std::string file_;
  uint32_t flags_;
};

}  // namespace zeva::shell
