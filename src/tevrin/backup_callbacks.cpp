// The POSIX defaults of the backup callbacks.
#include "tevrin/backup_callbacks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"

namespace zeva::tevrin {
namespace fs = std::filesystem;
namespace {

class FileReader final : public BackupReader {
 public:
  explicit FileReader(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t, IoError> read(std::span<uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return unexpected(IoError::from_errno(errno));
    }
  }

 private:
  UniqueFd fd_;
};

class FileWriter final : public BackupWriter {
 public:
  explicit FileWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<void, IoError> write_all(std::span<const uint8_t> bytes) override {
    return zeva::write_all(fd_.get(), bytes).transform_error(&IoError::from_text);
  }

 private:
  UniqueFd fd_;
};

DeviceError internal(const std::error_code& ec) { return DeviceError::internal(os_error_text(ec.value())); }
DeviceError internal_errno(int err) { return DeviceError::internal(os_error_text(err)); }
DeviceError background_task_failed() { return DeviceError::internal("background task failed"); }

// A path handed to the system must not hold a NUL byte (the system would cut it there).
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// A folder and everything in it; files of the same name in an existing destination are replaced and
// links are copied as links, never followed. A destination inside the source would copy the copy
// again and again, so it fails, as does any step of the copy (what was copied so far stays).
BackupResult<void> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::path source = fs::weakly_canonical(from, ec);
  if (ec) return unexpected(internal(ec));
  const fs::path target = fs::weakly_canonical(to, ec);
  if (ec) return unexpected(internal(ec));
  auto [s, t] = std::mismatch(source.begin(), source.end(), target.begin(), target.end());
  if (s == source.end()) return unexpected(internal_errno(EINVAL));
  fs::create_directories(to, ec);
  if (ec) return unexpected(internal(ec));
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks, ec);
  if (ec) return unexpected(internal(ec));
  return {};
}

}  // namespace

std::optional<fs::path> backup_local_path(const fs::path& root, std::string_view phone_path) {
  if (phone_path.find('\0') != std::string_view::npos) return std::nullopt;
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  std::string_view rest = phone_path;
  size_t skip_components = 0;
  if (rest.size() >= 2 && sep(rest[0]) && sep(rest[1])) {
    // "\\server\share\...", "\\?\C:\..." or "\\?\UNC\server\share\...": the prefix names no folder
    // under the root.
    rest.remove_prefix(2);
    if (rest.starts_with("?\\") || rest.starts_with("./") || rest.starts_with(".\\") || rest.starts_with("?/")) {
      rest.remove_prefix(2);
      if (rest.size() >= 4 && (rest.substr(0, 4) == "UNC\\" || rest.substr(0, 4) == "UNC/")) {
        rest.remove_prefix(4);
        skip_components = 2;
      } else {
        skip_components = 1;  // the drive or device name
      }
    } else {
      skip_components = 2;
    }
  } else if (rest.size() >= 2 && rest[1] == ':' &&
             ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    rest.remove_prefix(2);
  }
  fs::path out = root;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && sep(rest[i])) ++i;
    const size_t start = i;
    while (i < rest.size() && !sep(rest[i])) ++i;
    if (i == start) continue;
    const std::string_view c = rest.substr(start, i - start);
    if (skip_components > 0) {
      --skip_components;
      continue;
    }
    if (c == "." || c == "..") continue;
    out /= std::string(c);
  }
  return out;
}

// ---- The interface's defaults: each blocking step on the pool.

uint64_t BackupCallbacks::free_disk_space(const fs::path& path) { return default_free_disk_space(path); }

BackupFuture<std::unique_ptr<BackupReader>> BackupCallbacks::open_for_reading(const fs::path& path) {
  return on_blocking<std::unique_ptr<BackupReader>>([path] { return default_open_for_reading(path); });
}

BackupFuture<std::unique_ptr<BackupWriter>> BackupCallbacks::create_for_writing(const fs::path& path) {
  return on_blocking<std::unique_ptr<BackupWriter>>([path] { return default_create_for_writing(path); });
}

BackupFuture<void> BackupCallbacks::create_dir_all(const fs::path& path) {
  return on_blocking<void>([path] { return default_create_dir_all(path); });
}

BackupFuture<void> BackupCallbacks::remove_path(const fs::path& path) {
  return on_blocking<void>([path] { return default_remove_path(path); });
}

BackupFuture<void> BackupCallbacks::copy_path(const fs::path& from, const fs::path& to) {
  return on_blocking<void>([from, to] { return default_copy_path(from, to); });
}

std::future<bool> BackupCallbacks::path_exists(const fs::path& path) {
  return on_blocking_test([path] { return default_path_exists(path); });
}

std::future<bool> BackupCallbacks::path_is_dir(const fs::path& path) {
  return on_blocking_test([path] { return default_path_is_dir(path); });
}

