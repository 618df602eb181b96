/*
 * Parses version text into its parts, prints it back and ranks two versions. parse cuts the
 * suffixes off from the right, then requires exactly three numbers in what is left, and fails at
 * the first part that breaks a rule. compare reuses the same dot splitting on the pre-release text
 * and leaves the build text out, so two versions can compare as 0 and still differ under
 * operator==.
 */
#include "config/semver.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace zeva::config {
namespace {

Result<uint64_t> number(std::string_view s, std::string_view what) {
  if (s.empty()) return fail(fmt::format("empty {} in version", what));
  if (s.size() > 1 && s[0] == '0') return fail(fmt::format("invalid leading zero in {}", what));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so the end pointer must be tested
  // too: "1x" parses as 1 but is refused here. A value above the uint64_t range sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return fail(fmt::format("invalid {} in version", what));
  return v;
}

bool ident_ok(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  // The bound includes s.size() so that a trailing dot is seen: for "a." the second pass starts at
  // 2, finds an empty part and refuses it.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t d = s.find('.', start);
    out.push_back(s.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  return out;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build text goes first because it may hold a "-" itself: in "1.2.3+a-b" a search for the
  // dash first would cut inside it. A later dash in the pre-release stays part of it, as in
  // "1.0.0-x-y".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!ident_ok(v.build)) return fail("invalid build metadata");
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!ident_ok(v.pre)) return fail("invalid pre-release");
    core = core.substr(0, dash);
  }
  auto parts = split_dots(core);
  if (parts.size() != 3) return fail("version must have major.minor.patch");
  v.major = TRY(number(parts[0], "major"));
  v.minor = TRY(number(parts[1], "minor"));
  v.patch = TRY(number(parts[2], "patch"));
  return v;
}

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

int SemVer::compare(const SemVer& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  if (pre == o.pre) return 0;
  if (pre.empty()) return 1;  // a release ranks above its pre-releases
  if (o.pre.empty()) return -1;
  auto a = split_dots(pre), b = split_dots(o.pre);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    if (na && nb) {
      // Digit strings are ranked by length and then by text, which needs no conversion that could
      // overflow: "rc.10" ranks above "rc.9" because 2 digits beat 1.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      // A numeric part ranks below one with letters or dashes.
      return na ? -1 : 1;
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared parts are equal, so the longer list wins: "alpha" ranks below "alpha.1".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace zeva::config
