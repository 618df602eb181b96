// LC_NUMERIC set to a comma-decimal locale for one scope, the way the GTK runtime sets the user's
// locale on a Brazilian desktop: strtod, printf and iostreams then read and write "0,5". A failure to
// set it fails the test. The locale comes from desktop_locale.hpp (compiled once per build folder
// when the machine has none).
#pragma once

#include <gtest/gtest.h>

#include "support/desktop_locale.hpp"

namespace zeva::test {

class ScopedCommaLocale {
 public:
  ScopedCommaLocale() {
    if (!locale_.problem().empty()) ADD_FAILURE() << locale_.problem();
  }
  ScopedCommaLocale(const ScopedCommaLocale&) = delete;
  ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

  bool active() const { return locale_.problem().empty(); }

 private:
  DesktopNumericLocale locale_{DecimalMark::Comma};
};

}  // namespace zeva::test
