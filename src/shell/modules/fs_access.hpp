// How the fs module reaches a file that the page named: the path is judged in its normalised form
// (links resolved, "." and ".." gone), and then opened along that form one folder at a time, never
// following a symbolic link. A link that appears on the way after the judgement (a folder swapped for
// a link) makes the open fail instead of leading outside the scope.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

#include "core/args.hpp"
#include "core/fd.hpp"
#include "core/result.hpp"
#include "shell/scope.hpp"

namespace zeva::shell::fsaccess {

// The path of a call: "path" (absolute, or relative to the folder named by options.baseDir: "AppConfig",
// "AppData", "AppLocalData", "AppCache" or "AppLog"), normalised and judged by the scope. The refusal
// is "forbidden path: {path}".
Result<std::filesystem::path> judged_path(const ArgReader& args, const Json& body, const ScopeFolders& folders,
                                          const PathScope& scope);

// The page's path as it may be shown in an error text (a NUL byte written as "\0").
std::string shown(std::string_view path);

// Opens a judged path without following any symbolic link; flags as for open(2) (O_NOFOLLOW and
// O_CLOEXEC are added).
Result<UniqueFd> open_no_links(const std::filesystem::path& p, int flags, mode_t mode = 0);

// The folder that holds p, opened without following links, and p's last name.
Result<std::pair<UniqueFd, std::string>> open_parent(const std::filesystem::path& p);

// Creates the folder p; with `recursive`, the missing folders above it as well (an existing folder is
// then no error). No link is followed on the way.
Result<void> make_dirs(const std::filesystem::path& p, bool recursive, mode_t mode);

}  // namespace zeva::shell::fsaccess
