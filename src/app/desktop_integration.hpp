// The desktop entry and icons of the program for its user: written at start into the user's data
// folder ($XDG_DATA_HOME/applications and icons/hicolor), so that menus, the window list and the
// rizized: links find the program although nobody installed it system-wide. Nothing is written when
// a system-wide entry of the same name exists (an installed program), and a file that already holds
// the right content is left alone. A record of the last write (what was written, and each file's size
// and time) lets a start at which nothing changed skip encoding the icons and reading the files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "core/result.hpp"

namespace zeva::app {

struct DesktopFolders {
  std::filesystem::path data_home;               // $XDG_DATA_HOME, else ~/.local/share
  std::vector<std::filesystem::path> data_dirs;  // $XDG_DATA_DIRS, else /usr/local/share and /usr/share
  // The record of the last write (the program keeps it in its local data folder); empty: none, and
  // every start encodes the icons and compares the files.
  std::filesystem::path record;

  static DesktopFolders from_environment();
};

// The entry's text for a program at `program` (quoted for the Exec key where it needs it).
std::string desktop_entry_for(const std::filesystem::path& program);

// Writes what is missing or out of date; the result says whether anything was written.
Result<bool> install_for_user(const DesktopFolders& folders, const std::filesystem::path& program,
                              const config::Icon& icon);

}  // namespace zeva::app
