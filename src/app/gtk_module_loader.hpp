// The desktop runtime's module, which the program carries in itself and opens only where a display is
// named: a start without a display never loads GTK, the web engine or the indicator.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "shell/runtime.hpp"

namespace zeva::app {

// True when this build carries the module.
bool has_gtk_module();

// Opens the module (once per process) and asks it for the GTK runtime: nullptr with the reason in *why
// when no display can be opened, as make_gtk_runtime_if_display answers. An error when the module
// cannot be opened. Call it on the main thread, which later runs the loop.
Result<std::unique_ptr<shell::WindowRuntime>> gtk_runtime_from_module(std::string* why,
                                                                      const std::filesystem::path& profile);

}  // namespace zeva::app
