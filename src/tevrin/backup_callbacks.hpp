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
// Operations 0-4 and 6-9 have defaults (backup_callbacks.cpp): each blocking file-system step runs
// on the blocking pool given to the constructor (inline when none is given), and a step whose task
// fails yields an I/O error "background task failed". The defaults work only inside the folder
// that mobilebackup2_backup confines them to (confine_to: the phone's own folder below the backup
// root, where the loop also keeps every path the phone names): a path that is not the folder
// followed by plain names, that holds a NUL byte or that leads out through a symbolic link is
// refused (backup_folder.hpp); before confine_to every default but free_disk_space refuses.
// Failures are DeviceError values: NotFound only from open_for_reading, InternalError carrying the
// I/O error's text otherwise; where the system failed, its errno as well (DeviceError::local_io),
// and a file being created or written names itself ("write {path}: {strerror} (os error {n})"). free_disk_space, path_exists and path_is_dir never fail. Operations
// 5, 10, 11 and 13 have no default: every implementation decides what to keep and how to move; 12
// defaults to doing nothing.
#pragma once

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
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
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

// The local path of a path the phone sent: the root followed by the phone path's normal components,
// in order. Both "/" and "\" separate components; root markers, a drive ("C:") or share
// ("\\server\share") prefix, "." and ".." are dropped, so no phone path can name anything outside
// the root. A phone path holding a NUL byte is refused (nothing).
std::optional<std::filesystem::path> backup_local_path(const std::filesystem::path& root, std::string_view phone_path);

class BackupCallbacks {
 public:
  // `blocking`: the pool on which the defaults run their file-system steps (the runtime's blocking
  // pool); without one they run on the caller's thread and hand back a ready future.
  explicit BackupCallbacks(ThreadPool* blocking = nullptr) : blocking_(blocking) {}
  virtual ~BackupCallbacks() = default;
  BackupCallbacks(const BackupCallbacks&) = delete;
  BackupCallbacks& operator=(const BackupCallbacks&) = delete;

  // The folder the defaults may work in (the phone's own folder below the backup root). Set before
  // the first operation of a backup, never while one runs.
  void confine_to(std::filesystem::path root) { root_ = std::move(root); }
  const std::optional<std::filesystem::path>& backup_root() const { return root_; }

  // 0: bytes the user may still write on the volume of `path`, asked of the nearest existing
  // ancestor; 2^50 when none answers.
  virtual uint64_t free_disk_space(const std::filesystem::path& path);
  // 1: the file to send to the phone, at its start. NotFound when missing, InternalError otherwise
  // (a folder included).
  virtual BackupFuture<std::unique_ptr<BackupReader>> open_for_reading(const std::filesystem::path& path);
  // 2: a new empty file (an existing one is emptied).
  virtual BackupFuture<std::unique_ptr<BackupWriter>> create_for_writing(const std::filesystem::path& path);
  // 3: the folder and every missing parent; an existing folder is success.
  virtual BackupFuture<void> create_dir_all(const std::filesystem::path& path);
  // 4: the file, or the folder with everything in it.
  virtual BackupFuture<void> remove_path(const std::filesystem::path& path);
  // 5: moves a file or folder to `to`, whose parent exists. No default.
  virtual BackupFuture<void> move_path(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // 6: `to` becomes a copy of `from`: a file's content, or a folder's whole tree (links copied as
  // links). A copy into the source's own tree fails.
  virtual BackupFuture<void> copy_path(const std::filesystem::path& from, const std::filesystem::path& to);
  // 7: something exists at the path (following links that stay inside); a failed test is false.
  virtual std::future<bool> path_exists(const std::filesystem::path& path);
  // 8: a folder, and not a symbolic link; a failed test is false.
  virtual std::future<bool> path_is_dir(const std::filesystem::path& path);
  // 9: the entries of a folder, in any order, without "." and "..".
  virtual BackupFuture<std::vector<BackupDirEntry>> list_dir(const std::filesystem::path& path);
  // 10: true to store an uploaded file, false to discard its data (the file is still created, empty).
  virtual bool accept_file(std::string_view phone_path, std::string_view name) = 0;
  // 11: the phone failed to send this file (code byte of its last block, its text). Information only.
  virtual void file_failed(std::string_view phone_path, std::string_view name, uint8_t code, std::string_view message) = 0;
  // 12: one uploaded file is complete; `count` counts them within the current request, from 1.
  virtual void file_received(std::string_view name, uint32_t count);
  // 13: progress report. Information only.
  virtual void progress(const BackupProgress& report) = 0;

  // ---- The defaults, usable by any implementation (each blocks; call them on a blocking thread).
  // Each works only inside `root` (backup_folder.hpp).
  using Path = std::filesystem::path;
  static uint64_t default_free_disk_space(Path path);
  static BackupResult<std::unique_ptr<BackupReader>> default_open_for_reading(const Path& root, const Path& path);
  static BackupResult<std::unique_ptr<BackupWriter>> default_create_for_writing(const Path& root, const Path& path);
  static BackupResult<void> default_create_dir_all(const Path& root, const Path& path);
  static BackupResult<void> default_remove_path(const Path& root, const Path& path);
  static BackupResult<void> default_copy_path(const Path& root, const Path& from, const Path& to);
  static bool default_path_exists(const Path& root, const Path& path);
  static bool default_path_is_dir(const Path& root, const Path& path);
  static BackupResult<std::vector<BackupDirEntry>> default_list_dir(const Path& root, const Path& path);

 protected:
  // Runs one blocking step for a default: on the pool when there is one, else here. A step that
  // throws becomes "background task failed". (A pool that is shutting down drops the step: the
  // future then holds std::future_error, which the loop takes as the same failure.) Defined for the
  // result types of the interface.
  template <class T>
  BackupFuture<T> on_blocking(std::function<BackupResult<T>()> step);
  // The same for the tests that cannot fail: a step that throws answers false.
  std::future<bool> on_blocking_test(std::function<bool()> step);

  ThreadPool* blocking_pool() const { return blocking_; }

 private:
  ThreadPool* blocking_;
  std::optional<std::filesystem::path> root_;
};

extern template BackupFuture<void> BackupCallbacks::on_blocking(std::function<BackupResult<void>()>);
extern template BackupFuture<std::unique_ptr<BackupReader>> BackupCallbacks::on_blocking(
    std::function<BackupResult<std::unique_ptr<BackupReader>>()>);
extern template BackupFuture<std::unique_ptr<BackupWriter>> BackupCallbacks::on_blocking(
    std::function<BackupResult<std::unique_ptr<BackupWriter>>()>);
extern template BackupFuture<std::vector<BackupDirEntry>> BackupCallbacks::on_blocking(
    std::function<BackupResult<std::vector<BackupDirEntry>>()>);

}  // namespace zeva::tevrin
