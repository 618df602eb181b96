// A fuzz target's own folder in the temporary folder, for readers that take files: made once per
// process and removed when the fuzzer ends (libFuzzer ends with exit(), which runs the destructor of a
// static; a crash leaves it, and scripts/test runs every target with a temporary folder of its own).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/paths.hpp"

namespace zeva::fuzz {

class FuzzFolder {
 public:
  explicit FuzzFolder(std::string_view prefix) {
    auto d = make_private_dir(std::filesystem::temp_directory_path(), prefix);
    if (!d) {
      std::fprintf(stderr, "no folder for the fuzz target: %s\n", d.error().c_str());
      std::abort();
    }
    path_ = *d;
  }
  ~FuzzFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zeva::fuzz
