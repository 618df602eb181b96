/*
 * Gives tests a temporary folder and an environment setting that are undone on destruction, with
 * small helpers to wait on a condition and to list, read and write files.
 */
#include "support/test_support.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/paths.hpp"

namespace fs = std::filesystem;

namespace zeva::test {

TempDir::TempDir() {
  auto p = make_private_dir(fs::temp_directory_path(), "zeva-test-");
  if (!p) std::abort();
  // Resolves symlinks in the temporary path, so that it compares equal to paths the tested code
  // has made canonical.
  path_ = fs::canonical(*p);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may drop write bits).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator descends into the folder, which needs these rights. Symlinks are
    // left out because permissions() follows them and would change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // `old_` stays empty for an unset variable, which the destructor then unsets again; one set to
  // "" is restored as "".
  if (const char* o = std::getenv(name_.c_str())) old_ = o;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look catches a condition met during the final sleep, and gives a zero timeout its
  // single check.
  return cond();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

fs::path source_dir() {
  if (const char* s = std::getenv("ZEVA_SOURCE_DIR")) return s;
  return fs::current_path();
}

}  // namespace zeva::test
