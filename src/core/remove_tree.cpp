/*
 * Deletes a tree depth first: remove_tree examines the path without following a link, opens a real
 * folder, lets remove_contents empty it, then removes the folder itself. One FirstError goes by
 * reference through the whole recursion, so work continues after a failure and the caller still
 * gets the earliest errno.
 */
#include "core/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace zeva {

namespace {

struct FirstError {
  int err = 0;
  void note(int e) {
    if (err == 0) err = e;
  }
};

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Empties the folder open at `dirfd`.
void remove_contents(UniqueFd dirfd, FirstError& first) {
  std::unique_ptr<DIR, CloseDir> d(::fdopendir(dirfd.get()));
  if (!d) {
    first.note(errno);
    return;
  }
  (void)dirfd.release();  // the stream owns it now
  // Names are collected before anything is removed, because POSIX leaves open whether readdir
  // still returns entries deleted during the scan.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno zeroed before each call
  // tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  if (errno != 0) first.note(errno);
  const int fd = ::dirfd(d.get());
  for (const auto& n : names) {
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // ENOENT means the entry is already gone, which is the wanted result, so it is not noted.
      if (errno != ENOENT) first.note(errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        first.note(errno);
        continue;
      }
      remove_contents(std::move(sub), first);
      // If a child could not be removed this fails too, but the child's error was noted first and
      // stays.
      if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) first.note(errno);
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      first.note(errno);
    }
  }
}

}  // namespace

Result<void> remove_tree(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fail(os_error_text(errno));
  FirstError first;
  if (S_ISDIR(st.st_mode)) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(os_error_text(errno));
    remove_contents(std::move(fd), first);
    if (::rmdir(p.c_str()) != 0) first.note(errno);
  } else if (::unlink(p.c_str()) != 0) {
    first.note(errno);
  }
  if (first.err != 0) return fail(os_error_text(first.err));
  return {};
}

}  // namespace zeva
