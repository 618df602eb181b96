#include "shell/modules/stored_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/remove_tree.hpp"
#include "shell/modules/fs_access.hpp"
#include "shell/scope.hpp"

namespace fs = std::filesystem;

namespace zeva::shell {
namespace {

constexpr std::string_view kStoredFileTarget = "zeva_crm_lib::store";
constexpr std::string_view kDamagedInfix = ".damaged-";
constexpr size_t kStampLength = 16;  // "20240131T235959Z"

std::string what_it_is(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISSOCK(mode)) return "it is a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  return "it is not a regular file";
}

bool is_stamp(std::string_view s) {
  if (s.size() != kStampLength || s[8] != 'T' || s[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

// A set-aside copy: the time in its name, its number within that second (1 for none), its path.
using DamagedCopy = std::tuple<std::string, unsigned, fs::path>;

// The set-aside copies of `file`, oldest first. Names of another shape are not ours.
std::vector<DamagedCopy> damaged_copies(const fs::path& file) {
  const std::string prefix = file.filename().string() + std::string(kDamagedInfix);
  std::vector<DamagedCopy> copies;
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (!is_stamp(rest.substr(0, kStampLength))) continue;
    std::string_view tail = rest.substr(kStampLength);
    unsigned n = 1;
    if (!tail.empty()) {
      auto [end_of_n, err] = std::from_chars(tail.data() + 1, tail.data() + tail.size(), n);
      if (tail[0] != '-' || err != std::errc() || end_of_n != tail.data() + tail.size() || n < 2) continue;
    }
    copies.emplace_back(std::string(rest.substr(0, kStampLength)), n, it->path());
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

// "<name>.damaged-20240131T235959Z" beside the file, with "-2", "-3", ... after the copies already
// made within that second, so that names keep the order in which copies were made: an earlier
// damaged copy is never replaced. The name itself moves, a link as a link.
Result<fs::path> set_aside(const fs::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  unsigned first = 1;
  for (const auto& [when, n, path] : damaged_copies(file))
    if (when == stamp) first = std::max(first, n + 1);
  const std::string base = file.string() + std::string(kDamagedInfix) + stamp;
  for (unsigned n = first; n < first + 100; ++n) {
    std::string aside = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return fs::path(aside);
    if (errno != EEXIST) return fail(last_os_error("rename"));
  }
  return fail(std::string("rename: every damaged name is taken"));
}

// Removes the oldest set-aside copies of `file` beyond the newest `keep`.
void remove_old_copies(const fs::path& file, size_t keep) {
  const auto copies = damaged_copies(file);
  for (size_t i = 0; i + keep < copies.size(); ++i) {
    // A folder that stood in the file's place goes with everything in it; links are never followed.
    const fs::path& old = std::get<2>(copies[i]);
    struct stat st {};
    if (auto r = remove_tree(old); !r && ::lstat(old.c_str(), &st) == 0)
      logf(Level::Warn, kStoredFileTarget, "{} could not be removed: {}", old.string(), r.error());
  }
}

}  // namespace

void set_aside_damaged(const fs::path& file, const std::string& why) {
  auto aside = set_aside(file);
  if (aside) {
    logf(Level::Warn, kStoredFileTarget, "{} is damaged ({}); kept as {}, the defaults are used", file.string(), why,
         aside->filename().string());
    remove_old_copies(file, kDamagedCopiesKept);
    return;
  }
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    logf(Level::Warn, kStoredFileTarget, "{} is damaged ({}) and could not be kept aside ({}); the defaults are used",
         file.string(), why, aside.error());
  }  // else another reader of the same file has just set it aside
}

Result<std::optional<std::string>> read_regular_file(const fs::path& file, size_t cap) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  const auto resolved = ec ? std::nullopt : PathScope::normalise(absolute);
  if (!resolved) return fail(std::string("its path cannot be resolved"));
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(last_os_error("stat"));
  }
  if (!S_ISREG(st.st_mode)) return fail(what_it_is(st.st_mode));
  // Opened as a regular file without blocking, in case another kind of file took its place meanwhile.
  UniqueFd fd = TRY(fsaccess::open_regular(*resolved, O_RDONLY));
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error("fstat"));
  if (static_cast<uint64_t>(st.st_size) > cap)
    return fail(fmt::format("it holds {} bytes, more than {}, the most it may hold", st.st_size, fsaccess::size_text(cap)));
  const Bytes bytes = TRY(fsaccess::read_whole(fd.get(), cap));
  return std::optional<std::string>(std::string(bytes.begin(), bytes.end()));
}

std::optional<std::string> read_stored_file(const fs::path& file, size_t cap, const StoredCheck& check) {
  auto text = read_regular_file(file, cap);
  std::string why;
  if (!text) {
    why = std::move(text).error();
  } else if (!*text) {
    return std::nullopt;
  } else if (auto refused = check ? check(**text) : std::nullopt; refused) {
    why = std::move(*refused);
  } else {
    return std::move(*text);
  }
  // Damage never stops the program: the file is kept under another name, so that the defaults apply
  // and the next save writes a sound file in its place.
  std::error_code ec;
  set_aside_damaged(fs::absolute(file, ec), why);
  return std::nullopt;
}

Json read_stored_json_object(const fs::path& file, size_t cap) {
  Json object = Json::object();
  (void)read_stored_file(file, cap, [&](std::string_view text) -> std::optional<std::string> {
    if (text.empty()) return std::nullopt;  // a store that was never written to
    auto j = json_parse(text);
    if (!j) return std::move(j).error();
    if (!j->is_object()) return std::string("it does not hold a JSON object");
    object = std::move(j).value();
    return std::nullopt;
  });
  return object;
}

}  // namespace zeva::shell
