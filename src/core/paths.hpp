// The application's folders. On Linux: roaming and local data both under $XDG_DATA_HOME/<identifier>
// (~/.local/share/<identifier> when unset), logs in local + "/logs", temporary files in a private
// 0700 folder of this process under the system's temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zeva {

struct AppPaths {
  std::filesystem::path roaming;  // roaming application data joined with the identifier
  std::filesystem::path local;    // local application data joined with the identifier
  std::filesystem::path logs;     // local / "logs"
  std::filesystem::path temp;     // private temporary folder of this process

  // The user's folders, from the environment. Creates the temporary folder (O_EXCL semantics).
  static Result<AppPaths> for_user(std::string_view identifier);
  // Everything below one root, for tests: root/roaming/<id>, root/local/<id>, root/local/<id>/logs,
  // root/tmp. Creates the root's temporary folder.
  static AppPaths under(const std::filesystem::path& root, std::string_view identifier);
};

// Makes a new private (0700) folder under `parent` with a unique name starting with `prefix`.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace zeva
