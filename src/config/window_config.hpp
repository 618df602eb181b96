// The settings of one window as the window shell creates it. Sizes and positions are logical pixels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zeva::config {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // "about:blank", an http(s) address, or a path inside the application
  std::string title = "ZEVA window";
  std::optional<std::string> user_agent;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool drag_drop_enabled = true;
  std::optional<Rgba> background_color;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
};

}  // namespace zeva::config
