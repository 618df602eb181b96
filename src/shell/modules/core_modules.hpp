// The shell's core modules that the page reaches as "plugin:<name>|<command>": window, webview, app,
// menu, path, image, resources and tray (events are in event.hpp). Each command answers a result, or
// an error; a command that Linux or this program cannot do answers an error that names it, never
// "not found".
//
// Window commands name their window with `label` (default: the calling window). Sizes and positions
// are physical pixels: {width, height} and {x, y}; setters take them bare or tagged
// ({"Logical": {...}} or {"Physical": {...}}). Monitors are {name, size, position, scaleFactor}.
#pragma once

#include <memory>
#include <vector>

#include "shell/app.hpp"

namespace zeva::shell {

class WindowModule final : public Module {
 public:
  std::string name() const override { return "window"; }
  bool handle(ModuleCall& call) override;
};

class WebviewModule final : public Module {
 public:
  std::string name() const override { return "webview"; }
  bool handle(ModuleCall& call) override;
};

class AppInfoModule final : public Module {
 public:
  std::string name() const override { return "app"; }
  bool handle(ModuleCall& call) override;
};

class MenuModule final : public Module {
 public:
  std::string name() const override { return "menu"; }
  bool handle(ModuleCall& call) override;
};

class PathModule final : public Module {
 public:
  std::string name() const override { return "path"; }
  bool handle(ModuleCall& call) override;
};

class ImageModule final : public Module {
 public:
  std::string name() const override { return "image"; }
  bool handle(ModuleCall& call) override;
};

class TrayModule final : public Module {
 public:
  std::string name() const override { return "tray"; }
  bool handle(ModuleCall& call) override;
};

// Every core module above plus resources, in a fixed order.
std::vector<std::shared_ptr<Module>> core_modules();

// The version of this window shell, as the app module reports it.
inline constexpr std::string_view kShellVersion = "1.0.0";

}  // namespace zeva::shell
