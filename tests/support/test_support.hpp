// Small helpers every test binary may use: a private temporary folder, an environment variable set
// for one scope, polling with a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zeva::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls cond every few milliseconds until it holds or the timeout passes (a watchdog, not a timer).
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string read_file(const std::filesystem::path& p);
// The names of the entries of a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);
void write_file(const std::filesystem::path& p, std::string_view content);

// The source tree (for fixtures) as CTest passes it.
std::filesystem::path source_dir();

}  // namespace zeva::test
