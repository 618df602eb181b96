// The application's folders. On Linux: roaming and local data both under $XDG_DATA_HOME/<identifier>
// (~/.local/share/<identifier> when unset), logs in local + "/logs", temporary files in a private
// 0700 folder of this run under the system's temporary folder; the user's runtime folder for sockets.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zeva {

// Keeps the temporary folder of a run marked as in use (a lock on the folder itself) and removes the
// folder with everything in it when it goes.
class TempFolderOwner;

struct AppPaths {
  std::filesystem::path roaming;  // roaming application data joined with the identifier
  std::filesystem::path local;    // local application data joined with the identifier
  std::filesystem::path logs;     // local / "logs"
  std::filesystem::path temp;     // private temporary folder of this run

  // Set by for_user: the temporary folder lives as long as some copy of these paths does.
  std::shared_ptr<const TempFolderOwner> temp_owner;

  // The user's folders, from the environment. Creates the temporary folder "<identifier>-XXXXXX"
  // through make_held_temp_folder (below).
  static Result<AppPaths> for_user(std::string_view identifier);
  // Everything below one root, for tests: root/roaming/<id>, root/local/<id>, root/local/<id>/logs,
  // root/tmp. Creates the root's temporary folder (which the test's root owns).
  static AppPaths under(const std::filesystem::path& root, std::string_view identifier);
};

// A private (0700) folder "<prefix>XXXXXX" of this run under the system's temporary folder, made after
// removing the folders of that prefix that runs which ended without removing theirs left behind (a
// crash, a kill): a folder nobody holds is a dead run's. The folder is held, and removed with
// everything in it, for as long as `owner` lives.
struct HeldTempFolder {
  std::filesystem::path dir;
  std::shared_ptr<const TempFolderOwner> owner;
};
Result<HeldTempFolder> make_held_temp_folder(std::string_view prefix);

// The user's private runtime folder, for sockets and locks whose names no other user may take first:
// $XDG_RUNTIME_DIR when it is a folder of this user that nobody else may write to; else the folder
// "zeva-runtime" in the user's cache folder, made 0700 and checked the same way: $XDG_CACHE_HOME when
// that folder itself is the user's own and writable by nobody else, else ~/.cache. Never a name in a
// shared folder (the temporary folder), where another user can make it first.
Result<std::filesystem::path> user_runtime_folder();

// Makes a new private (0700) folder under `parent` with a unique name starting with `prefix`.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace zeva