BackupFuture<std::vector<BackupDirEntry>> BackupCallbacks::list_dir(const fs::path& path) {
  return on_blocking<std::vector<BackupDirEntry>>([path] { return default_list_dir(path); });
}

void BackupCallbacks::file_received(std::string_view, uint32_t) {}

// ---- The blocking steps.

uint64_t BackupCallbacks::default_free_disk_space(fs::path path) {
  constexpr uint64_t kUnknown = uint64_t{1} << 50;
  for (;;) {
    if (!has_nul(path) && !path.empty()) {
      struct statvfs s {};
      if (::statvfs(path.c_str(), &s) == 0) return static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_frsize);
    }
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return kUnknown;
    path = std::move(parent);
  }
}

BackupResult<std::unique_ptr<BackupReader>> BackupCallbacks::default_open_for_reading(const fs::path& path) {
  if (has_nul(path)) return unexpected(internal_errno(EINVAL));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return unexpected(DeviceError(DeviceError::Kind::NotFound));
    return unexpected(internal_errno(err));
  }
  // Linux opens a folder for reading; the phone must get a failure for it, as for any non-file.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(internal_errno(errno));
  if (S_ISDIR(st.st_mode)) return unexpected(internal_errno(EISDIR));
  return std::unique_ptr<BackupReader>(std::make_unique<FileReader>(std::move(fd)));
}

BackupResult<std::unique_ptr<BackupWriter>> BackupCallbacks::default_create_for_writing(const fs::path& path) {
  if (has_nul(path)) return unexpected(internal_errno(EINVAL));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return unexpected(internal_errno(errno));
  return std::unique_ptr<BackupWriter>(std::make_unique<FileWriter>(std::move(fd)));
}

BackupResult<void> BackupCallbacks::default_create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return unexpected(internal(ec));
  return {};
}

BackupResult<void> BackupCallbacks::default_remove_path(const fs::path& path) {
  std::error_code ec;
  // Following a link to decide, as the metadata read does; the removal itself never follows one.
  if (fs::is_directory(path, ec)) {
    fs::remove_all(path, ec);
    if (ec) return unexpected(internal(ec));
    return {};
  }
  if (has_nul(path)) return unexpected(internal_errno(EINVAL));
  if (::unlink(path.c_str()) != 0) return unexpected(internal_errno(errno));
  return {};
}

BackupResult<void> BackupCallbacks::default_copy_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::is_directory(from, ec)) return copy_tree(from, to);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return unexpected(internal(ec));
  return {};
}

bool BackupCallbacks::default_path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

bool BackupCallbacks::default_path_is_dir(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(st);
}

BackupResult<std::vector<BackupDirEntry>> BackupCallbacks::default_list_dir(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return unexpected(internal(ec));
  std::vector<BackupDirEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an error while stepping ends the listing with what was gathered
    BackupDirEntry e;
    e.name = utf8_lossy(it->path().filename().native());
    struct stat st {};
    // The entry itself, not what a link points to.
    if (::lstat(it->path().c_str(), &st) == 0) {
      e.size = static_cast<uint64_t>(st.st_size);
      e.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      e.is_dir = S_ISDIR(st.st_mode);
      e.is_file = !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// ---- Running a step.

namespace {

template <class R>
std::future<R> run_step(ThreadPool* pool, std::function<R()> step, R if_failed) {
  auto guarded = [step = std::move(step), if_failed = std::move(if_failed)]() mutable -> R {
    try {
      return step();
    } catch (...) {
      return std::move(if_failed);
    }
  };
  if (pool != nullptr) return pool->submit(std::move(guarded));
  std::promise<R> ready;
  ready.set_value(guarded());
  return ready.get_future();
}

}  // namespace

template <class T>
BackupFuture<T> BackupCallbacks::on_blocking(std::function<BackupResult<T>()> step) {
  return run_step<BackupResult<T>>(blocking_, std::move(step), BackupResult<T>(unexpected(background_task_failed())));
}

std::future<bool> BackupCallbacks::on_blocking_test(std::function<bool()> step) {
  return run_step<bool>(blocking_, std::move(step), false);
}

template BackupFuture<void> BackupCallbacks::on_blocking(std::function<BackupResult<void>()>);
template BackupFuture<std::unique_ptr<BackupReader>> BackupCallbacks::on_blocking(
    std::function<BackupResult<std::unique_ptr<BackupReader>>()>);
template BackupFuture<std::unique_ptr<BackupWriter>> BackupCallbacks::on_blocking(
    std::function<BackupResult<std::unique_ptr<BackupWriter>>()>);
template BackupFuture<std::vector<BackupDirEntry>> BackupCallbacks::on_blocking(
    std::function<BackupResult<std::vector<BackupDirEntry>>()>);

}  // namespace zeva::tevrin
