// What can stand where the program expects one of its stored files: a file over the reader's cap, a
// sparse file of 64 GiB that takes no room on disk, a FIFO (under a watchdog, so that a reader that
// waits on it fails instead of hanging the test), a folder with a file in it, and damaged JSON.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fifo_watchdog.hpp"
#include "support/test_support.hpp"

namespace zeva::test {

struct BadStoredFile {
  std::string what;
  // Makes it at the path; what it returns (the FIFO's watchdog) lives as long as the case.
  std::function<std::shared_ptr<FifoWatchdog>(const std::filesystem::path&)> make;
  // Tells it again once it has been set aside under another name.
  std::function<bool(const std::filesystem::path&)> is_it;
};

inline constexpr uintmax_t kSparseStoredSize = uintmax_t{64} << 30;

// The cases for a reader whose cap is `cap`; `json` adds damaged JSON (for readers of JSON files).
// The FIFO's watchdog fires once `deadline` has passed while its case still runs: longer than the case
// takes, however busy the machine.
inline std::vector<BadStoredFile> bad_stored_files(size_t cap, bool json,
                                                   std::chrono::milliseconds deadline = std::chrono::seconds(8)) {
  namespace fs = std::filesystem;
  auto size_is = [](uintmax_t n) {
    return [n](const fs::path& p) { return fs::is_regular_file(fs::symlink_status(p)) && fs::file_size(p) == n; };
  };
  std::vector<BadStoredFile> out = {
      // A sound JSON object, but one byte over the cap: refused by its size alone.
      {"over the cap",
       [cap](const fs::path& p) {
         write_file(p, "{}" + std::string(cap - 1, ' '));
         return nullptr;
       },
       size_is(cap + 1)},
      {"sparse 64 GiB",
       [](const fs::path& p) {
         write_file(p, "");
         fs::resize_file(p, kSparseStoredSize);
         return nullptr;
       },
       size_is(kSparseStoredSize)},
      {"FIFO", [deadline](const fs::path& p) { return std::make_shared<FifoWatchdog>(p, deadline); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"folder",
       [](const fs::path& p) {
         fs::create_directories(p / "dentro");
         write_file(p / "dentro" / "arquivo", "x");
         return nullptr;
       },
       [](const fs::path& p) { return fs::is_regular_file(p / "dentro" / "arquivo"); }},
  };
  if (json) {
    out.push_back({"damaged JSON",
                   [](const fs::path& p) {
                     write_file(p, R"({"a": @})");
                     return nullptr;
                   },
                   [](const fs::path& p) { return fs::is_regular_file(p) && read_file(p) == R"({"a": @})"; }});
  }
  return out;
}

// The names in `dir` that start with `prefix`.
inline std::vector<std::filesystem::path> names_starting(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

}  // namespace zeva::test
