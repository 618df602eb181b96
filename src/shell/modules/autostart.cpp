/*
 * Turns starting at login on and off by writing, removing or reading one desktop entry file.
 * handle maps the three commands to enable, disable and is_enabled, and each of these asks
 * entry_path anew for the file. start has to run first, since it sets the identifier and the name
 * that go into the file's name and text. enable joins entry_text, which quotes the program and its
 * arguments, with write_atomically, so a reader finds either the old entry or the whole new one.
 */
#include "shell/modules/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "shell/app_core.hpp"
#include "shell/modules/module_answer.hpp"
#include "shell/modules/stored_file.hpp"

namespace fs = std::filesystem;

namespace zeva::shell {
namespace {

Result<fs::path> user_autostart_folder() {
  // An empty or relative XDG_CONFIG_HOME counts as unset, and the search goes on to HOME under the
  // same test.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute())
    return fs::path(x) / "autostart";
  if (const char* h = std::getenv("HOME"); h && *h && fs::path(h).is_absolute()) return fs::path(h) / ".config" / "autostart";
  return fail("start at login: neither XDG_CONFIG_HOME nor HOME names a folder");
}

// Writes `text` to `file` through a unique temporary name beside it, synced, then renamed.
Result<void> write_atomically(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("start at login: {}: {}", file.parent_path().string(), ec.message()));
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // mkostemp fills in the X's in place, so tmpl then holds the real name for rename and unlink.
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return fail("start at login: " + last_os_error("mkostemp"));
  UniqueFd fd(raw);
  ::fchmod(fd.get(), 0644);
  // Each step runs only while w holds no error, so the first failure is the one reported. The sync
  // comes before the rename so that the final name does not point to unwritten data.
  auto w = write_all(fd.get(), text);
  if (w && ::fsync(fd.get()) != 0) w = fail(last_os_error("fsync"));
  if (w && ::rename(tmpl.c_str(), file.c_str()) != 0) w = fail(last_os_error("rename"));
  if (!w) {
    ::unlink(tmpl.c_str());
    return fail("start at login: " + w.error());
  }
  return {};
}

}  // namespace

// Examples: a b becomes "a b", $x becomes "\$x", 50% becomes 50%% without quotes, and an empty
// argument becomes "" so that it still counts as one.
std::string desktop_exec_quote(const std::string& arg) {
  std::string escaped;
  bool needs_quotes = arg.empty();
  for (char c : arg) {
    if (c == '%') {
      escaped += "%%";
      continue;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\'': case '>': case '<': case '~': case '|': case '&': case ';':
      case '*': case '?': case '#': case '(': case ')': case '=':
        needs_quotes = true;
        escaped += c;
        break;
      case '"': case '`': case '$': case '\\':
        needs_quotes = true;
        escaped += '\\';
        escaped += c;
        break;
      default:
        escaped += c;
    }
  }
  return needs_quotes ? "\"" + escaped + "\"" : escaped;
}

AutostartModule::AutostartModule(std::vector<std::string> launch_args, fs::path program, fs::path folder)
    : args_(std::move(launch_args)), program_(std::move(program)), folder_(std::move(folder)) {}

Result<void> AutostartModule::start(const AppHandle& app) {
  identifier_ = app.config().identifier;
  app_name_ = app.package().name;
  return {};
}

Result<fs::path> AutostartModule::entry_path() const {
  fs::path dir = folder_.empty() ? TRY(user_autostart_folder()) : folder_;
  return dir / (identifier_ + ".desktop");
}

std::string AutostartModule::entry_text() const {
  std::error_code ec;
  fs::path program = program_.empty() ? fs::read_symlink("/proc/self/exe", ec) : program_;
  std::string exec = desktop_exec_quote(program.string());
  for (const auto& a : args_) exec += " " + desktop_exec_quote(a);
  // Name and Exec carry no line breaks: a value ends at the end of its line.
  std::string name = app_name_;
  for (auto& c : name)
    if (c == '\n' || c == '\r') c = ' ';
  return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
                     name, exec);
}

Result<bool> AutostartModule::is_enabled() const {
  fs::path file = TRY(entry_path());
  // Read as every stored file of the program: an entry that is no regular file, or larger than a
  // record may be, is set aside (and counts as off) so that enabling can write a sound one.
  auto text = read_stored_file(file, kStoredRecordCap);
  // A file that is missing or refused means off; only a folder that cannot be found is an error.
  if (!text) return false;
  // An entry the desktop would skip counts as off.
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

Result<void> AutostartModule::enable() const { return write_atomically(TRY(entry_path()), entry_text()); }

Result<void> AutostartModule::disable() const {
  fs::path file = TRY(entry_path());
  // ENOENT passes as success, so disabling twice gives the same answer.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail("start at login: " + last_os_error("unlink"));
  return {};
}

bool AutostartModule::handle(ModuleCall& call) {
  if (call.command == "enable") {
    answer(call, null_answer(enable()));
  } else if (call.command == "disable") {
    answer(call, null_answer(disable()));
  } else if (call.command == "is_enabled") {
    answer(call, json_answer(is_enabled()));
  } else {
    return false;
  }
  return true;
}

}  // namespace zeva::shell
