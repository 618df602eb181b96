/*
 * Judges file paths and program calls against scope entries taken from the configuration. For
 * paths, the constructor turns each pattern into a link-free base folder plus a reach. A later
 * check brings the asked path into the same form, so both sides compare component by component.
 * For programs, the entries become a list that is searched by name, and the arguments are then
 * tested by position. Both kinds refuse when no entry matches, so empty lists grant nothing.
 */
#include "shell/scope.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>

#include "core/text.hpp"

namespace fs = std::filesystem;

namespace zeva::shell {
namespace {

// An unset, empty or relative variable is passed over for the home folder, and without a usable
// HOME the temporary folder serves as base. The result has to be absolute because normalise()
// refuses relative paths, which would drop each entry built on it.
fs::path xdg(const char* var, const char* fallback) {
  if (const char* x = std::getenv(var); x && *x && fs::path(x).is_absolute()) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / fallback;
  return fs::temp_directory_path() / fallback;
}

// Compares whole components rather than text: base /d/app covers /d/app and /d/app/x, but not
// /d/application.
bool is_under_or_same(const fs::path& base, const fs::path& p) {
  auto b = base.begin(), e = base.end();
  auto i = p.begin();
  for (; b != e; ++b, ++i) {
    if (b->empty()) continue;  // trailing separator
    if (i == p.end() || *i != *b) return false;
  }
  return true;
}

}  // namespace

ScopeFolders ScopeFolders::from(const AppPaths& paths, std::string_view identifier) {
  ScopeFolders f;
  f.app_config = xdg("XDG_CONFIG_HOME", ".config") / std::string(identifier);
  f.app_data = paths.roaming;
  f.app_local_data = paths.local;
  f.app_cache = xdg("XDG_CACHE_HOME", ".cache") / std::string(identifier);
  f.app_log = paths.logs;
  return f;
}

std::optional<fs::path> PathScope::normalise(const fs::path& p) {
  // A NUL ends the name that the system sees: what is judged would not be what is opened.
  if (!p.is_absolute() || p.native().find('\0') != std::string::npos) return std::nullopt;
  // ".." first, lexically, so that "a/link/.." cannot climb through a link's target; then every
  // symbolic link on the way is followed, also one whose target does not exist yet (writing through it
  // would create that target) and one in the middle of the path. Components past the existing part
  // are kept as they are.
  std::deque<fs::path> rest;
  for (const auto& c : p.lexically_normal().relative_path()) rest.push_back(c);
  fs::path out = p.root_path();
  int links = 0;
  while (!rest.empty()) {
    fs::path c = std::move(rest.front());
    rest.pop_front();
    if (c.empty() || c == ".") continue;
    // Only a link's target can bring ".." here, since the asked path lost its own before the loop.
    // At this point `out` holds no unresolved link, so its parent is the real one; the parent of
    // the root is the root.
    if (c == "..") {
      out = out.parent_path();
      continue;
    }
    fs::path next = out / c;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;  // cannot tell where it leads
      out = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      out = std::move(next);
      continue;
    }
    // The count covers the whole walk, not one component: 40 links are followed, the 41st refuses
    // the path.
    if (++links > 40) return std::nullopt;  // a loop (the system gives up at 40 as well)
    // One byte more than the reported length, so that a completely filled buffer reveals a target
    // that may have been cut off, which is refused. Where the size is reported as 0, 256 bytes are
    // tried.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    fs::path t(target);
    // A relative target starts from the folder holding the link, which `out` still is because the
    // link itself was never appended.
    if (t.is_absolute()) out = t.root_path();
    std::deque<fs::path> spliced;
    for (const auto& tc : t.relative_path()) spliced.push_back(tc);
    // The target goes before what is left, so its own links get followed too. With /d/app/link/x
    // and link -> ../out, `rest` becomes "..", "out", "x" and the walk ends at /d/out/x.
    rest.insert(rest.begin(), spliced.begin(), spliced.end());
  }
  return out.lexically_normal();
}

