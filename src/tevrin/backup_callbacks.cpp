// The POSIX defaults of the backup callbacks.
#include "tevrin/backup_callbacks.hpp"

#include "tevrin/backup_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"

namespace zeva::tevrin {
namespace fs = std::filesystem;
namespace {

// Owns the descriptor, so dropping the reader closes the file. Each call continues at the file's
// current position.
class FileReader final : public BackupReader {
 public:
  explicit FileReader(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t, IoError> read(std::span<uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      // EINTR means a signal came before data was read, so the call is repeated; other errors go
      // to the caller with their errno.
      if (errno != EINTR) return unexpected(IoError::from_errno(errno));
    }
  }

 private:
  UniqueFd fd_;
};

// A write error names the file and keeps its errno, so that the caller can tell a full disk and
// where it filled.
class FileWriter final : public BackupWriter {
 public:
  FileWriter(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<void, IoError> write_all(std::span<const uint8_t> bytes) override {
    // write() may take fewer bytes than offered, so the span shrinks until it is empty. With 100
    // bytes and a first write of 60, the next pass offers the last 40.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because building the message may itself change errno.
        const int err = errno;
        return unexpected(IoError{os_error_text("write " + path_.string(), err), err});
      }
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  UniqueFd fd_;
  fs::path path_;
};

DeviceError internal_errno(int err) { return DeviceError::internal(os_error_text(err)); }
// An err of 0 marks a refusal by the program's own checks, which has only text. Another value is a
// system errno and is passed on beside the text.
DeviceError folder_error(FolderError e) {
  if (e.err != 0) return DeviceError::local_io(IoError{std::move(e.text), e.err});
  return DeviceError::internal(std::move(e.text));
}
DeviceError background_task_failed() { return DeviceError::internal("background task failed"); }
DeviceError no_folder() { return DeviceError::internal("no backup folder to work in"); }

// A path handed to the system must not hold a NUL byte (the system would cut it there).
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace

// Works on the text alone, without touching the disk. First the prefix is cut off or marked for
// skipping, then the remaining components are appended one by one.
std::optional<fs::path> backup_local_path(const fs::path& root, std::string_view phone_path) {
  if (phone_path.find('\0') != std::string_view::npos) return std::nullopt;
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  std::string_view rest = phone_path;
  size_t skip_components = 0;
  if (rest.size() >= 2 && sep(rest[0]) && sep(rest[1])) {
    // "\\server\share\...", "\\?\C:\..." or "\\?\UNC\server\share\...": the prefix names no folder
    // under the root.
    rest.remove_prefix(2);
    // After the two separators are gone, "\\?\C:\a" reads "?\C:\a" here, and removing two more
    // characters leaves "C:\a" with one component to skip.
    if (rest.starts_with("?\\") || rest.starts_with("./") || rest.starts_with(".\\") || rest.starts_with("?/")) {
      rest.remove_prefix(2);
      if (rest.size() >= 4 && (rest.substr(0, 4) == "UNC\\" || rest.substr(0, 4) == "UNC/")) {
        rest.remove_prefix(4);
        // Server and share. "\\?\UNC\server\share\a" has become "server\share\a", so only "a"
        // reaches the root.
        skip_components = 2;
      } else {
        skip_components = 1;  // the drive or device name
      }
    } else {
      skip_components = 2;
    }
  } else if (rest.size() >= 2 && rest[1] == ':' &&
             ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    // Only the letter and colon go: "C:\a" and "C:a" both give root/a.
    rest.remove_prefix(2);
  }
  fs::path out = root;
  size_t i = 0;
  // Each pass steps over separators and then takes one component, so doubled separators add
  // nothing.
  while (i < rest.size()) {
    while (i < rest.size() && sep(rest[i])) ++i;
    const size_t start = i;
    while (i < rest.size() && !sep(rest[i])) ++i;
    // Only separators were left, as at the end of "a/".
    if (i == start) continue;
    const std::string_view c = rest.substr(start, i - start);
    if (skip_components > 0) {
      --skip_components;
      continue;
    }
    // Dropped, not resolved: "a/../b" gives root/a/b, not root/b.
    if (c == "." || c == "..") continue;
    // The component holds no separator, so it cannot be an absolute path, which would make /=
    // replace the root instead of extending it.
    out /= std::string(c);
  }
  return out;
}

// ---- The interface's defaults: each blocking step on the pool, inside the backup folder.

uint64_t BackupCallbacks::free_disk_space(const fs::path& path) { return default_free_disk_space(path); }

BackupFuture<std::unique_ptr<BackupReader>> BackupCallbacks::open_for_reading(const fs::path& path) {
  // The refusal also travels through the future, so callers handle it like a failed step. Below,
  // root and path are copied into the step because it may run after this call has returned.
  if (!root_) return on_blocking<std::unique_ptr<BackupReader>>([] { return unexpected(no_folder()); });
  return on_blocking<std::unique_ptr<BackupReader>>([root = *root_, path] { return default_open_for_reading(root, path); });
}

BackupFuture<std::unique_ptr<BackupWriter>> BackupCallbacks::create_for_writing(const fs::path& path) {
  if (!root_) return on_blocking<std::unique_ptr<BackupWriter>>([] { return unexpected(no_folder()); });
  return on_blocking<std::unique_ptr<BackupWriter>>([root = *root_, path] { return default_create_for_writing(root, path); });
}

BackupFuture<void> BackupCallbacks::create_dir_all(const fs::path& path) {
  if (!root_) return on_blocking<void>([] { return unexpected(no_folder()); });
  return on_blocking<void>([root = *root_, path] { return default_create_dir_all(root, path); });
}

BackupFuture<void> BackupCallbacks::remove_path(const fs::path& path) {
  if (!root_) return on_blocking<void>([] { return unexpected(no_folder()); });
  return on_blocking<void>([root = *root_, path] { return default_remove_path(root, path); });
}

BackupFuture<void> BackupCallbacks::copy_path(const fs::path& from, const fs::path& to) {
  if (!root_) return on_blocking<void>([] { return unexpected(no_folder()); });
  return on_blocking<void>([root = *root_, from, to] { return default_copy_path(root, from, to); });
}

std::future<bool> BackupCallbacks::path_exists(const fs::path& path) {
  // These tests have no error channel, so a missing root answers false.
  if (!root_) return on_blocking_test([] { return false; });
  return on_blocking_test([root = *root_, path] { return default_path_exists(root, path); });
}

std::future<bool> BackupCallbacks::path_is_dir(const fs::path& path) {
  if (!root_) return on_blocking_test([] { return false; });
  return on_blocking_test([root = *root_, path] { return default_path_is_dir(root, path); });
}

BackupFuture<std::vector<BackupDirEntry>> BackupCallbacks::list_dir(const fs::path& path) {
  if (!root_) return on_blocking<std::vector<BackupDirEntry>>([] { return unexpected(no_folder()); });
  return on_blocking<std::vector<BackupDirEntry>>([root = *root_, path] { return default_list_dir(root, path); });
}

void BackupCallbacks::file_received(std::string_view, uint32_t) {}

// ---- The blocking steps.

uint64_t BackupCallbacks::default_free_disk_space(fs::path path) {
  // 2^50 bytes, or 1 PiB.
  constexpr uint64_t kUnknown = uint64_t{1} << 50;
  for (;;) {
    // c_str() would end at a NUL byte and ask about a different path, so such a path is passed
    // over in favour of its parent.
    if (!has_nul(path) && !path.empty()) {
      struct statvfs s {};
      // f_bavail counts blocks open to ordinary users, in units of f_frsize: 1,000 blocks of 4,096
      // bytes give 4,096,000.
      if (::statvfs(path.c_str(), &s) == 0) return static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_frsize);
    }
    fs::path parent = path.parent_path();
    // The climb ends at "/", which is its own parent, or when a relative path runs out: "x/y",
    // then "x", then nothing.
    if (parent.empty() || parent == path) return kUnknown;
    path = std::move(parent);
  }
}

BackupResult<std::unique_ptr<BackupReader>> BackupCallbacks::default_open_for_reading(const fs::path& root,
                                                                                     const fs::path& path) {
  auto folder = BackupFolder::open(root);
  // A failure to open the root is carried into `opened`, so both failures are sorted by the same
  // code below.
  auto opened = folder ? folder->open_file(path, O_RDONLY) : Result<UniqueFd, FolderError>(unexpected(folder.error()));
  if (!opened) {
    // The one errno with its own kind. A missing root gives ENOENT too and so also counts as
    // NotFound.
    if (opened.error().err == ENOENT) return unexpected(DeviceError(DeviceError::Kind::NotFound));
    return unexpected(folder_error(std::move(opened).error()));
  }
  UniqueFd fd = std::move(*opened);
  // Linux opens a folder for reading; the phone must get a failure for it, as for any non-file.
  struct stat st {};
  // Asked of the open descriptor, not the path, so the answer concerns the very file that will be
  // read.
  if (::fstat(fd.get(), &st) != 0) return unexpected(internal_errno(errno));
  if (S_ISDIR(st.st_mode)) return unexpected(internal_errno(EISDIR));
  return std::unique_ptr<BackupReader>(std::make_unique<FileReader>(std::move(fd)));
}

BackupResult<std::unique_ptr<BackupWriter>> BackupCallbacks::default_create_for_writing(const fs::path& root,
                                                                                       const fs::path& path) {
  // transform_error comes before TRY because this function can only return a DeviceError, not a
  // FolderError.
  const BackupFolder folder = TRY(BackupFolder::open(root).transform_error(folder_error));
  UniqueFd fd = TRY(folder.open_file(path, O_WRONLY | O_CREAT | O_TRUNC).transform_error([&](FolderError e) {
    // Only system errors gain the "create" prefix; refusals keep their own wording.
    if (e.err != 0) e.text = "create " + path.string() + ": " + e.text;
    return folder_error(std::move(e));
  }));
  return std::unique_ptr<BackupWriter>(std::make_unique<FileWriter>(std::move(fd), path));
}

BackupResult<void> BackupCallbacks::default_create_dir_all(const fs::path& root, const fs::path& path) {
  // create_dirs makes the root as well, so no folder is opened first. The other steps fail when
  // the root is missing.
  return BackupFolder::create_dirs(root, path).transform_error(folder_error);
}

BackupResult<void> BackupCallbacks::default_remove_path(const fs::path& root, const fs::path& path) {
  const BackupFolder folder = TRY(BackupFolder::open(root).transform_error(folder_error));
  return folder.remove(path).transform_error(folder_error);
}

BackupResult<void> BackupCallbacks::default_copy_path(const fs::path& root, const fs::path& from, const fs::path& to) {
  const BackupFolder folder = TRY(BackupFolder::open(root).transform_error(folder_error));
  return folder.copy(from, to).transform_error(folder_error);
}

bool BackupCallbacks::default_path_exists(const fs::path& root, const fs::path& path) {
  auto folder = BackupFolder::open(root);
  // A root that cannot be opened answers false, and the && keeps the empty result from being
  // dereferenced.
  return folder && folder->exists(path);
}

bool BackupCallbacks::default_path_is_dir(const fs::path& root, const fs::path& path) {
  auto folder = BackupFolder::open(root);
  return folder && folder->is_dir(path);
}

BackupResult<std::vector<BackupDirEntry>> BackupCallbacks::default_list_dir(const fs::path& root, const fs::path& path) {
  const BackupFolder folder = TRY(BackupFolder::open(root).transform_error(folder_error));
  return folder.list(path).transform_error(folder_error);
}

// ---- Running a step.

namespace {

// Turns a step into a future and keeps exceptions from leaving it. The failure value is built
// beforehand, so the catch block only has to move it.
template <class R>
std::future<R> run_step(ThreadPool* pool, std::function<R()> step, R if_failed) {
  // A result holding a reader or writer can only be moved, which makes this lambda move-only: it
  // would not fit in a std::function. It is mutable because it gives if_failed away, so it may run
  // only once.
  auto guarded = [step = std::move(step), if_failed = std::move(if_failed)]() mutable -> R {
    try {
      return step();
    } catch (...) {
      return std::move(if_failed);
    }
  };
  // With a pool the caller gets its future while the step is pending. Without one the step has
  // finished before this function returns.
  if (pool != nullptr) return pool->submit(std::move(guarded));
  std::promise<R> ready;
  ready.set_value(guarded());
  return ready.get_future();
}

}  // namespace

template <class T>
BackupFuture<T> BackupCallbacks::on_blocking(std::function<BackupResult<T>()> step) {
  // An exception's own text is lost here; steps that want to report a cause must return it as a
  // DeviceError.
  return run_step<BackupResult<T>>(blocking_, std::move(step), BackupResult<T>(unexpected(background_task_failed())));
}

std::future<bool> BackupCallbacks::on_blocking_test(std::function<bool()> step) {
  return run_step<bool>(blocking_, std::move(step), false);
}

// The template's body is visible only in this source, so these instantiations supply it to other
// users of the header. A new result type needs a line here and a matching extern declaration
// there, or its users fail to link.
template BackupFuture<void> BackupCallbacks::on_blocking(std::function<BackupResult<void>()>);
template BackupFuture<std::unique_ptr<BackupReader>> BackupCallbacks::on_blocking(
    std::function<BackupResult<std::unique_ptr<BackupReader>>()>);
template BackupFuture<std::unique_ptr<BackupWriter>> BackupCallbacks::on_blocking(
    std::function<BackupResult<std::unique_ptr<BackupWriter>>()>);
template BackupFuture<std::vector<BackupDirEntry>> BackupCallbacks::on_blocking(
    std::function<BackupResult<std::vector<BackupDirEntry>>()>);

}  // namespace zeva::tevrin
