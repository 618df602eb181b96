/*
 * Performs file operations confined to one folder, which is held open as a descriptor. A path is
 * first reduced to names below the root as text, then resolved by the kernel from that descriptor,
 * so a symbolic link cannot lead outside. Removal and copy destinations instead open the parent
 * and act on the last name without following a link there. The recursive helpers go on from open
 * descriptors, one name at a time. Failures are FolderError values: a non-zero err is the system's
 * errno, and 0 marks a refusal made here.
 */
#include "tevrin/backup_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/error.hpp"
#include "core/text.hpp"

namespace zeva::tevrin {
namespace fs = std::filesystem;
namespace {

FolderError os_error(int err) { return FolderError{err, os_error_text(err)}; }
FolderError refusal(std::string text) { return FolderError{0, std::move(text)}; }

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// The names of the folder open at `fd` (the descriptor is duplicated; "." and ".." left out).
Result<std::vector<std::string>, FolderError> names_in(int fd) {
  // closedir() also closes the stream's descriptor, so the stream gets a duplicate and the
  // caller's stays open. Both share one read position, so a second listing through the same
  // descriptor would start at the end.
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return unexpected(os_error(errno));
  DirStream d(::fdopendir(dup.get()));
  if (!d) return unexpected(os_error(errno));
  (void)dup.release();  // the stream owns it now
  std::vector<std::string> names;
  // readdir() returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  if (errno != 0) return unexpected(os_error(errno));
  // The whole list is gathered before callers act on it, so they never change a folder while it is
  // being read.
  return names;
}

// Opens a name in a folder without following a link there.
Result<UniqueFd, FolderError> open_here(int dirfd, const std::string& name, int flags, mode_t mode = 0) {
  // O_NOFOLLOW guards only the last component, so `name` must be a single name, not a path. A link
  // there makes the open fail.
  for (;;) {
    UniqueFd fd(::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return fd;
    if (errno != EINTR) return unexpected(os_error(errno));
  }
}

// Empties the folder open at `fd`, then removes nothing else; the first failure is kept, the rest
// goes on as far as it can.
void remove_contents(int fd, int& first) {
  auto note = [&](int e) {
    if (first == 0) first = e;
  };
  auto names = names_in(fd);
  if (!names) return note(names.error().err);
  for (const std::string& n : *names) {
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that has vanished meanwhile is what removal wanted, so ENOENT is not a failure.
      if (errno != ENOENT) note(errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      auto sub = open_here(fd, n, O_RDONLY | O_DIRECTORY);
      if (!sub) {
        note(sub.error().err);
        continue;
      }
      // Depth first, since a folder must be empty before it can be removed. Each level keeps one
      // descriptor open while it works on the level below.
      remove_contents(sub->get(), first);
      if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno);
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      // This branch also handles links: the link itself goes and its target stays.
      note(errno);
    }
  }
}

Result<void, FolderError> copy_bytes(int from, int to) {
  // One buffer of 1 MiB (1,048,576 bytes) serves the whole file; a read of 0 ends the copy.
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error(errno));
    }
    if (n == 0) return {};
    auto w = write_all(to, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!w) return unexpected(refusal(w.error()));
  }
}

