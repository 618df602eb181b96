// Semantic versions (major.minor.patch[-pre][+build]).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zeva::config {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the "-"
  std::string build;  // without the "+"

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  // Precedence order of semantic versioning (build metadata ignored).
  int compare(const SemVer& o) const;
  bool operator==(const SemVer& o) const { return compare(o) == 0 && build == o.build; }
};

}  // namespace zeva::config
