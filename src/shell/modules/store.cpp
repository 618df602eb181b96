#include "shell/modules/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "shell/modules/fs_access.hpp"

namespace zeva::shell {

namespace {

constexpr std::string_view kStoreTarget = "zeva_crm_lib::store";

// "<name>.damaged-20240131T235959Z" beside the file, with "-2", "-3", ... when that name is taken:
// an earlier damaged copy is never replaced.
Result<std::filesystem::path> set_aside(const std::filesystem::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = file.string() + ".damaged-" + stamp;
  for (int n = 1; n < 100; ++n) {
    std::string aside = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return std::filesystem::path(aside);
    if (errno != EEXIST) return fail(last_os_error("rename"));
  }
  return fail(std::string("rename: every damaged name is taken"));
}

}  // namespace

Result<std::shared_ptr<SettingsStore>> SettingsStore::open(const std::filesystem::path& file) {
  std::shared_ptr<SettingsStore> s(new SettingsStore(file));
  // Opened the way page commands open files: along the resolved path without following a link, and
  // only as a regular file (a FIFO in its place must not hold the caller).
  std::error_code ec;
  auto absolute = std::filesystem::absolute(file, ec);
  auto resolved = ec ? std::nullopt : PathScope::normalise(absolute);
  if (!resolved) return fail(fmt::format("{}: the path cannot be resolved", file.filename().string()));
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return s;  // no file yet: an empty store
    return fail(last_os_error("stat"));
  }
  auto text = [&]() -> Result<Bytes> {
    UniqueFd fd = TRY(fsaccess::open_regular(*resolved, O_RDONLY));
    return fsaccess::read_whole(fd.get(), SIZE_MAX);
  }();
  if (!text) return fail(fmt::format("{}: {}", file.filename().string(), text.error()));
  if (text->empty()) return s;
  auto j = json_parse(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (j && j->is_object()) {
    s->data_ = std::move(j).value();
    return s;
  }
  // A damaged file never stops the program: it is kept under another name and the store starts
  // empty, so that the defaults apply and the next save writes a sound file.
  const std::string why = j ? "it does not hold a JSON object" : j.error();
  auto aside = set_aside(*resolved);
  if (aside) {
    logf(Level::Warn, kStoreTarget, "{} is damaged ({}); kept as {}, the defaults are used", file.string(), why,
         aside->filename().string());
  } else if (::lstat(resolved->c_str(), &st) == 0) {
    logf(Level::Warn, kStoreTarget, "{} is damaged ({}) and could not be kept aside ({}); the defaults are used",
         file.string(), why, aside.error());
  }  // else another reader of the same file has just set it aside
  return s;
}

std::optional<Json> SettingsStore::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void SettingsStore::set(const std::string& key, Json value) {
  std::lock_guard lk(mu_);
  data_[key] = std::move(value);
}

bool SettingsStore::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  return data_.erase(key) > 0;
}

bool SettingsStore::has(const std::string& key) const {
  std::lock_guard lk(mu_);
  return data_.contains(key);
}

Json SettingsStore::entries() const {
  std::lock_guard lk(mu_);
  return data_;
}

namespace {

// One save at a time per file, across every store object of the process that names it.
std::mutex& save_lock_for(const std::filesystem::path& file) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(registry_mu);
  auto& m = locks[file.lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// A new file beside `file` with a name of its own, so that no other writer can share it.
Result<std::pair<UniqueFd, std::string>> make_temp_beside(const std::filesystem::path& file) {
  std::string name = file.string() + ".XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(last_os_error("mkostemp"));
  return std::pair<UniqueFd, std::string>(UniqueFd(fd), std::move(name));
}

Result<void> write_synced(int fd, std::string_view text) {
  TRY_VOID(write_all(fd, text));
  if (::fsync(fd) != 0) return fail(last_os_error("fsync"));
  return {};
}

// The rename reaches the disk only with its folder.
void sync_folder(const std::filesystem::path& dir) {
  if (auto d = open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY)) ::fsync(d->get());
}

}  // namespace

Result<void> SettingsStore::save() const {
  std::lock_guard one_writer(save_lock_for(path_));
  std::string text;
  {
    std::lock_guard lk(mu_);
    text = json_dump_pretty(data_);
  }
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return fail("create_dir_all: " + ec.message());
  auto [fd, tmp] = TRY(make_temp_beside(path_));
  auto written = write_synced(fd.get(), text);
  fd.reset();
  if (written && ::rename(tmp.c_str(), path_.c_str()) != 0) written = fail(last_os_error("rename"));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  sync_folder(path_.parent_path());
  return {};
}

}  // namespace zeva::shell