// Copies the entry `name` of folder `src` to `name` of folder `dst`, never following a link.
Result<void, FolderError> copy_entry(int src, const std::string& sname, int dst, const std::string& dname) {
  // Recurses through folders and stops at the first failure, leaving what was already copied.
  // Permissions and times are not carried over: new folders ask for 0755 and new files for 0644.
  struct stat st {};
  if (::fstatat(src, sname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) {
    // An existing folder is merged into. If the name belongs to a file, opening it as a folder
    // below fails.
    if (::mkdirat(dst, dname.c_str(), 0755) != 0 && errno != EEXIST) return unexpected(os_error(errno));
    UniqueFd from = TRY(open_here(src, sname, O_RDONLY | O_DIRECTORY));
    UniqueFd to = TRY(open_here(dst, dname, O_RDONLY | O_DIRECTORY));
    for (const std::string& n : TRY(names_in(from.get()))) TRY_VOID(copy_entry(from.get(), n, to.get(), n));
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    // One byte more than the reported length: for the target "a/b" that is 4 bytes, readlinkat
    // fills 3, and the resize drops the spare.
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(src, sname.c_str(), target.data(), target.size());
    if (n < 0) return unexpected(os_error(errno));
    target.resize(static_cast<size_t>(n));
    // symlinkat() never replaces an existing name, so an old file or link is removed first. A
    // folder in its place makes the copy fail.
    if (::unlinkat(dst, dname.c_str(), 0) != 0 && errno != ENOENT) return unexpected(os_error(errno));
    if (::symlinkat(target.c_str(), dst, dname.c_str()) != 0) return unexpected(os_error(errno));
    return {};
  }
  if (!S_ISREG(st.st_mode)) return unexpected(refusal("only files, folders and links are copied: " + sname));
  UniqueFd from = TRY(open_here(src, sname, O_RDONLY));
  UniqueFd to = TRY(open_here(dst, dname, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  return copy_bytes(from.get(), to.get());
}

// Inode numbers are unique only within one device, so both values must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<BackupFolder, FolderError> BackupFolder::open(const fs::path& root) {
  if (root.native().find('\0') != std::string::npos) return unexpected(refusal("the backup folder's path holds a NUL byte"));
  // O_PATH gives a handle that serves as a starting point for other calls but cannot read the
  // folder; list and copy therefore open their own.
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected(os_error(errno));
  return BackupFolder(root.lexically_normal(), std::move(fd));
}

// Compares whole components, so with root "/b/p" the path "/b/phone" is refused, though it begins
// with the same text. "/b/p/x//y/" gives "x/y" and the root itself gives ".".
Result<std::string, FolderError> BackupFolder::relative(const fs::path& path) const {
  if (path.native().find('\0') != std::string::npos) return unexpected(refusal("a path with a NUL byte is refused"));
  const fs::path normal = path.lexically_normal();
  auto r = root_.begin(), re = root_.end();
  auto p = normal.begin(), pe = normal.end();
  // A root written with a trailing separator ends in an empty component; stopping there lets
  // "/b/p/" match "/b/p".
  for (; r != re && !r->empty(); ++r, ++p)
    if (p == pe || *p != *r) return unexpected(refusal("path outside the backup folder: " + path.string()));
  std::string rel;
  for (; p != pe; ++p) {
    const std::string& c = p->native();
    if (c.empty()) continue;  // a trailing separator
    // Normalising keeps a leading ".." of a relative path: with root ".." the path "../../x"
    // matches once and then meets a second "..".
    if (c == "." || c == "..") return unexpected(refusal("path outside the backup folder: " + path.string()));
    if (!rel.empty()) rel += '/';
    rel += c;
  }
  return rel.empty() ? std::string(".") : rel;
}

Result<UniqueFd, FolderError> BackupFolder::resolve(const std::string& rel, int flags, mode_t mode) const {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a non-zero mode when nothing is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // BENEATH refuses absolute links and steps above the folder, while links that stay inside are
  // still followed. NO_MAGICLINKS refuses the special links found under /proc.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, fd_.get(), rel.c_str(), &how, sizeof(how));
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN means the kernel could not rule out an escape through ".." because of a rename or
    // mount elsewhere at that moment; trying again is the expected answer.
    if (errno == EINTR || errno == EAGAIN) continue;
    // EXDEV is the kernel's word for "this resolution would leave the folder".
    if (errno == EXDEV) return unexpected(FolderError{EXDEV, "path leads out of the backup folder: " + rel});
    return unexpected(os_error(errno));
  }
}

// Splits "a/b/c" into an open "a/b" and the name "c"; a bare "c" gets the folder itself as parent.
// The last name is not opened, so callers can act on a link rather than its target.
Result<std::pair<UniqueFd, std::string>, FolderError> BackupFolder::parent_of(const fs::path& path) const {
  const std::string rel = TRY(relative(path));
  // This keeps remove and copy from deleting or replacing the root.
  if (rel == ".") return unexpected(refusal("the backup folder itself is not a file of the backup"));
  const size_t slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string(".") : rel.substr(0, slash);
  UniqueFd fd = TRY(resolve(parent, O_PATH | O_DIRECTORY));
  return std::pair{std::move(fd), rel.substr(slash == std::string::npos ? 0 : slash + 1)};
}

Result<void, FolderError> BackupFolder::create_dirs(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // The root is the caller's choice and not subject to confinement, so it is created by ordinary
  // means, parents included.
  fs::create_directories(root, ec);
  if (ec) return unexpected(os_error(ec.value()));
  const BackupFolder folder = TRY(open(root));
  const std::string rel = TRY(folder.relative(path));
  if (rel == ".") return {};
  UniqueFd parent = TRY(folder.resolve(".", O_PATH | O_DIRECTORY));
  std::string prefix;
  size_t start = 0;
  // For "a/b" the first pass makes "a" and moves start to 2; the second makes "b", and start
  // becomes 4, past the length of 3.
  while (start <= rel.size()) {
    const size_t end = std::min(rel.find('/', start), rel.size());
    const std::string name = rel.substr(start, end - start);
    prefix = rel.substr(0, end);
    // EEXIST may also mean a file; the reopening below asks for a folder and then fails.
    if (::mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return unexpected(os_error(errno));
    // Reopened from the top, so that a link met on the way is followed only while it stays inside.
    parent = TRY(folder.resolve(prefix, O_PATH | O_DIRECTORY));
    start = end + 1;
  }
  return {};
}

Result<UniqueFd, FolderError> BackupFolder::open_file(const fs::path& path, int flags) const {
  // The mode matters only when flags hold O_CREAT. Unlike remove, this follows a link in the last
  // place if it stays inside.
  return resolve(TRY(relative(path)), flags, 0644);
}

Result<void, FolderError> BackupFolder::remove(const fs::path& path) const {
  auto [parent, name] = TRY(parent_of(path));
  struct stat st {};
  // A missing path is an error here, although entries that vanish inside the tree are tolerated.
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return unexpected(os_error(errno));
    return {};
  }
  UniqueFd dir = TRY(open_here(parent.get(), name, O_RDONLY | O_DIRECTORY));
  int first = 0;
  remove_contents(dir.get(), first);
  // If some content could not be removed, this call fails merely as a consequence, so the earlier
  // errno is the one reported.
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && first == 0) first = errno;
  if (first != 0) return unexpected(os_error(first));
  return {};
}

