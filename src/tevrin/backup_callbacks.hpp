// The interface through which the backup transfer loop does all its local file work. During a
// backup the phone names local files and folders to read, write, move, copy, remove and list; the
// loop never touches the file system itself but calls one BackupCallbacks object, supplied by the
// caller of the backup, for the duration of the backup.
//
// Operations, in the order of the interface (the slot numbers the loop and implementers refer to):
//   0 free_disk_space   immediate      1 open_for_reading  async     2 create_for_writing  async
//   3 create_dir_all    async          4 remove_path       async     5 move_path           async
//   6 copy_path         async          7 path_exists       async     8 path_is_dir         async
//   9 list_dir          async         10 accept_file       immediate 11 file_failed        immediate
//  12 file_received     immediate     13 progress          immediate
// "Async" operations return a future that the loop waits on before it does anything else; no two
// operations are ever called at the same time, but they may come from any runtime thread, so an
// implementation with state of its own guards it.
//
// Operations 0-4 and 6-9 have defaults here: each blocking file-system step runs on the blocking
// pool given to the constructor (inline when none is given), and a step whose task fails yields
// an I/O error "background task failed". Failures are DeviceError values:
// NotFound only from open_for_reading, InternalError carrying the I/O error's text otherwise.
// free_disk_space, path_exists and path_is_dir never fail. Operations 5, 10, 11 and 13 have no
// default: every implementation decides what to keep and how to move; 12 defaults to doing nothing.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "tevrin/device_error.hpp"

namespace zeva::tevrin {

// One entry of a listing.
struct BackupDirEntry {
  std::string name;                                                // last component, invalid UTF-8 replaced
  uint64_t size = 0;                                               // 0 when the metadata cannot be read
  std::optional<std::chrono::system_clock::time_point> modified;   // absent when it cannot be read
  bool is_dir = false;   // a directory; a symbolic link to one is not
  bool is_file = false;  // neither a directory nor a symbolic link
};

// What the loop reports to `progress` (the loop computes it).
struct BackupProgress {
  uint64_t transfer_bytes = 0;   // bytes of the current download/upload request so far
  uint64_t transfer_size = 0;    // announced size of the current upload request; 0 otherwise
  uint64_t total_bytes = 0;      // finished requests plus transfer_bytes
  uint64_t estimated_total = 0;  // total_bytes / (percent / 100), saturating; 0 without an estimate
  double percent = -1.0;         // never lower than before; -1 while not above 0
};

// A file open for reading; closed when dropped. read() answers 0 at the end of the file.
class BackupReader {
 public:
  virtual ~BackupReader() = default;
  virtual Result<size_t, IoError> read(std::span<uint8_t> buffer) = 0;
};

// A file open for writing; closed when dropped.
class BackupWriter {
 public:
  virtual ~BackupWriter() = default;
  virtual Result<void, IoError> write_all(std::span<const uint8_t> bytes) = 0;
};

template <class T>
using BackupResult = Result<T, DeviceError>;
template <class T>
using BackupFuture = std::future<BackupResult<T>>;

namespace backup_detail {

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class FileReader final : public BackupReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  Result<size_t, IoError> read(std::span<uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return unexpected(IoError::from_errno(errno));
    }
  }

 private:
  Fd fd_;
};

class FileWriter final : public BackupWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  Result<void, IoError> write_all(std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(IoError::from_errno(errno));
      }
      if (n == 0) return unexpected(IoError::write_zero());
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  Fd fd_;
};

inline std::string io_text(const std::error_code& ec) { return os_error_text(ec.value()); }

inline DeviceError internal(const std::error_code& ec) { return DeviceError::internal(io_text(ec)); }

inline DeviceError background_task_failed() { return DeviceError::internal("background task failed"); }

// A path handed to the system must not hold a NUL byte (the system would cut it there).
inline bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace backup_detail

