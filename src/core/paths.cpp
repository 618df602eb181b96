#include "core/paths.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/error.hpp"

namespace fs = std::filesystem;

namespace zeva {

Result<fs::path> make_private_dir(const fs::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp creates the folder with mode 0700 and fails when the name exists.
  if (::mkdtemp(buf.data()) == nullptr) return fail(last_os_error("mkdtemp"));
  return fs::path(buf.data());
}

Result<AppPaths> AppPaths::for_user(std::string_view identifier) {
  fs::path data;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) {
    data = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    data = fs::path(h) / ".local" / "share";
  } else {
    return fail("HOME is not set");
  }
  AppPaths p;
  p.roaming = data / std::string(identifier);
  p.local = data / std::string(identifier);
  p.logs = p.local / "logs";
  fs::path tmp_root = fs::temp_directory_path();
  p.temp = TRY(make_private_dir(tmp_root, std::string(identifier) + "-"));
  return p;
}

AppPaths AppPaths::under(const fs::path& root, std::string_view identifier) {
  AppPaths p;
  p.roaming = root / "roaming" / std::string(identifier);
  p.local = root / "local" / std::string(identifier);
  p.logs = p.local / "logs";
  p.temp = root / "tmp";
  std::error_code ec;
  fs::create_directories(p.temp, ec);
  ::chmod(p.temp.c_str(), 0700);
  return p;
}

}  // namespace zeva
