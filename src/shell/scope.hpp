// Scopes of the fs and shell modules: which paths a file command may touch, which programs (with
// which arguments) the page may start.
#pragma once

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config/access_table.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"

namespace zeva::shell {

// The base folders that path patterns name.
struct ScopeFolders {
  std::filesystem::path app_config;     // $APPCONFIG
  std::filesystem::path app_data;       // $APPDATA
  std::filesystem::path app_local_data; // $APPLOCALDATA
  std::filesystem::path app_cache;      // $APPCACHE
  std::filesystem::path app_log;        // $APPLOG

  // Config and cache from XDG_CONFIG_HOME / XDG_CACHE_HOME (or ~/.config, ~/.cache) + identifier.
  static ScopeFolders from(const AppPaths& paths, std::string_view identifier);
};

// Path entries {"path": "$VAR"}, {"path": "$VAR/*"}, {"path": "$VAR/**"}. A path is judged after
// normalising it: "." and ".." removed lexically, then every symbolic link on the way followed, also
// one whose target is missing (so a link that leads out of the folder counts where it leads). A path
// holding a NUL byte is refused. A deny entry wins over an allow one.
class PathScope {
 public:
  PathScope(const ScopeFolders& folders, const std::vector<const config::ScopeEntries*>& parts);
  bool allows(const std::filesystem::path& p) const;
  // The normalised form used for the decision (exposed for tests and error texts).
  static std::optional<std::filesystem::path> normalise(const std::filesystem::path& p);

 private:
  struct Entry {
    std::filesystem::path base;
    enum { Self, Children, Tree } kind;
  };
  static bool hit(const std::vector<Entry>& list, const std::filesystem::path& p);
  std::vector<Entry> allow_, deny_;
};

// What a call of an fs command may reach: the command scopes that its kept grants name, together with
// the module's global scope ("fs").
PathScope fs_scope_for_call(const config::AccessTable& table, const ScopeFolders& folders,
                            const std::vector<config::CommandGrant>& grants);

// Program entries {"name", "cmd", "args": false | [{"validator": regex}...]}.
class ProgramScope {
 public:
  explicit ProgramScope(const config::ScopeEntries& entries);
  // The program to start for this name and these arguments, or the refusal text.
  Result<std::string> resolve(const std::string& name, const std::vector<std::string>& args) const;

 private:
  struct Program {
    std::string name, cmd;
    bool any_args = false;                       // "args": true
    std::optional<std::vector<std::regex>> validators;  // nullopt: no argument at all
  };
  std::vector<Program> programs_;
};

}  // namespace zeva::shell