// The local path of a path the phone sent: the root followed by the phone path's normal components,
// in order. Both "/" and "\" separate components; root markers, a drive ("C:") or share
// ("\\server\share") prefix, "." and ".." are dropped, so no phone path can name anything outside
// the root. A phone path holding a NUL byte is refused (nothing).
inline std::optional<std::filesystem::path> backup_local_path(const std::filesystem::path& root,
                                                              std::string_view phone_path) {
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
  std::filesystem::path out = root;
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

class BackupCallbacks {
 public:
  // `blocking`: the pool on which the defaults run their file-system steps (the runtime's blocking
  // pool); without one they run on the caller's thread and hand back a ready future.
  explicit BackupCallbacks(ThreadPool* blocking = nullptr) : blocking_(blocking) {}
  virtual ~BackupCallbacks() = default;
  BackupCallbacks(const BackupCallbacks&) = delete;
  BackupCallbacks& operator=(const BackupCallbacks&) = delete;

  // 0: bytes the user may still write on the volume of `path`, asked of the nearest existing
  // ancestor; 2^50 when none answers.
  virtual uint64_t free_disk_space(const std::filesystem::path& path) { return default_free_disk_space(path); }
  // 1: the file to send to the phone, at its start. NotFound when missing, InternalError otherwise
  // (a folder included).
  virtual BackupFuture<std::unique_ptr<BackupReader>> open_for_reading(const std::filesystem::path& path) {
    return on_blocking<std::unique_ptr<BackupReader>>([path] { return default_open_for_reading(path); });
  }
  // 2: a new empty file (an existing one is emptied).
  virtual BackupFuture<std::unique_ptr<BackupWriter>> create_for_writing(const std::filesystem::path& path) {
    return on_blocking<std::unique_ptr<BackupWriter>>([path] { return default_create_for_writing(path); });
  }
  // 3: the folder and every missing parent; an existing folder is success.
  virtual BackupFuture<void> create_dir_all(const std::filesystem::path& path) {
    return on_blocking<void>([path] { return default_create_dir_all(path); });
  }
  // 4: the file, or the folder with everything in it.
  virtual BackupFuture<void> remove_path(const std::filesystem::path& path) {
    return on_blocking<void>([path] { return default_remove_path(path); });
  }
  // 5: moves a file or folder to `to`, whose parent exists. No default.
  virtual BackupFuture<void> move_path(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // 6: `to` becomes a copy of the file `from`; for a folder, only the empty destination folder is made.
  virtual BackupFuture<void> copy_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    return on_blocking<void>([from, to] { return default_copy_path(from, to); });
  }
  // 7: something exists at the path (following links); a failed test is false.
  virtual std::future<bool> path_exists(const std::filesystem::path& path) {
    return on_blocking_plain<bool>([path] { return default_path_exists(path); }, false);
  }
  // 8: a folder, and not a symbolic link; a failed test is false.
  virtual std::future<bool> path_is_dir(const std::filesystem::path& path) {
    return on_blocking_plain<bool>([path] { return default_path_is_dir(path); }, false);
  }
  // 9: the entries of a folder, in any order, without "." and "..".
  virtual BackupFuture<std::vector<BackupDirEntry>> list_dir(const std::filesystem::path& path) {
    return on_blocking<std::vector<BackupDirEntry>>([path] { return default_list_dir(path); });
  }
  // 10: true to store an uploaded file, false to discard its data (the file is still created, empty).
  virtual bool accept_file(std::string_view phone_path, std::string_view name) = 0;
  // 11: the phone failed to send this file (code byte of its last block, its text). Information only.
  virtual void file_failed(std::string_view phone_path, std::string_view name, uint8_t code, std::string_view message) = 0;
  // 12: one uploaded file is complete; `count` counts them within the current request, from 1.
  virtual void file_received(std::string_view name, uint32_t count) {
    (void)name;
    (void)count;
  }
  // 13: progress report. Information only.
  virtual void progress(const BackupProgress& report) = 0;

  // ---- The defaults, usable by any implementation (each blocks; call them on a blocking thread).

  static uint64_t default_free_disk_space(std::filesystem::path path) {
    constexpr uint64_t kUnknown = uint64_t{1} << 50;
    for (;;) {
      if (!backup_detail::has_nul(path) && !path.empty()) {
        struct statvfs s {};
        if (::statvfs(path.c_str(), &s) == 0) return static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_frsize);
      }
      std::filesystem::path parent = path.parent_path();
      if (parent.empty() || parent == path) return kUnknown;
      path = std::move(parent);
    }
  }

  static BackupResult<std::unique_ptr<BackupReader>> default_open_for_reading(const std::filesystem::path& path) {
    if (backup_detail::has_nul(path)) return unexpected(DeviceError::internal(os_error_text(EINVAL)));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) return unexpected(DeviceError(DeviceError::Kind::NotFound));
      return unexpected(DeviceError::internal(os_error_text(err)));
    }
    // Linux opens a folder for reading; the phone must get a failure for it, as for any non-file.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      return unexpected(DeviceError::internal(os_error_text(err)));
    }
    return std::unique_ptr<BackupReader>(std::make_unique<backup_detail::FileReader>(fd));
  }

  static BackupResult<std::unique_ptr<BackupWriter>> default_create_for_writing(const std::filesystem::path& path) {
    if (backup_detail::has_nul(path)) return unexpected(DeviceError::internal(os_error_text(EINVAL)));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return unexpected(DeviceError::internal(os_error_text(errno)));
    return std::unique_ptr<BackupWriter>(std::make_unique<backup_detail::FileWriter>(fd));
  }

  static BackupResult<void> default_create_dir_all(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return unexpected(backup_detail::internal(ec));
    return {};
  }

  static BackupResult<void> default_remove_path(const std::filesystem::path& path) {
    std::error_code ec;
    // Following a link to decide, as the metadata read does; the removal itself never follows one.
    if (std::filesystem::is_directory(path, ec)) {
      std::filesystem::remove_all(path, ec);
      if (ec) return unexpected(backup_detail::internal(ec));
      return {};
    }
    if (backup_detail::has_nul(path)) return unexpected(DeviceError::internal(os_error_text(EINVAL)));
    if (::unlink(path.c_str()) != 0) return unexpected(DeviceError::internal(os_error_text(errno)));
    return {};
  }

  static BackupResult<void> default_copy_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    if (std::filesystem::is_directory(from, ec)) return default_create_dir_all(to);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return unexpected(backup_detail::internal(ec));
    return {};
  }

  static bool default_path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
  }

  static bool default_path_is_dir(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(path, ec);
    return !ec && std::filesystem::is_directory(st);
  }

  static BackupResult<std::vector<BackupDirEntry>> default_list_dir(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    if (ec) return unexpected(backup_detail::internal(ec));
    std::vector<BackupDirEntry> out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;  // an error while stepping ends the listing with what was gathered
      BackupDirEntry e;
      e.name = utf8_lossy(it->path().filename().native());
      struct stat st {};
      // The entry itself, not what a link points to.
      if (::lstat(it->path().c_str(), &st) == 0) {
        e.size = static_cast<uint64_t>(st.st_size);
        e.modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        e.is_dir = S_ISDIR(st.st_mode);
        e.is_file = !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
      }
      out.push_back(std::move(e));
    }
    return out;
  }

 protected:
  // Runs one blocking step for a default: on the pool when there is one, else here. A step that
  // throws becomes "background task failed". (A pool that is shutting down drops the step: the
  // future then holds std::future_error, which the loop takes as the same failure.)
  template <class T, class F>
  BackupFuture<T> on_blocking(F step) {
    return on_blocking_plain<BackupResult<T>>(std::move(step), BackupResult<T>(unexpected(backup_detail::background_task_failed())));
  }

  template <class R, class F>
  std::future<R> on_blocking_plain(F step, R if_failed) {
    auto guarded = [step = std::move(step), if_failed = std::move(if_failed)]() mutable -> R {
      try {
        return step();
      } catch (...) {
        return std::move(if_failed);
      }
    };
    if (blocking_ != nullptr) return blocking_->submit(std::move(guarded));
    std::promise<R> ready;
    ready.set_value(guarded());
    return ready.get_future();
  }

  ThreadPool* blocking_pool() const { return blocking_; }

 private:
  ThreadPool* blocking_;
};

}  // namespace zeva::tevrin
