#include "support/desktop_locale.hpp"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

namespace zeva::test {
namespace {

namespace fs = std::filesystem;

struct Wanted {
  std::string_view mark;                  // the decimal point as localeconv answers it (UTF-8)
  std::vector<const char*> installed;     // locales that may already be on the machine
  const char* name;                       // the one compiled otherwise
  const char* charmap;
  std::string_view source;                // its LC_NUMERIC, the other categories left undefined
};

const Wanted& wanted(DecimalMark m) {
  static const Wanted comma{",",
                            {"pt_BR.UTF-8", "pt_BR.utf8", "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"},
                            "zeva_virgula",
                            "ANSI_X3.4-1968",
                            "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n"};
  static const Wanted arabic{"\xD9\xAB",
                             {"ps_AF.UTF-8", "ps_AF.utf8"},
                             "zeva_momayyez.UTF-8",
                             "UTF-8",
                             "LC_NUMERIC\ndecimal_point \"<U066B>\"\nthousands_sep \"<U066C>\"\ngrouping 3;3\nEND LC_NUMERIC\n"};
  return m == DecimalMark::Comma ? comma : arabic;
}

bool try_locale(const char* name, std::string_view mark) {
  if (!std::setlocale(LC_NUMERIC, name)) return false;
  const std::lconv* c = std::localeconv();
  return c && std::string_view(c->decimal_point) == mark;
}

// In the build folder (CTest names it), else beside the test program: a cache kept between runs, never
// in the shared temporary folder.
fs::path locale_root() {
  if (const char* b = std::getenv("ZEVA_BINARY_DIR"); b && *b) return fs::path(b) / "test-locales";
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return program.parent_path() / "test-locales";
  return fs::temp_directory_path() / fmt::format("zeva-test-locales-{}", ::getuid());
}

// Compiles the locale once into `root` (a half-written one is never seen: it is built aside and
// renamed into place). The answer is empty on success.
std::string compile_locale(const fs::path& root, const Wanted& w) {
  std::error_code ec;
  if (fs::exists(root / w.name / "LC_NUMERIC", ec)) return {};
  const fs::path work = root / fmt::format(".build-{}", ::getpid());
  fs::create_directories(work, ec);
  if (ec) return "cannot create " + work.string() + ": " + ec.message();
  std::ofstream(work / "source") << w.source;
  // localedef warns about the undefined categories and exits 1; -c writes the locale anyway.
  const std::string cmd = fmt::format("localedef -c -i '{}' -f {} '{}' >/dev/null 2>&1", (work / "source").string(),
                                      w.charmap, (work / w.name).string());
  (void)std::system(cmd.c_str());
  std::string problem;
  if (!fs::exists(work / w.name / "LC_NUMERIC", ec)) problem = "localedef could not compile a test locale (package `locales`)";
  else fs::rename(work / w.name, root / w.name, ec);  // another binary may have won the race: fine
  fs::remove_all(work, ec);
  return problem;
}

}  // namespace

DesktopNumericLocale::DesktopNumericLocale(DecimalMark mark) {
  if (const char* p = std::setlocale(LC_NUMERIC, nullptr)) previous_ = p;
  const Wanted& w = wanted(mark);
  for (const char* name : w.installed)
    if (try_locale(name, w.mark)) return;

  static std::mutex mu;
  std::lock_guard lk(mu);
  const fs::path root = locale_root();
  problem_ = compile_locale(root, w);
  if (!problem_.empty()) return;
  std::optional<std::string> old_locpath;
  if (const char* l = std::getenv("LOCPATH")) old_locpath = l;
  ::setenv("LOCPATH", root.c_str(), 1);
  const bool ok = try_locale(w.name, w.mark);
  // The data is loaded now; other lookups of this process go back to the system's folders.
  if (old_locpath) ::setenv("LOCPATH", old_locpath->c_str(), 1);
  else ::unsetenv("LOCPATH");
  if (!ok) problem_ = fmt::format("the compiled test locale {} could not be set", w.name);
}

DesktopNumericLocale::~DesktopNumericLocale() { std::setlocale(LC_NUMERIC, previous_.empty() ? "C" : previous_.c_str()); }

}  // namespace zeva::test
