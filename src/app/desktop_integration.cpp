#include "app/desktop_integration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/icon_png.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "platform/process.hpp"
#include "zeva_desktop_entry.hpp"

namespace fs = std::filesystem;

namespace zeva::app {
namespace {

constexpr std::string_view kTarget = "zeva_crm_lib";

std::string entry_name() { return std::string(config::kIdentifier) + ".desktop"; }

// The Exec key's quoting: a path with a reserved character is written in double quotes, with `"`,
// "`", "$" and "\" escaped; "%" is doubled either way. The key's value is then escaped as a string
// value of the file format ("\" doubled once more).
std::string exec_argument(const std::string& path) {
  const bool plain = path.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string::npos;
  std::string arg;
  if (plain) {
    arg = path;
  } else {
    arg = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      if (c == '%') arg += '%';
      arg += c;
    }
    arg += "\"";
  }
  std::string value;
  for (char c : arg) {
    if (c == '\\') value += "\\\\";
    else value += c;
  }
  return value;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes through a temporary file beside the target and a rename, so that a reader never sees half a
// file. Unchanged content is not written again. True when written.
Result<bool> write_if_changed(const fs::path& p, std::string_view content) {
  if (read_all(p) == content) return false;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return fail("create_dir_all: " + ec.message());
  std::string tmp = p.string() + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(last_os_error("mkostemp"));
  UniqueFd owned(fd);
  ::fchmod(owned.get(), 0644);
  auto w = write_all(owned.get(), content);
  owned.reset();
  if (w && ::rename(tmp.c_str(), p.c_str()) != 0) w = fail(last_os_error("rename"));
  if (!w) {
    ::unlink(tmp.c_str());
    return unexpected(std::move(w).error());
  }
  return true;
}

std::vector<fs::path> split_dirs(const char* v) {
  std::vector<fs::path> out;
  std::string s = v ? v : "";
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(':', start);
    if (end == std::string::npos) end = s.size();
    fs::path p = s.substr(start, end - start);
    if (p.is_absolute()) out.push_back(p);
    start = end + 1;
  }
  return out;
}

}  // namespace

DesktopFolders DesktopFolders::from_environment() {
  DesktopFolders f;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) {
    f.data_home = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    f.data_home = fs::path(h) / ".local/share";
  }
  f.data_dirs = split_dirs(std::getenv("XDG_DATA_DIRS"));
  if (f.data_dirs.empty()) f.data_dirs = {"/usr/local/share", "/usr/share"};
  return f;
}

std::string desktop_entry_for(const fs::path& program) {
  std::string text(build::kDesktopEntryTemplate);
  const std::string_view ph = build::kDesktopExecPlaceholder;
  if (auto at = text.find(ph); at != std::string::npos) text.replace(at, ph.size(), exec_argument(program.string()));
  return text;
}

Result<bool> install_for_user(const DesktopFolders& folders, const fs::path& program, const config::Icon& icon) {
  if (folders.data_home.empty()) return fail("no data folder: neither $XDG_DATA_HOME nor $HOME is set");
  for (const auto& d : folders.data_dirs) {
    std::error_code ec;
    if (fs::exists(d / "applications" / entry_name(), ec)) return false;  // installed system-wide
  }
  bool wrote = false;
  for (uint32_t size : config::kHicolorSizes) {
    auto png = TRY(config::png_of(config::scaled_icon(icon, size)));
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    fs::path p = folders.data_home / "icons/hicolor" / dim / "apps" / (std::string(config::kIdentifier) + ".png");
    wrote |= TRY(write_if_changed(p, std::string_view(reinterpret_cast<const char*>(png.data()), png.size())));
  }
  const fs::path apps = folders.data_home / "applications";
  const bool entry_written = TRY(write_if_changed(apps / entry_name(), desktop_entry_for(program)));
  if (entry_written) {
    // The scheme handler's cache of the folder, when the desktop's tools are there (they are not
    // needed: desktops read the entries themselves).
    if (auto tool = platform::find_on_path("update-desktop-database")) {
      platform::Command c;
      c.program = *tool;
      c.args = {apps.string()};
      if (auto child = platform::spawn(c); !child)
        logf(Level::Warn, kTarget, "[ZEVA Desktop] update-desktop-database: {}", child.error());
    }
  }
  return wrote || entry_written;
}

}  // namespace zeva::app
