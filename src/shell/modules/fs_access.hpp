// How a page command reaches a file that the page named (the fs module, and the image and store
// modules through the same functions): the path is judged in its normalised form (links resolved, "."
// and ".." gone) by a scope that carries the fs module's deny list, and then opened along that form one
// folder at a time, never following a symbolic link. A link that appears on the way after the judgement
// (a folder swapped for a link) makes the open fail instead of leading outside the scope. Files are
// opened without blocking (a FIFO or a device never holds the caller) and must be regular files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/args.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "shell/scope.hpp"

namespace zeva::shell::fsaccess {

// The path of a call: "path" (absolute, or relative to the folder named by options.baseDir: "AppConfig",
// "AppData", "AppLocalData", "AppCache" or "AppLog"), normalised and judged by the scope. The refusal
// is "forbidden path: {path}".
Result<std::filesystem::path> judged_path(const ArgReader& args, const Json& body, const ScopeFolders& folders,
                                          const PathScope& scope);

// A path the page gave, absolute or relative to `base` (empty: no base), normalised and judged by the
// scope. The refusal is "forbidden path: {path}".
Result<std::filesystem::path> judge(std::string_view given, const std::filesystem::path& base, const PathScope& scope);

// The scope of a page command outside the fs module that touches files (image, store): its own allow
// entries, with the deny list of the fs module's global scope (the web view's profile, the ffmpeg
// folder) beside its own.
PathScope scope_with_fs_denials(const config::AccessTable& table, const ScopeFolders& folders,
                                const config::ScopeEntries& own);

// The page's path as it may be shown in an error text (a NUL byte written as "\0").
std::string shown(std::string_view path);

// Opens a judged path without following any symbolic link; flags as for open(2) (O_NOFOLLOW and
// O_CLOEXEC are added).
Result<UniqueFd> open_no_links(const std::filesystem::path& p, int flags, mode_t mode = 0);

// The folder that holds p, opened without following links, and p's last name.
Result<std::pair<UniqueFd, std::string>> open_parent(const std::filesystem::path& p);

// Opens a judged path as a regular file, without following links and without blocking on the open
// (flags as for open(2); O_NONBLOCK is cleared again once the file is known to be regular). Anything
// else is "not a regular file".
Result<UniqueFd> open_regular(const std::filesystem::path& p, int flags, mode_t mode = 0);

// The whole of an open file, refused before it is read when it holds more than `cap` bytes, and
// stopped at cap + 1 bytes when it grows meanwhile. The refusal names the cap: "the file is larger
// than {cap}, the most that can be read at once".
Result<Bytes> read_whole(int fd, size_t cap);
// The whole of an open file as text, refused as read_whole refuses: the JSON text of the string that
// the file's bytes make (bytes that are not UTF-8 become U+FFFD), written as the file is read, so that
// it takes about the file's size once and never the file, a copy and a JSON tree at once.
Result<JsonText> read_whole_text(int fd, size_t cap);

// A size in bytes as error texts give it ("256 MiB", "16 KiB", "100 bytes").
std::string size_text(size_t bytes);

// Creates the folder p; with `recursive`, the missing folders above it as well (an existing folder is
// then no error). No link is followed on the way.
Result<void> make_dirs(const std::filesystem::path& p, bool recursive, mode_t mode);

}  // namespace zeva::shell::fsaccess