PathScope::PathScope(const ScopeFolders& folders, const std::vector<const config::ScopeEntries*>& parts) {
  auto var = [&](std::string_view v) -> std::optional<fs::path> {
    if (v == "$APPCONFIG") return folders.app_config;
    if (v == "$APPDATA") return folders.app_data;
    if (v == "$APPLOCALDATA") return folders.app_local_data;
    if (v == "$APPCACHE") return folders.app_cache;
    if (v == "$APPLOG") return folders.app_log;
    return std::nullopt;  // folders this program never grants resolve to nothing
  };
  auto add = [&](const std::vector<Json>& from, std::vector<Entry>& to) {
    for (const auto& e : from) {
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
      std::string pat = e["path"].get<std::string>();
      auto kind = Entry::Self;
      std::string head = pat, tail;
      if (ends_with(pat, "/**")) { kind = Entry::Tree; head = pat.substr(0, pat.size() - 3); }
      else if (ends_with(pat, "/*")) { kind = Entry::Children; head = pat.substr(0, pat.size() - 2); }
      size_t slash = head.find('/');
      std::string v = head.substr(0, slash);
      if (slash != std::string::npos) tail = head.substr(slash + 1);
      auto base = var(v);
      if (!base) continue;
      fs::path full = tail.empty() ? *base : *base / tail;
      // Bases are resolved once, at construction, while allows() resolves the asked path at each
      // call. Without this step, a base reached through a link would never equal a resolved path.
      auto norm = normalise(full);
      if (!norm) continue;
      to.push_back(Entry{*norm, kind});
    }
  };
  for (const auto* part : parts) {
    if (!part) continue;
    add(part->allow, allow_);
    add(part->deny, deny_);
  }
}

// For base /d/app, Self matches just /d/app, Children adds /d/app/a but not /d/app/a/b, and Tree
// takes in both.
bool PathScope::hit(const std::vector<Entry>& list, const fs::path& p) {
  for (const auto& e : list) {
    switch (e.kind) {
      case Entry::Self:
        if (p == e.base) return true;
        break;
      case Entry::Children:
        if (p == e.base || p.parent_path() == e.base) return true;
        break;
      case Entry::Tree:
        if (is_under_or_same(e.base, p)) return true;
        break;
    }
  }
  return false;
}

bool PathScope::allows(const fs::path& p) const {
  auto n = normalise(p);
  if (!n) return false;
  if (hit(deny_, *n)) return false;
  return hit(allow_, *n);
}

// Grants without a scope, or naming one the table lacks, add nothing. The parts are merged into
// one pair of lists, so a deny in the global scope also overrides an allow from a command scope,
// and the reverse. The pointers into `table` are used during construction only.
PathScope fs_scope_for_call(const config::AccessTable& table, const ScopeFolders& folders,
                            const std::vector<config::CommandGrant>& grants) {
  std::vector<const config::ScopeEntries*> parts;
  for (const auto& g : grants) {
    if (!g.scope) continue;
    auto it = table.command_scopes.find(*g.scope);
    if (it != table.command_scopes.end()) parts.push_back(&it->second);
  }
  if (auto it = table.global_scopes.find("fs"); it != table.global_scopes.end()) parts.push_back(&it->second);
  return PathScope(folders, parts);
}

ProgramScope::ProgramScope(const config::ScopeEntries& entries) {
  for (const auto& e : entries.allow) {
    if (!e.is_object() || !e.contains("name") || !e.contains("cmd")) continue;
    Program p;
    p.name = e["name"].get<std::string>();
    p.cmd = e["cmd"].get<std::string>();
    // "args" ends in one of three states: true accepts any arguments, false or absent leaves
    // `validators` unset and so permits none, and an array sets one pattern per position. A
    // malformed pattern throws std::regex_error out of the constructor.
    const Json& a = e.contains("args") ? e["args"] : Json(false);
    if (a.is_boolean()) {
      p.any_args = a.get<bool>();
    } else if (a.is_array()) {
      p.validators = std::vector<std::regex>{};
      for (const auto& v : a) {
        std::string rx = v.is_object() && v.contains("validator") ? v["validator"].get<std::string>() : "$^";
        p.validators->emplace_back(rx, std::regex::ECMAScript);
      }
    }
    programs_.push_back(std::move(p));
  }
}

// The first entry with the name decides; a later one of the same name is not tried when its
// arguments fail. On success the caller gets the entry's `cmd`, not the name the page gave.
Result<std::string> ProgramScope::resolve(const std::string& name, const std::vector<std::string>& args) const {
  for (const auto& p : programs_) {
    if (p.name != name) continue;
    if (p.any_args) return p.cmd;
    if (!p.validators) {
      if (!args.empty()) return fail(fmt::format("program `{}` takes no arguments", name));
      return p.cmd;
    }
    if (args.size() != p.validators->size())
      return fail(fmt::format("program `{}` takes exactly {} argument(s)", name, p.validators->size()));
    for (size_t i = 0; i < args.size(); ++i)
      if (!std::regex_search(args[i], (*p.validators)[i]))
        return fail(fmt::format("argument {} of program `{}` is not allowed", i + 1, name));
    return p.cmd;
  }
  return fail(fmt::format("program `{}` is not allowed by the shell scope", name));
}

}  // namespace zeva::shell
