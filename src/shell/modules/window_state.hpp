// Window-state persistence: remembers each window's size, position, and maximized and full-screen
// states in ".window-state.json" of the roaming data folder, restores them when the window is created
// (a maximized or full-screen window comes back so, over the size and position it had before) and
// saves them when the loop ends. The file is read through the one reader of stored files (a damaged
// one is set aside and the window keeps its configured place). A remembered size and position come
// back held to the work area of the screen the window was on (the primary one when it is on no
// screen now), the size no smaller than 320 x 200: never larger than a screen, never out of sight. Visibility and decorations are never restored: the configuration and
// the program decide them.
#pragma once

#include <optional>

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
