// The entry of the desktop runtime's module (zeva_shell_gtk.so): the program opens the module only
// where a display is named, so that a start without one never loads GTK, the web engine or the
// indicator. The module and the program come from one build, so the entry's shape needs no version.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "shell/runtime.hpp"

namespace zeva::shell::gtk {

struct ModuleEntry {
  // make_gtk_runtime_if_display of gtk_runtime.hpp.
  std::unique_ptr<WindowRuntime> (*make_runtime_if_display)(std::string* why, const std::filesystem::path& profile);
};

}  // namespace zeva::shell::gtk

// The one symbol the program looks up in the module.
inline constexpr const char* kGtkModuleEntrySymbol = "zeva_gtk_runtime_entry";
