// LC_NUMERIC set, for the life of the object, to a desktop locale whose decimal mark is not a
// point, as the GTK runtime does from the user's settings; the previous setting comes back after.
//   - Comma: "599616000,5" (pt_BR and most of Europe);
//   - ArabicSeparator: U+066B, two bytes in UTF-8 (ps_AF).
// A machine without such a locale gets one compiled at test time (LC_NUMERIC only, into the build
// folder, shared by the test binaries) and reached through LOCPATH.
#pragma once

#include <string>

namespace zeva::test {

enum class DecimalMark { Comma, ArabicSeparator };

class DesktopNumericLocale {
 public:
  explicit DesktopNumericLocale(DecimalMark mark = DecimalMark::Comma);
  ~DesktopNumericLocale();
  DesktopNumericLocale(const DesktopNumericLocale&) = delete;
  DesktopNumericLocale& operator=(const DesktopNumericLocale&) = delete;

  // Empty when the locale is in effect; else why it could not be set.
  const std::string& problem() const { return problem_; }

 private:
  std::string previous_;
  std::string problem_;
};

}  // namespace zeva::test
