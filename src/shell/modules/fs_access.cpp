#include "shell/modules/fs_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace zeva::shell::fsaccess {
namespace {

Result<fs::path> base_folder(const ArgReader& args, const Json& body, const ScopeFolders& f) {
  if (!body.is_object()) return fs::path();
  auto o = body.find("options");
  if (o == body.end() || o->is_null()) return fs::path();
  if (!o->is_object()) return fail(args.frame("options", "invalid type: " + json_describe(*o) + ", expected a map"));
  auto b = o->find("baseDir");
  if (b == o->end() || b->is_null()) return fs::path();
  if (!b->is_string()) return fail(args.frame("options", "invalid type: " + json_describe(*b) + ", expected a string"));
  const std::string name = b->get<std::string>();
  if (name == "AppConfig") return f.app_config;
  if (name == "AppData") return f.app_data;
  if (name == "AppLocalData") return f.app_local_data;
  if (name == "AppCache") return f.app_cache;
  if (name == "AppLog") return f.app_log;
  return fail(args.frame("options", fmt::format("unknown base folder `{}`", name)));
}

// A folder of the walk: opened as a path only, and checked to be a folder, not a link.
Result<UniqueFd> step_into(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error("open"));
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return fail(last_os_error("fstat"));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text("open", ELOOP));
  return owned;
}

Result<UniqueFd> open_root() {
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error("open"));
  return UniqueFd(fd);
}

}  // namespace

std::string shown(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\0') out += "\\0"; else out += c;
  }
  return out;
}

Result<fs::path> judge(std::string_view given, const fs::path& base, const PathScope& scope) {
  fs::path p{std::string(given)};
  if (!base.empty() && !p.is_absolute()) p = base / p;
  auto refused = [&] { return fail(fmt::format("forbidden path: {}", shown(given))); };
  if (given.empty() || !p.is_absolute()) return refused();
  auto normal = PathScope::normalise(p);
  if (!normal || !scope.allows(*normal)) return refused();
  return *normal;
}

Result<fs::path> judged_path(const ArgReader& args, const Json& body, const ScopeFolders& folders,
                             const PathScope& scope) {
  const std::string given = TRY(args.text("path"));
  const fs::path base = TRY(base_folder(args, body, folders));
  return judge(given, base, scope);
}

PathScope scope_with_fs_denials(const config::AccessTable& table, const ScopeFolders& folders,
                                const config::ScopeEntries& own) {
  config::ScopeEntries denials;
  if (auto it = table.global_scopes.find("fs"); it != table.global_scopes.end()) denials.deny = it->second.deny;
  return PathScope(folders, {&own, &denials});
}

Result<std::pair<UniqueFd, std::string>> open_parent(const fs::path& p) {
  UniqueFd dir = TRY(open_root());
  std::vector<std::string> names;
  for (const auto& c : p.relative_path()) {
    if (!c.empty()) names.push_back(c.string());
  }
  if (names.empty()) return fail(os_error_text("open", EISDIR));
  for (size_t i = 0; i + 1 < names.size(); ++i) dir = TRY(step_into(dir.get(), names[i]));
  return std::pair<UniqueFd, std::string>(std::move(dir), names.back());
}

Result<UniqueFd> open_no_links(const fs::path& p, int flags, mode_t mode) {
  if (p == p.root_path()) {
    int fd = ::open("/", flags | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error("open"));
    return UniqueFd(fd);
  }
  auto [dir, name] = TRY(open_parent(p));
  int fd = ::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(last_os_error("open"));
  return UniqueFd(fd);
}

Result<UniqueFd> open_regular(const fs::path& p, int flags, mode_t mode) {
  UniqueFd fd = TRY(open_no_links(p, flags | O_NONBLOCK, mode));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error("fstat"));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if ((flags & O_NONBLOCK) == 0) {
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(last_os_error("fcntl"));
  }
  return fd;
}

std::string size_text(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

namespace {

// Reads the whole of an open file in pieces: `begin` gets the size that fstat saw (a hint: the file may
// grow or shrink meanwhile), `take` each piece in order. Refused as read_whole says.
Result<void> read_pieces(int fd, size_t cap, const std::function<void(size_t)>& begin,
                         const std::function<void(std::string_view)>& take) {
  auto too_large = [&] {
    return fail(fmt::format("the file is larger than {}, the most that can be read at once", size_text(cap)));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error("fstat"));
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > cap) return too_large();
  begin(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  size_t total = 0;
  for (;;) {
    const size_t room = cap - total;  // at most cap + 1 bytes are read: the one past tells
    const size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error("read"));
    if (n == 0) return {};
    total += static_cast<size_t>(n);
    if (total > cap) return too_large();
    take(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// How much of `s` ends on a whole UTF-8 sequence: a sequence that the end cuts (its first byte among
// the last three, fewer bytes after it than it announces) waits for the next piece, so that text read
// in pieces is replaced exactly as the whole would be.
size_t whole_sequences(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[s.size() - k]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (b < 0xC0) break;               // ASCII ends a sequence
    const size_t announced = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return k < announced ? s.size() - k : s.size();
  }
  return s.size();
}

// Appends the JSON string body (no quotes) of `s`, bytes that are not UTF-8 replaced by U+FFFD.
void append_text_piece(std::string& out, std::string& scratch, std::string_view s) {
  scratch.clear();
  append_json_string(scratch, utf8_lossy(s));
  out.append(scratch, 1, scratch.size() - 2);
}

}  // namespace

Result<Bytes> read_whole(int fd, size_t cap) {
  Bytes out;
  TRY_VOID(read_pieces(
      fd, cap, [&](size_t size) { out.reserve(size + 1); },
      [&](std::string_view piece) { out.insert(out.end(), piece.begin(), piece.end()); }));
  return out;
}

Result<JsonText> read_whole_text(int fd, size_t cap) {
  JsonText out;
  std::string cut, scratch;  // a sequence that a piece's end cut; one piece's JSON text
  TRY_VOID(read_pieces(
      fd, cap,
      [&](size_t size) {
        out.text.reserve(size + 2);
        out.text += '"';
      },
      [&](std::string_view piece) {
        cut.append(piece);
        const size_t whole = whole_sequences(cut);
        append_text_piece(out.text, scratch, std::string_view(cut).substr(0, whole));
        cut.erase(0, whole);
      }));
  append_text_piece(out.text, scratch, cut);
  out.text += '"';
  return out;
}

Result<void> make_dirs(const fs::path& p, bool recursive, mode_t mode) {
  if (!recursive) {
    auto [dir, name] = TRY(open_parent(p));
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0) return fail(last_os_error("mkdir"));
    return {};
  }
  UniqueFd dir = TRY(open_root());
  for (const auto& c : p.relative_path()) {
    const std::string name = c.string();
    if (name.empty()) continue;
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) return fail(last_os_error("mkdir"));
    dir = TRY(step_into(dir.get(), name));  // an existing link or file here is an error, never followed
  }
  return {};
}

}  // namespace zeva::shell::fsaccess
