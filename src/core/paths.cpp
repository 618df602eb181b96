#include "core/paths.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/remove_tree.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace zeva {

class TempFolderOwner {
 public:
  TempFolderOwner(fs::path dir, UniqueFd lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  ~TempFolderOwner() {
    // Only the folder this run made: a folder put in its place meanwhile is not ours to remove.
    struct stat held {}, now {};
    if (::fstat(lock_.get(), &held) == 0 && ::lstat(dir_.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev)
      (void)remove_tree(dir_);
  }
  TempFolderOwner(const TempFolderOwner&) = delete;
  TempFolderOwner& operator=(const TempFolderOwner&) = delete;

 private:
  fs::path dir_;
  UniqueFd lock_;  // flock(LOCK_EX) for as long as the run lives; released by the system at its end
};

namespace {

constexpr size_t kUniqueSuffix = 6;  // what mkdtemp puts in place of "XXXXXX"

bool is_temp_name_of(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kUniqueSuffix || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A lock on the folder itself, taken without waiting; empty when another run holds it.
Result<UniqueFd> lock_folder(const fs::path& dir) {
  UniqueFd fd = TRY(open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return UniqueFd();
    return fail(last_os_error("flock"));
  }
  return fd;
}

// Removes the folders of runs that ended without removing theirs: ours (same owner, a real folder,
// our name pattern) and held by no live run.
void sweep_dead_runs(const fs::path& root, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (!is_temp_name_of(p.filename().string(), prefix)) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    auto lock = lock_folder(p);
    if (!lock || !*lock) continue;  // a live run's (or unreadable)
    (void)remove_tree(p);
  }
}

// A folder in which only this user can create names: ours, a real folder, writable by nobody else.
// `through_link`: a symbolic link at `dir` is judged by the folder it leads to.
Result<void> check_private(const fs::path& dir, bool through_link = false) {
  struct stat st {};
  if ((through_link ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0)
    return fail(last_os_error(through_link ? "stat" : "lstat"));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail(fmt::format("{} may be written by other users", dir.string()));
  return {};
}

const char* absolute_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? v : nullptr;
}

// Makes `dir` (0700) and the folders above it that are missing; an existing one is no error.
Result<void> make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error("mkdir"));
  return {};
}

}  // namespace

Result<fs::path> user_runtime_folder() {
  if (const char* x = absolute_env("XDG_RUNTIME_DIR"); x && check_private(x)) return fs::path(x);
  // The cache folder, when it is the user's own and nobody else may write to it. One that others
  // share (a sticky temporary folder) would let another user make "zeva-runtime" first: then the one
  // in the home folder, where no other user can make names.
  fs::path cache;
  std::string refused;
  if (const char* c = absolute_env("XDG_CACHE_HOME")) {
    auto own = make_folder(c);
    if (own) own = check_private(c, /*through_link=*/true);
    if (own) cache = c;
    else refused = own.error();
  }
  if (cache.empty()) {
    const char* h = absolute_env("HOME");
    if (!h && !refused.empty()) return fail("no private runtime folder: " + refused);
    if (!h) return fail("no private runtime folder: neither $XDG_RUNTIME_DIR, $XDG_CACHE_HOME nor $HOME is usable");
    cache = fs::path(h) / ".cache";
    TRY_VOID(make_folder(cache));
  }
  const fs::path dir = cache / "zeva-runtime";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error("mkdir"));
  TRY_VOID(check_private(dir).transform_error([](std::string e) { return "no private runtime folder: " + e; }));
  return dir;
}

Result<fs::path> make_private_dir(const fs::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp creates the folder with mode 0700 and fails when the name exists.
  if (::mkdtemp(buf.data()) == nullptr) return fail(last_os_error("mkdtemp"));
  return fs::path(buf.data());
}

Result<AppPaths> AppPaths::for_user(std::string_view identifier) {
  fs::path data;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) {
    data = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    data = fs::path(h) / ".local" / "share";
  } else {
    return fail("HOME is not set");
  }
  AppPaths p;
  p.roaming = data / std::string(identifier);
  p.local = data / std::string(identifier);
  p.logs = p.local / "logs";
  HeldTempFolder temp = TRY(make_held_temp_folder(std::string(identifier) + "-"));
  p.temp = std::move(temp.dir);
  p.temp_owner = std::move(temp.owner);
  return p;
}

Result<HeldTempFolder> make_held_temp_folder(std::string_view prefix) {
  const fs::path tmp_root = fs::temp_directory_path();
  sweep_dead_runs(tmp_root, std::string(prefix));
  // Another run's sweep may take a folder in the moment between its creation and its lock: then the
  // lock holds a removed folder, and a new one is made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::path dir = TRY(make_private_dir(tmp_root, prefix));
    UniqueFd lock = TRY(lock_folder(dir));
    struct stat held {}, now {};
    if (!lock || ::fstat(lock.get(), &held) != 0 || ::lstat(dir.c_str(), &now) != 0 || held.st_ino != now.st_ino)
      continue;
    return HeldTempFolder{dir, std::make_shared<const TempFolderOwner>(dir, std::move(lock))};
  }
  return fail("mkdtemp: the temporary folder was taken away while it was made");
}

AppPaths AppPaths::under(const fs::path& root, std::string_view identifier) {
  AppPaths p;
  p.roaming = root / "roaming" / std::string(identifier);
  p.local = root / "local" / std::string(identifier);
  p.logs = p.local / "logs";
  p.temp = root / "tmp";
  std::error_code ec;
  fs::create_directories(p.temp, ec);
  ::chmod(p.temp.c_str(), 0700);
  return p;
}

}  // namespace zeva