Result<void, FolderError> BackupFolder::copy(const fs::path& from, const fs::path& to) const {
  // A link given as the source is followed, while links found inside a copied folder are copied as
  // links.
  UniqueFd source = TRY(resolve(TRY(relative(from)), O_PATH));
  struct stat sst {};
  if (::fstat(source.get(), &sst) != 0) return unexpected(os_error(errno));
  auto [parent, name] = TRY(parent_of(to));
  if (!S_ISDIR(sst.st_mode)) {
    // Checked on the O_PATH handle before a real open, because opening a FIFO for reading could
    // block.
    if (!S_ISREG(sst.st_mode)) return unexpected(refusal("only files, folders and links are copied"));
    UniqueFd in = TRY(resolve(TRY(relative(from)), O_RDONLY));
    UniqueFd out = TRY(open_here(parent.get(), name, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    return copy_bytes(in.get(), out.get());
  }
  // A destination inside the source would copy the copy again and again: walk up from the
  // destination's parent to the folder's top and refuse when the source is met on the way.
  struct stat top {};
  if (::fstat(fd_.get(), &top) != 0) return unexpected(os_error(errno));
  UniqueFd up = TRY(resolve(TRY(relative(to.parent_path())), O_PATH | O_DIRECTORY));
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat here {};
    if (::fstat(up.get(), &here) != 0) return unexpected(os_error(errno));
    // Copying "a" to "a/b/c" starts at "a/b", then reaches "a" and fails with EINVAL. Testing this
    // before the top also refuses the backup folder itself as a source.
    if (same_file(here, sst)) return unexpected(os_error(EINVAL));
    if (same_file(here, top)) break;
    // ".." is the real parent on disk, so the walk is right even when the destination was reached
    // through a link.
    up = TRY(open_here(up.get(), "..", O_PATH | O_DIRECTORY));
  }
  if (::mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return unexpected(os_error(errno));
  UniqueFd in = TRY(resolve(TRY(relative(from)), O_RDONLY | O_DIRECTORY));
  UniqueFd out = TRY(open_here(parent.get(), name, O_RDONLY | O_DIRECTORY));
  for (const std::string& n : TRY(names_in(in.get()))) TRY_VOID(copy_entry(in.get(), n, out.get(), n));
  return {};
}

bool BackupFolder::exists(const fs::path& path) const {
  auto rel = relative(path);
  // Resolving follows links, so a dangling link, or one leading outside, counts as absent.
  return rel && resolve(*rel, O_PATH).has_value();
}

bool BackupFolder::is_dir(const fs::path& path) const {
  auto rel = relative(path);
  if (!rel) return false;
  struct stat st {};
  // The root has no parent inside the folder, so its own descriptor is asked.
  if (*rel == ".") return ::fstat(fd_.get(), &st) == 0 && S_ISDIR(st.st_mode);
  auto parent = parent_of(path);
  return parent && ::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

Result<std::vector<BackupDirEntry>, FolderError> BackupFolder::list(const fs::path& path) const {
  UniqueFd dir = TRY(resolve(TRY(relative(path)), O_RDONLY | O_DIRECTORY));
  // The stream takes over this descriptor without a duplicate, since nothing else uses it
  // afterwards.
  DirStream d(::fdopendir(dir.get()));
  if (!d) return unexpected(os_error(errno));
  (void)dir.release();
  // Borrowed from the stream, which closes it; it must not be closed here.
  const int fd = ::dirfd(d.get());
  std::vector<BackupDirEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) break;  // the end, or an error while stepping: what was gathered is the listing
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    BackupDirEntry entry;
    entry.name = utf8_lossy(n);
    struct stat st {};
    // Uses the raw name, since the cleaned one may not exist on disk. If the query fails, the
    // entry is still listed with its default values.
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.size = static_cast<uint64_t>(st.st_size);
      entry.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      entry.is_dir = S_ISDIR(st.st_mode);
      // Sockets, pipes and devices therefore count as files too.
      entry.is_file = !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace zeva::tevrin
