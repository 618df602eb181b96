// The access-control part of the Context: which window, on which page, may call which command, and
// the scopes of the file-system and shell modules. Built once by build_access_table(); read-only.
//
// Command keys: an own command by its bare name ("get_app_version"); a command of the shell's core or
// of a module by "plugin:" + module + "|" + command ("plugin:window|start_dragging").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zeva::config {

// Where a grant applies: local pages, or remote pages whose full address matches the URL pattern.
struct ExecutionContext {
  bool remote = false;
  std::string url_pattern;  // remote only, e.g. "https://crm.example/*"
  bool operator==(const ExecutionContext&) const = default;
};

// One allowance of one command key.
struct CommandGrant {
  ExecutionContext context;
  std::vector<std::string> windows;   // glob patterns on the calling window's label
  std::vector<std::string> webviews;  // glob patterns on the calling web view's label (unused here)
  std::optional<uint64_t> scope;      // a key of AccessTable::command_scopes
  bool operator==(const CommandGrant&) const = default;
};

// Allow and deny entries of a scope (JSON objects: {"path": ...} or program entries).
struct ScopeEntries {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// Platform codes of a permission.
inline constexpr uint8_t kPlatformWindows = 1;
inline constexpr uint8_t kPlatformLinux = 2;

struct AclPermission {
  std::string identifier;
  std::vector<std::string> allow;  // command names of the module, without prefix
  std::vector<std::string> deny;
  std::optional<std::string> description;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
  std::optional<std::vector<uint8_t>> platforms;
  std::optional<uint64_t> version;
};

struct AclPermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // permissions or sets of the same manifest
};

struct AclManifest {
  std::optional<AclPermissionSet> default_set;
  std::optional<Json> global_scope_schema;
  std::map<std::string, AclPermission> permissions;  // by identifier, ascending byte order
  std::map<std::string, AclPermissionSet> sets;
};

struct AccessTable {
  // "__app-acl__" (the application's own commands), "core", "core:app", ..., "window-state".
  std::map<std::string, AclManifest> manifests;
  // Resolved grants by command key. The denied list is empty in this program.
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<uint64_t, ScopeEntries> command_scopes;
  std::map<std::string, ScopeEntries> global_scopes;
  // The application has its own manifest: every call is checked, own commands and local pages too.
  bool app_has_manifest = true;
};

std::shared_ptr<const AccessTable> build_access_table();

// The 63 own commands in ascending byte order.
const std::vector<std::string_view>& own_command_names();

// The event names that the program itself emits; a page may not emit them.
const std::vector<std::string_view>& program_event_names();

// The window-label patterns of the two capabilities.
inline constexpr std::string_view kMainWindowPattern = "main";
inline constexpr std::string_view kScraperWindowPattern = "scraper_*";

}  // namespace zeva::config
