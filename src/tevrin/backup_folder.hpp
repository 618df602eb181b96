// File work that cannot leave one folder. Every path is taken apart lexically (the folder followed
// by plain names only: no "..", no ".", no NUL byte) and then resolved by the kernel beneath the
// folder's own descriptor (openat2 with RESOLVE_BENEATH): a symbolic link is followed only while it
// stays inside, and one that leads out is refused, whatever was swapped in meanwhile. Below the
// resolved point, trees are walked by descriptor and links are never followed.
//
// The backup defaults use it with the backup folder; every call blocks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "core/result.hpp"
#include "tevrin/backup_callbacks.hpp"

namespace zeva::tevrin {

struct FolderError {
  int err = 0;       // errno, 0 for a refusal of our own
  std::string text;  // "{strerror} (os error {n})", or what was refused
};

class BackupFolder {
 public:
  // The folder at `root`, which must exist (create_dirs makes it).
  static Result<BackupFolder, FolderError> open(const std::filesystem::path& root);
  // Creates `root` and its parents first when missing, then every missing folder of `path`.
  static Result<void, FolderError> create_dirs(const std::filesystem::path& root, const std::filesystem::path& path);

  // A file opened beneath the folder (O_CLOEXEC added). With O_CREAT the file is made 0644.
  Result<UniqueFd, FolderError> open_file(const std::filesystem::path& path, int flags) const;
  // The file or link itself, or the folder with its whole tree. The folder itself is never removed.
  Result<void, FolderError> remove(const std::filesystem::path& path) const;
  // `to` becomes a copy of `from`: a file's bytes (an existing file replaced), or a folder's tree
  // merged into `to` (links copied as links). A copy into the source's own tree, and a special file
  // in it, fail. The parent of `to` must exist.
  Result<void, FolderError> copy(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Something exists there (links followed while they stay inside).
  bool exists(const std::filesystem::path& path) const;
  // A folder, not a link to one.
  bool is_dir(const std::filesystem::path& path) const;
  Result<std::vector<BackupDirEntry>, FolderError> list(const std::filesystem::path& path) const;

 private:
  BackupFolder(std::filesystem::path root, UniqueFd fd) : root_(std::move(root)), fd_(std::move(fd)) {}
  // `path` relative to the folder ("." for the folder itself), or a refusal.
  Result<std::string, FolderError> relative(const std::filesystem::path& path) const;
  Result<UniqueFd, FolderError> resolve(const std::string& rel, int flags, mode_t mode = 0) const;
  // The parent folder (O_PATH) and the last name of `path`; the folder itself has none.
  Result<std::pair<UniqueFd, std::string>, FolderError> parent_of(const std::filesystem::path& path) const;

  std::filesystem::path root_;
  UniqueFd fd_;
};

}  // namespace zeva::tevrin
