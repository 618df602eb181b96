// The app information commands: get_app_version and get_platform_info.
#pragma once

#include "core/json.hpp"
#include "shell/commands.hpp"

namespace zeva::app {

// Fixed at build time: the runtime text names our shell and its major version.
inline constexpr std::string_view kShellRuntimeText = "zeva-shell-1";

// The package version as text, "1.0.52124".
std::string get_app_version_corpo(const shell::AppHandle& app);
// {"arch", "os", "platform", "runtime", "version"}, keys in ascending byte order.
Json get_platform_info_corpo(const shell::AppHandle& app);

void register_app_commands(shell::CommandRegistry& reg);

}  // namespace zeva::app
