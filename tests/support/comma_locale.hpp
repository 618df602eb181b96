// LC_NUMERIC set to a comma-decimal locale (pt_BR.UTF-8) for one scope, the way the GTK runtime sets
// the user's locale on a Brazilian desktop: strtod, printf and iostreams then read and write "0,5".
// The locale is compiled once per test binary with localedef, from the system's locale sources (the
// Debian package "locales"), into a private folder that LOCPATH names: the test does not depend on
// the machine having generated the locale.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <clocale>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

extern char** environ;

namespace zeva::test {

class ScopedCommaLocale {
 public:
  ScopedCommaLocale() {
    const std::filesystem::path* folder = compiled_folder();
    if (folder == nullptr) {
      ADD_FAILURE() << "localedef could not compile pt_BR.UTF-8 (is the package \"locales\" installed?)";
      return;
    }
    const char* before = std::setlocale(LC_NUMERIC, nullptr);
    before_ = before != nullptr ? before : "C";
    locpath_.emplace("LOCPATH", folder->string());
    if (std::setlocale(LC_NUMERIC, "pt_BR.UTF-8") == nullptr) {
      ADD_FAILURE() << "setlocale(LC_NUMERIC, \"pt_BR.UTF-8\") failed";
      return;
    }
    active_ = std::string(std::localeconv()->decimal_point) == ",";
    if (!active_) ADD_FAILURE() << "the locale's decimal point is not a comma";
  }
  ~ScopedCommaLocale() { std::setlocale(LC_NUMERIC, before_.c_str()); }
  ScopedCommaLocale(const ScopedCommaLocale&) = delete;
  ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

  bool active() const { return active_; }

 private:
  // The folder holding "pt_BR.UTF-8", or nullptr when localedef failed. Compiled on first use.
  static const std::filesystem::path* compiled_folder() {
    static TempDir folder;
    static const bool ok = [] {
      const std::string out = (folder / "pt_BR.UTF-8").string();
      const char* argv[] = {"localedef", "-i", "pt_BR", "-f", "UTF-8", out.c_str(), nullptr};
      pid_t pid = 0;
      if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // localedef may exit 1 for mere warnings; the compiled category is what counts.
      return std::filesystem::exists(folder / "pt_BR.UTF-8" / "LC_NUMERIC");
    }();
    return ok ? &folder.path() : nullptr;
  }

  std::optional<ScopedEnv> locpath_;
  std::string before_ = "C";
  bool active_ = false;
};

}  // namespace zeva::test
