// libFuzzer target: version texts as the update feed sends them, up to three per input (one per
// line). Each parses or is an error; what parses writes back as itself, and the comparison is an
// order (reflexive, antisymmetric, transitive), so that no feed can make an older version look newer
// by the way it is compared.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "config/semver.hpp"

using zeva::config::SemVer;

namespace {

[[noreturn]] void stop(const char* what, const SemVer& a) {
  std::fprintf(stderr, "config_semver_fuzz: %s (%s)\n", what, a.to_string().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<SemVer> versions;
  for (int i = 0; i < 3; ++i) {
    const size_t end = text.find('\n');
    auto v = SemVer::parse(text.substr(0, end));
    if (v) versions.push_back(*v);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  for (const SemVer& a : versions) {
    auto again = SemVer::parse(a.to_string());
    if (!again || !(*again == a)) stop("a version does not read back from its own text", a);
    if (a.compare(a) != 0) stop("a version differs from itself", a);
    for (const SemVer& b : versions) {
      if (a.compare(b) != -b.compare(a)) stop("the comparison is not antisymmetric", a);
      for (const SemVer& c : versions)
        if (a.compare(b) <= 0 && b.compare(c) <= 0 && a.compare(c) > 0) stop("the comparison is not transitive", a);
    }
  }
  return 0;
}
