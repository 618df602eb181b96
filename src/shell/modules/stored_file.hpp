// The one reader of the files the program keeps for itself: the settings stores (its own
// "settings.json" and "monitor.json", and the page's), the window state, and its small records (the
// desktop integration's record, the camera agent's identity, the start-at-login entry). A stored file
// never stops the program and never holds it: it is opened without blocking and taken only as a
// regular file, its size is checked against a cap before a byte is read, and anything else (a folder
// or a FIFO in its place, a file over the cap, one that cannot be read, a text its reader refuses) is
// set aside beside itself as "<name>.damaged-<UTC time>" with a warning, and the caller uses its
// defaults. Its next save then writes a sound file in its place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zeva::shell {

// The most a stored file may hold, checked before it is read. A settings store or the window state
// is parsed into memory on the thread that opens it (the UI thread at start-up): 1 MiB of JSON text in
// its worst shapes (one object of a hundred thousand keys, keys chosen to collide in a hash, an array
// of empty arrays) parses in some tens of milliseconds into some tens of MiB (the reader's key
// index hashes under a key of its own process), and a settings store needs far less. A record of the
// program's own is a few hundred bytes: 64 KiB leaves room and no more.
inline constexpr size_t kStoredJsonCap = size_t{1} << 20;
inline constexpr size_t kStoredRecordCap = size_t{64} << 10;

// The set-aside copies kept per file: the newest ones. Making one more removes the oldest beyond it.
inline constexpr size_t kDamagedCopiesKept = 3;

// Why a stored file's text cannot be used (nullopt: it can).
using StoredCheck = std::function<std::optional<std::string>(std::string_view text)>;

// The text of a stored file, or nullopt when there is none to use: no file, or one set aside now (and
// logged). Never fails and never waits on the file. The path is followed as the page's files are (its
// links resolved first, then opened one folder at a time without following any).
std::optional<std::string> read_stored_file(const std::filesystem::path& file, size_t cap,
                                            const StoredCheck& check = {});

// A stored file that holds one JSON object (the settings stores, the window state): an empty or
// missing file is the empty object; any other JSON text, or none, is damage.
Json read_stored_json_object(const std::filesystem::path& file, size_t cap = kStoredJsonCap);

// What stands at `file` kept under a new name beside it and logged with `why`, as the reader keeps
// damage (the oldest copies beyond kDamagedCopiesKept removed): for a file the program writes whole,
// in whose place something stands that a write cannot replace (a folder).
void set_aside_damaged(const std::filesystem::path& file, const std::string& why);

// The reading alone, with nothing set aside: the text of a regular file of at most `cap` bytes;
// nullopt when there is no file; an error for anything else ("it is a folder", "it holds {n} bytes,
// more than {cap}", "read: ..."). For files the program compares before it writes them.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& file, size_t cap);

}  // namespace zeva::shell
