#include "app/desktop_integration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <sodium.h>

#include "config/icon_png.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "shell/modules/stored_file.hpp"
#include "zeva_desktop_entry.hpp"

namespace fs = std::filesystem;

namespace zeva::app {
namespace {

constexpr std::string_view kDesktopIntegrationTarget = "zeva_crm_lib";

std::string entry_name() { return fmt::format("{}.desktop", config::kIdentifier); }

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

// Writes through a temporary file beside the target and a rename, so that a reader never sees half a
// file. Unchanged content is not written again (the file is read only when its size says it may be
// unchanged). True when written.
Result<bool> write_if_changed(const fs::path& p, std::string_view content) {
  auto text = shell::read_regular_file(p, content.size());
  if (text && *text && **text == content) return false;
  std::error_code ec;
  // A rename replaces any other file, but not a folder: whatever is no regular file is set aside as
  // a stored file's damage is, so that the write takes its name.
  if (!text && fs::exists(p, ec) && !fs::is_regular_file(p, ec)) shell::set_aside_damaged(p, text.error());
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

// What is to be written, in one digest (BLAKE2b through libsodium, which needs no set-up to speak of:
// OpenSSL's first use loads its configuration and providers).
std::string digest_of(const std::vector<fs::path>& files, const std::string& entry, const config::Icon& icon) {
  if (sodium_init() < 0) invariant_failed("sodium_init failed");
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES);
  auto add = [&](const std::string& s) {  // with its NUL, so that no two texts run into each other
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(s.c_str()), s.size() + 1);
  };
  for (const auto& f : files) add(f.native());
  add(entry);
  add(std::to_string(icon.width) + "x" + std::to_string(icon.height));
  crypto_generichash_update(&st, icon.rgba.data(), icon.rgba.size());
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash_final(&st, out, sizeof out);
  return hex_lower(std::span<const uint8_t>(out, sizeof out));
}

// What the record says of one written file: its size and modification time, to the nanosecond.
std::string stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// The record: the digest of what is written (folder, entry text, icon), then each file's stamp.
std::string record_of(std::string_view key, const std::vector<fs::path>& files) {
  std::string r(key);
  r += '\n';
  for (const auto& f : files) r += stamp_of(f) + "\n";
  return r;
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
  const fs::path apps = folders.data_home / "applications";
  const std::string entry = desktop_entry_for(program);
  std::vector<fs::path> files;
  for (uint32_t size : config::kHicolorSizes) {
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    files.push_back(folders.data_home / "icons/hicolor" / dim / "apps" / (std::string(config::kIdentifier) + ".png"));
  }
  files.push_back(apps / entry_name());
  const std::string key = digest_of(files, entry, icon);
  // The record is a stored file of the program like its settings (the page can write into the local
  // data folder): read through the same reader, under the cap of the program's records.
  if (!folders.record.empty() &&
      shell::read_stored_file(folders.record, shell::kStoredRecordCap) == std::optional(record_of(key, files)))
    return false;

  bool wrote = false;
  for (size_t i = 0; i < std::size(config::kHicolorSizes); ++i) {
    auto png = TRY(config::png_of(config::scaled_icon(icon, config::kHicolorSizes[i])));
    wrote |= TRY(write_if_changed(files[i], std::string_view(reinterpret_cast<const char*>(png.data()), png.size())));
  }
  const bool entry_written = TRY(write_if_changed(files.back(), entry));
  if (entry_written) {
    // The scheme handler's cache of the folder, when the desktop's tools are there (they are not
    // needed: desktops read the entries themselves).
    if (auto tool = platform::find_on_path("update-desktop-database")) {
      platform::Command c;
      c.program = *tool;
      c.args = {apps.string()};
      if (auto child = platform::spawn(c); !child)
        logf(Level::Warn, kDesktopIntegrationTarget, "[ZEVA Desktop] update-desktop-database: {}", child.error());
    }
  }
  // A record that cannot be written only costs the next start the full comparison.
  if (!folders.record.empty()) (void)write_if_changed(folders.record, record_of(key, files));
  return wrote || entry_written;
}

}  // namespace zeva::app
