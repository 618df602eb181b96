/*
 * Builds the table that says which command may be called from which window and page origin, and
 * with which scope. The compact text tables become manifests of permissions and sets; `Resolver`
 * then follows each reference of the main capability through them down to command keys, and each
 * key collects grants. The order matters: the manifests must be complete before anything is
 * resolved, and a reference to an unknown name throws instead of being skipped. Command scopes and
 * the global fs scope are written by hand at the end, not derived from the manifests.
 */
#include "config/access_table.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "zeva_build_settings.hpp"

namespace zeva::config {
namespace {

// Splits at spaces and gives owned copies. Runs of spaces and spaces at either end produce no
// empty word, so "a  b " gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    // `j` equals `i` only when trailing spaces ran to the end of the text.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Permission identifiers use hyphens while command names keep their underscores: "is_enabled" is
// the command, "allow-is-enabled" its permission. Only the identifier side goes through here.
std::string kebab(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// The inner braces are a key and its value, so this is an object with the one field "path".
Json path_entry(std::string p) { return Json{{"path", std::move(p)}}; }

// ---------------------------------------------------------------------------------------------
// The application's own commands: one "allow-" and one "deny-" permission each (manifest
// "__app-acl__"), all granted to the main window.
constexpr std::string_view kOwnCommands =
    "arquivo_enviar_partes celular_agenda celular_albuns celular_backup_whatsapp celular_contatos "
    "celular_estado celular_foto_do_album celular_fotos_do_album celular_inventario celular_notas "
    "celular_sms celular_vigiar celular_whatsapp_apagar celular_whatsapp_foto celular_whatsapp_fotos "
    "celular_whatsapp_lids celular_whatsapp_ligacoes celular_whatsapp_linhas celular_whatsapp_midia "
    "celular_whatsapp_resumo cftv_lan_diagnose cftv_pc_ao_vivo cftv_pc_descartar_gravacao cftv_pc_gravar "
    "cftv_pc_gravar_nuvem cftv_pc_hls cftv_pc_identidade cftv_pc_ouvir_movimento cftv_pc_parar "
    "cftv_pc_parar_movimento cftv_pc_preparar_gravador cftv_pc_subir cftv_pc_subir_gravacao "
    "close_scraper_window evaluate_in_scraper_window fetch_url_via_residential get_app_version "
    "get_platform_info inject_scraper_preload list_printers list_printers_detailed list_scraper_windows "
    "monitor_assinar monitor_cancelar monitor_governador monitor_prioridade navigate_scraper_window "
    "open_scraper_window poll_desktop_auth print_document print_html_to_printer print_pdf_to_printer "
    "set_tray_tooltip softfone_sobrepor update_tray_badge video_copia_leve_gerar video_copia_leve_preparar "
    "video_escolher_arquivo video_medir video_pesado_encerrar zeva_local_enviar zeva_local_pane "
    "zeva_local_saude";

// ---------------------------------------------------------------------------------------------
// Manifests that the shell's core and modules publish for their commands. Each command has an
// "allow-"/"deny-" pair; `defaults` lists the members of the default set (command names stand for
// their allow permission; names with ':' or the fs set names are taken as they are).
struct ManifestData {
  // Key of the manifest in the table. It also selects the special handling of "dialog" and "fs",
  // and a "core:" prefix is dropped when command keys are made.
  std::string_view name;
  // Separated by spaces, with underscores. May be empty, as for "core", which has nothing but a
  // default set.
  std::string_view commands;
  // The order is kept and becomes the order in which the commands are reached. An empty text makes
  // a default set without members, so a reference to it is valid and grants nothing.
  std::string_view defaults;
};

// Listing a command here only defines its two permissions. It becomes callable when a default set
// or an entry that `kMainCapability` refers to reaches it.
constexpr ManifestData kManifests[] = {
    {"autostart", "disable enable is_enabled", "enable disable is_enabled"},
    {"clipboard-manager", "clear read_image read_text write_html write_image write_text", ""},
    {"core", "",
     "core:path:default core:event:default core:window:default core:webview:default core:app:default "
     "core:image:default core:resources:default core:menu:default core:tray:default"},
    {"core:app",
     "app_hide app_show bundle_type default_window_icon fetch_data_store_identifiers identifier name "
     "register_listener remove_data_store remove_listener set_app_theme set_dock_visibility shell_version "
     "supports_multiple_windows version",
     "version name shell_version identifier bundle_type register_listener remove_listener "
     "supports_multiple_windows"},
    {"core:event", "emit emit_to listen unlisten", "listen unlisten emit emit_to"},
    {"core:image", "from_bytes from_path new rgba size", "new from_bytes from_path rgba size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
     "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
     "set_as_window_menu text set_text is_enabled set_enabled set_accelerator set_as_windows_menu_for_nsapp "
     "set_as_help_menu_for_nsapp is_checked set_checked set_icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "resolve_directory resolve normalize join dirname extname basename is_absolute"},
    {"core:resources", "close", "close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
     "set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews internal_toggle_devtools "
     "print reparent set_webview_auto_resize set_webview_background_color set_webview_focus "
     "set_webview_position set_webview_size set_webview_zoom webview_close webview_hide webview_position "
     "webview_show webview_size",
     "get_all_webviews webview_position webview_size internal_toggle_devtools"},
    {"core:window",
     "activity_name available_monitors center close create current_monitor cursor_position destroy "
     "get_all_windows hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
     "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable "
     "is_minimized is_resizable is_visible maximize minimize monitor_from_point outer_position outer_size "
     "primary_monitor request_user_attention scale_factor scene_identifier set_always_on_bottom "
     "set_always_on_top set_background_color set_badge_count set_badge_label set_closable "
     "set_content_protected set_cursor_grab set_cursor_icon set_cursor_position set_cursor_visible "
     "set_decorations set_effects set_enabled set_focus set_focusable set_fullscreen set_icon "
     "set_ignore_cursor_events set_max_size set_maximizable set_min_size set_minimizable set_overlay_icon "
     "set_position set_progress_bar set_resizable set_shadow set_simple_fullscreen set_size "
     "set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title toggle_maximize "
     "unmaximize unminimize",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
     "is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable "
     "is_closable is_visible is_enabled title current_monitor primary_monitor monitor_from_point "
     "available_monitors cursor_position theme is_always_on_top activity_name scene_identifier "
     "internal_toggle_maximize"},
    {"deep-link", "get_current is_registered register unregister", "get_current"},
    {"dialog", "message open save", "message save open"},
    {"fs",
     "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
     "read_text_file_lines read_text_file_lines_next remove rename seek size "
     "start_accessing_security_scoped_resource stat stop_accessing_security_scoped_resource truncate "
     "unwatch watch write write_file write_text_file",
     "create-app-specific-dirs read-app-specific-dirs-recursive deny-default"},
    {"global-shortcut", "is_registered register register_all unregister unregister_all", ""},
    {"log", "log", "log"},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending "
     "is_permission_granted list_channels notify permission_state register_action_types register_listener "
     "remove_active request_permission show",
     "is_permission_granted request_permission notify register_action_types register_listener cancel "
     "get_pending remove_active get_active check_permissions show batch list_channels delete_channel "
     "create_channel permission_state"},
    {"process", "exit restart", "exit restart"},
    {"shell", "execute kill open spawn stdin_write", "open"},
    {"store", "clear delete entries get get_store has keys length load reload reset save set values",
     "load get_store set get has delete clear reset keys values entries length reload save"},
    {"updater", "check download download_and_install install", "check download install download_and_install"},
    {"window-state", "filename restore_state save_window_state", "filename restore_state save_window_state"},
};

// Directory families of the fs module: three scope permissions and six sets each.
struct FsFamily {
  std::string_view name;
  // Path variables separated by spaces. Each one adds its own entries to the family's three
  // scopes, so "app" covers five folders at once.
  std::string_view vars;
};
constexpr FsFamily kFsFamilies[] = {
    {"app", "$APPCONFIG $APPDATA $APPLOCALDATA $APPCACHE $APPLOG"},
    {"appcache", "$APPCACHE"}, {"appconfig", "$APPCONFIG"}, {"appdata", "$APPDATA"},
    {"applocaldata", "$APPLOCALDATA"}, {"applog", "$APPLOG"}, {"audio", "$AUDIO"}, {"cache", "$CACHE"},
    {"config", "$CONFIG"}, {"data", "$DATA"}, {"desktop", "$DESKTOP"}, {"document", "$DOCUMENT"},
    {"download", "$DOWNLOAD"}, {"exe", "$EXE"}, {"font", "$FONT"}, {"home", "$HOME"},
    {"localdata", "$LOCALDATA"}, {"log", "$LOG"}, {"picture", "$PICTURE"}, {"public", "$PUBLIC"},
    {"resource", "$RESOURCE"}, {"runtime", "$RUNTIME"}, {"temp", "$TEMP"}, {"template", "$TEMPLATE"},
    {"video", "$VIDEO"},
};

// Command groups of the fs module (permissions without a scope).
constexpr std::pair<std::string_view, std::string_view> kFsGroups[] = {
    {"read-all", "read_dir read_file read open read_text_file read_text_file_lines read_text_file_lines_next "
                 "seek stat lstat fstat exists watch unwatch"},
    {"read-dirs", "read_dir stat lstat fstat exists"},
    {"read-files", "read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek "
                   "stat lstat fstat exists"},
    {"read-meta", "read_dir stat lstat fstat exists size"},
    {"write-all", "mkdir create copy_file remove rename truncate ftruncate write write_file write_text_file"},
    {"write-files", "create copy_file remove rename truncate ftruncate write write_file write_text_file"},
};

// Split by `words`, so a path in this list cannot contain a space.
constexpr std::string_view kWebviewDataLinux =
    "$APPLOCALDATA/CacheStorage/** $APPLOCALDATA/cookies $APPLOCALDATA/hsts-storage.sqlite "
    "$APPLOCALDATA/serviceworkers/** $APPLOCALDATA/WebKitCache/** $APPLOCALDATA/databases/** "
    "$APPLOCALDATA/localstorage/** $APPLOCALDATA/mediakeys/** $APPLOCALDATA/storage/**";

// A permission that carries commands and no paths. The commands are the raw names with
// underscores, since `plugin_key` builds the keys from them.
AclPermission allow_perm(const std::string& id, std::vector<std::string> cmds) {
  AclPermission p;
  p.identifier = id;
  p.allow = std::move(cmds);
  return p;
}
// Starts with neither commands nor paths; the callers add the paths. Resolving such a permission
// reaches no command.
AclPermission named_perm(std::string id) {
  AclPermission p;
  p.identifier = std::move(id);
  return p;
}
// The commands go into `deny`, which `Resolver::reach` does not read: a reference to a deny
// permission adds no key and takes none away.
AclPermission deny_perm(const std::string& id, std::vector<std::string> cmds) {
  AclPermission p;
  p.identifier = id;
  p.deny = std::move(cmds);
  return p;
}

// Expands one row into a manifest. The irregular permissions of "dialog" and "fs" are patched in
// afterwards by the two functions below.
AclManifest make_manifest(const ManifestData& d) {
  AclManifest m;
  for (const auto& c : words(d.commands)) {
    m.permissions["allow-" + kebab(c)] = allow_perm("allow-" + kebab(c), {c});
    m.permissions["deny-" + kebab(c)] = deny_perm("deny-" + kebab(c), {c});
  }
  AclPermissionSet def;
  def.identifier = "default";
  for (const auto& w : words(d.defaults)) {
    // Qualified names such as "core:event:default" and the fs names, which are sets, must stay as
    // written: "deny-default" would otherwise turn into "allow-deny-default", which does not
    // exist. A plain "is_enabled" becomes "allow-is-enabled".
    bool literal = w.find(':') != std::string::npos || d.name == "fs";
    def.members.push_back(literal ? w : "allow-" + kebab(w));
  }
  m.default_set = std::move(def);
  return m;
}

// "ask" and "confirm" have permissions of their own but no command: both stand for the command
// `message`. They are not added to the default set.
void add_dialog_irregulars(AclManifest& m) {
  for (const char* kind : {"ask", "confirm"}) {
    m.permissions[std::string("allow-") + kind] = allow_perm(std::string("allow-") + kind, {"message"});
    m.permissions[std::string("deny-") + kind] = deny_perm(std::string("deny-") + kind, {"message"});
  }
}

// Must run after `make_manifest`: the first two lines change permissions that are already there,
// and on an empty map they would create entries without an identifier.
void add_fs_irregulars(AclManifest& m) {
  // One permission covers both the call that opens the line reader and the one that fetches the
  // next line.
  m.permissions["allow-read-text-file-lines"].allow = {"read_text_file_lines", "read_text_file_lines_next"};
  // Reaches three commands, so the scope of a capability entry that names this permission lands on
  // `write_file`, `open` and `write` alike.
  m.permissions["allow-write-file"].allow = {"write_file", "open", "write"};
  // The groups are stored as permissions under their bare name, without "allow-", because the
  // family sets below name them that way.
  for (const auto& [id, cmds] : kFsGroups) m.permissions[std::string(id)] = allow_perm(std::string(id), words(cmds));
  m.permissions["scope"] = named_perm("scope");

  AclPermission win = named_perm("deny-webview-data-windows");
  win.scope_deny = std::vector<Json>{path_entry("$APPLOCALDATA/EBWebView/**")};
  // The permission is meant for the listed platform only; the list is a tag stored with it and
  // nothing in this function filters by it.
  win.platforms = std::vector<uint8_t>{kPlatformWindows};
  m.permissions[win.identifier] = win;
  AclPermission lin = named_perm("deny-webview-data-linux");
  // `scope_deny` is optional and must hold a list before the loop can append through it.
  lin.scope_deny = std::vector<Json>{};
  for (const auto& p : words(kWebviewDataLinux)) lin.scope_deny->push_back(path_entry(p));
  lin.platforms = std::vector<uint8_t>{kPlatformLinux};
  m.permissions[lin.identifier] = lin;

  for (const auto& f : kFsFamilies) {
    const std::string fam(f.name);
    const auto vars = words(f.vars);
    AclPermission plain = named_perm("scope-" + fam), index = named_perm("scope-" + fam + "-index"),
                  rec = named_perm("scope-" + fam + "-recursive");
    // All three optionals get their own empty list here, which the appends below depend on.
    plain.scope_allow = index.scope_allow = rec.scope_allow = std::vector<Json>{};
    for (const auto& v : vars) {
      plain.scope_allow->push_back(path_entry(v));
      plain.scope_allow->push_back(path_entry(v + "/*"));
      index.scope_allow->push_back(path_entry(v));
      rec.scope_allow->push_back(path_entry(v));
      rec.scope_allow->push_back(path_entry(v + "/**"));
    }
    for (auto* p : {&plain, &index, &rec}) m.permissions[p->identifier] = *p;

    // Each set joins one command group with one scope of the family. The members have no ":", so
    // they are looked up in the fs manifest itself.
    auto set = [&](const std::string& id, std::vector<std::string> members) {
      m.sets[id] = AclPermissionSet{id, "", std::move(members)};
    };
    set("allow-" + fam + "-meta", {"read-meta", "scope-" + fam + "-index"});
    set("allow-" + fam + "-meta-recursive", {"read-meta", "scope-" + fam + "-recursive"});
    set("allow-" + fam + "-read", {"read-all", "scope-" + fam});
    set("allow-" + fam + "-read-recursive", {"read-all", "scope-" + fam + "-recursive"});
    set("allow-" + fam + "-write", {"write-all", "scope-" + fam});
    set("allow-" + fam + "-write-recursive", {"write-all", "scope-" + fam + "-recursive"});
  }
  // The fs default set reaches its commands through this set and the next. This one gives `mkdir`
  // only, since a scope permission has no commands.
  m.sets["create-app-specific-dirs"] = {"create-app-specific-dirs", "", {"allow-mkdir", "scope-app-index"}};
  // `read_text_file_lines_next` is reached twice, by its own permission and by
  // "allow-read-text-file-lines". The repeat does no harm, because `add_pair` drops an equal
  // grant.
  m.sets["read-app-specific-dirs-recursive"] = {
      "read-app-specific-dirs-recursive", "",
      {"allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read-text-file-lines",
       "allow-read-text-file-lines-next", "allow-exists", "scope-app-recursive"}};
  // Both members carry only denied paths, so this part of the default set contributes no command.
  m.sets["deny-default"] = {"deny-default", "", {"deny-webview-data-linux", "deny-webview-data-windows"}};
}

// ---------------------------------------------------------------------------------------------
// The main capability: window "main" on local pages and on the production origin. Each entry names
// a permission or set as "<manifest>:<identifier>" ("core:default" is the core's default set), with
// the command scope that the grant carries. The log module is registered but none of its commands
// is granted.
struct CapabilityRef {
  // Cut at the last ":", so "core:window:allow-center" is the permission "allow-center" of the
  // manifest "core:window".
  std::string_view ref;
  // A key of `AccessTable::command_scopes`; empty means that the grant carries no scope. Each
  // number used here needs its entry in `build_access_table`.
  std::optional<uint64_t> scope;
};
// The order of the entries is the order of the grants under a command. An entry may repeat a
// command that a default set already reaches: with the same scope it changes nothing, with another
// scope it adds a second pair of grants.
const CapabilityRef kMainCapability[] = {
    {"core:default", {}},
    {"autostart:default", {}},
    {"clipboard-manager:default", {}},
    {"deep-link:default", {}},
    {"dialog:default", {}},
    {"fs:default", {}},
    {"global-shortcut:default", {}},
    {"notification:default", {}},
    {"process:default", {}},
    {"shell:default", {}},
    {"store:default", {}},
    {"updater:default", {}},
    {"window-state:default", {}},
    {"clipboard-manager:allow-write-text", {}},
    {"clipboard-manager:allow-write-image", {}},
    {"global-shortcut:allow-is-registered", {}},
    {"global-shortcut:allow-register", {}},
    {"global-shortcut:allow-unregister", {}},
    {"shell:allow-kill", {}},
    {"shell:allow-spawn", 3},
    {"shell:allow-stdin-write", {}},
    {"fs:allow-write-file", 2},
    {"fs:allow-read-file", 1},
    {"core:window:allow-center", {}},
    {"core:window:allow-close", {}},
    {"core:window:allow-hide", {}},
    {"core:window:allow-maximize", {}},
    {"core:window:allow-minimize", {}},
    {"core:window:allow-set-always-on-top", {}},
    {"core:window:allow-set-focus", {}},
    {"core:window:allow-set-title", {}},
    {"core:window:allow-show", {}},
    {"core:window:allow-start-dragging", {}},
    {"core:window:allow-toggle-maximize", {}},
    {"core:window:allow-unmaximize", {}},
    {"core:window:allow-unminimize", {}},
};

// Job-board windows may only emit events, from local pages and from the five job-board domains of the
// allowlist (the sixth has no pattern). Stored order: board 1 any subdomain, board 1 bare domain,
// board 2 named host, board 2 any subdomain, board 3, board 4, board 5 named subdomain, board 5.
std::vector<std::string> scraper_url_patterns() {
  std::vector<std::string> d;
  // Bounded by the size of the host list as well, so a shorter list is not read past its end and
  // is reported by the next line.
  for (size_t i = 0; i < 5 && i < std::size(build::kScraperHosts); ++i) d.emplace_back(build::kScraperHosts[i]);
  // The patterns below index `d` up to 4, so fewer than five hosts must stop here. The exception
  // leaves `build_access_table` too, and then there is no table at all.
  if (d.size() < 5) throw std::runtime_error("called `Result::unwrap()` on an `Err` value: fewer than five job-board hosts");
  return {"https://*." + d[0] + "/*", "https://" + d[0] + "/*",     "https://www." + d[1] + "/*",
          "https://*." + d[1] + "/*", "https://*." + d[2] + "/*",   "https://*." + d[3] + "/*",
          "https://www." + d[4] + "/*", "https://*." + d[4] + "/*"};
}

std::string production_pattern() {
  // Trailing slashes are removed first, so an origin written with or without one gives the same
  // pattern, with a single "/" before the "*".
  std::string o(build::kProductionOrigin);
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o + "/*";
}

// "plugin:<module>|<command>" for a manifest name ("core:window" serves the module "window").
std::string plugin_key(std::string_view manifest, std::string_view command) {
  // `substr` shortens itself on names of fewer than five characters, so "fs" is compared without a
  // length check. "core:window" with "close" gives "plugin:window|close"; "fs" with "mkdir" gives
  // "plugin:fs|mkdir".
  std::string_view module = manifest.substr(0, 5) == "core:" ? manifest.substr(5) : manifest;
  return "plugin:" + std::string(module) + "|" + std::string(command);
}

// Follows references through the manifests: `reach` opens a set and passes each member to
// `member`, which calls `reach` again until plain permissions are left. It keeps a reference to
// the map, which must outlive it.
class Resolver {
 public:
  explicit Resolver(const std::map<std::string, AclManifest>& m) : manifests_(m) {}

  // Commands (as keys) that a reference reaches, in member order.
  void reach(std::string_view manifest, std::string_view ident, std::vector<std::string>& out, int depth = 0) const {
    // Each step from a set to a member adds one. "core:default" to "core:event:default" to
    // "allow-listen" ends at depth 2, so the limit leaves room, and it stops a set that contains
    // itself.
    if (depth > 8) throw std::runtime_error("permission sets nest too deeply");
    auto mit = manifests_.find(std::string(manifest));
    if (mit == manifests_.end()) throw std::runtime_error("unknown manifest " + std::string(manifest));
    const AclManifest& m = mit->second;
    // The default set has its own field and is not among `sets`, so it is handled first. The
    // manifest must have one, as those from `make_manifest` do.
    if (ident == "default") {
      for (const auto& mem : m.default_set->members) member(manifest, mem, out, depth);
      return;
    }
    // Sets are tried before permissions, so a set would hide a permission of the same name.
    if (auto s = m.sets.find(std::string(ident)); s != m.sets.end()) {
      for (const auto& mem : s->second.members) member(manifest, mem, out, depth);
      return;
    }
    auto p = m.permissions.find(std::string(ident));
    if (p == m.permissions.end()) throw std::runtime_error("unknown permission " + std::string(ident));
    // Commands are appended without looking for repeats; removing them is left to `add_pair`. A
    // permission that holds only paths or denials appends nothing.
    for (const auto& c : p->second.allow) {
      // The application's commands are known by their bare name, those of modules by their
      // "plugin:" key.
      out.push_back(manifest == "__app-acl__" ? c : plugin_key(manifest, c));
    }
  }

 private:
  void member(std::string_view manifest, const std::string& mem, std::vector<std::string>& out, int depth) const {
    // "core:event:default": a qualified member names another manifest's permission or set.
    auto last = mem.rfind(':');
    // The last ":" divides manifest and identifier, because manifest names may contain one
    // themselves. The temporary made by `substr` lives until the call returns, so the view on it
    // stays valid.
    if (last != std::string::npos) {
      reach(mem.substr(0, last), std::string_view(mem).substr(last + 1), out, depth + 1);
    } else {
      // A member without ":" belongs to the manifest of the set that names it.
      reach(manifest, mem, out, depth + 1);
    }
  }
  const std::map<std::string, AclManifest>& manifests_;
};

}  // namespace

// Split once, at the first call. The views point into a constant with static storage, so they and
// the returned reference stay valid for the whole run.
const std::vector<std::string_view>& own_command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    size_t i = 0;
    const std::string_view s = kOwnCommands;
    while (i < s.size()) {
      size_t j = s.find(' ', i);
      if (j == std::string_view::npos) j = s.size();
      // Unlike `words`, this loop does not skip empty pieces: two spaces in a row in
      // `kOwnCommands` would give an empty command name, so the list must keep single spaces.
      v.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return v;
  }();
  return names;
}

const std::vector<std::string_view>& program_event_names() {
  static const std::vector<std::string_view> names = {
      "zeva:celular:aparelho",   "zeva:scraper:pagina", "video-copia-leve-progresso", "video-copia-leve-ffmpeg",
      "cftv-movimento",          "cftv-gravacao-pronta", "cftv-hls-arquivo",          "monitor-nivel",
      "deep-link://new-url"};
  return names;
}

// Makes a new table at each call and returns it as const, so its readers share it without changing
// it. Throws when a capability reference does not resolve or the job-board hosts are too few.
std::shared_ptr<const AccessTable> build_access_table() {
  auto t = std::make_shared<AccessTable>();

  // The application's own manifest: every allow- first, then every deny- (the map orders them so).
  AclManifest app;
  for (auto name : own_command_names()) {
    const std::string c(name), k = kebab(c);
    app.permissions["allow-" + k] = allow_perm("allow-" + k, {c});
    app.permissions["deny-" + k] = deny_perm("deny-" + k, {c});
  }
  t->manifests["__app-acl__"] = std::move(app);
  for (const auto& d : kManifests) {
    AclManifest m = make_manifest(d);
    // The patches go in while `m` is still local, before it is moved into the table.
    if (d.name == "dialog") add_dialog_irregulars(m);
    if (d.name == "fs") add_fs_irregulars(m);
    t->manifests[std::string(d.name)] = std::move(m);
  }

  // Resolved grants: each reach of a key adds the pair (local, remote production origin) unless the
  // same pair is already there; grants that differ only in scope stay apart.
  const std::string prod = production_pattern();
  // A scope belongs to the identity of a grant. `read_file` gets one pair without a scope from
  // "fs:default" and another with scope 1 from "fs:allow-read-file", four grants in all.
  auto add_pair = [&](const std::string& key, std::optional<uint64_t> scope) {
    auto& list = t->allowed[key];
    CommandGrant local{ExecutionContext{false, ""}, {std::string(kMainWindowPattern)}, {}, scope};
    CommandGrant remote{ExecutionContext{true, prod}, {std::string(kMainWindowPattern)}, {}, scope};
    // Looking for the local half is enough, because both halves are added together and differ only
    // in the origin.
    if (std::find(list.begin(), list.end(), local) != list.end()) return;
    list.push_back(std::move(local));
    list.push_back(std::move(remote));
  };
  // Created once the manifests are filled; it reads them through a reference to this table.
  Resolver r(t->manifests);
  // The application's own commands need no capability entry: each name is its own key and is
  // granted without a scope.
  for (auto name : own_command_names()) add_pair(std::string(name), std::nullopt);
  for (const auto& ref : kMainCapability) {
    std::string_view s = ref.ref;
    // "core:default" is cut into "core" and "default".
    auto colon = s.rfind(':');
    std::vector<std::string> keys;
    r.reach(s.substr(0, colon), s.substr(colon + 1), keys);
    // The scope of the entry goes to each key it reached, including the members of a set.
    for (const auto& k : keys) add_pair(k, ref.scope);
  }
  {
    // `emit` already holds the main window's pair from "core:event:default", so these grants are
    // appended, not assigned. One local grant and eight address patterns bring the list to eleven.
    auto& emit = t->allowed["plugin:event|emit"];
    emit.push_back(CommandGrant{ExecutionContext{false, ""}, {std::string(kScraperWindowPattern)}, {}, {}});
    for (auto& p : scraper_url_patterns())
      emit.push_back(CommandGrant{ExecutionContext{true, p}, {std::string(kScraperWindowPattern)}, {}, {}});
  }

  // Command scopes: 1 and 2 reach the roaming data folder; 3 names the two programs the page may start.
  t->command_scopes[1] = ScopeEntries{{path_entry("$APPDATA/**")}, {}};
  // Equal to scope 1 but under its own number, so the folders for writing can change without
  // touching those for reading.
  t->command_scopes[2] = ScopeEntries{{path_entry("$APPDATA/**")}, {}};
  Json p1 = Json::object();
  p1["args"] = false;
  p1["cmd"] = "chrome-devtools-mcp";
  p1["name"] = "chrome-devtools-mcp";
  Json p2 = Json::object();
  // Each four backslashes in the source are two in the expression, which match one in a path. "^"
  // and "$" make it cover the whole argument, and the user's folder must be a single component.
  p2["args"] = Json::array({Json{{"validator",
                                  "^[A-Za-z]:\\\\Users\\\\[^\\\\/]+\\\\AppData\\\\Roaming\\\\npm\\\\node_modules\\\\"
                                  "chrome-devtools-mcp\\\\build\\\\src\\\\bin\\\\chrome-devtools-mcp\\.js$"}}});
  p2["cmd"] = "node";
  p2["name"] = "chrome-devtools-mcp-node";
  t->command_scopes[3] = ScopeEntries{{p1, p2}, {}};

  // Global scope of fs: the five application folders, bare and recursive, as the fs default set
  // carries them. Denied on Linux: the web view's profile (the Windows-only entry protects nothing
  // here, it is kept as published) and the ffmpeg folder of the local data, whose executable the
  // program runs.
  ScopeEntries fs;
  // The bare folders appear twice in the finished list of fifteen entries. This loop gives what
  // "scope-app-index" holds and the next one what "scope-app-recursive" holds, the two scopes that
  // the fs default set reaches. A change to those sets must be repeated here by hand.
  for (const char* v : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) fs.allow.push_back(path_entry(v));
  for (const char* v : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) {
    fs.allow.push_back(path_entry(v));
    fs.allow.push_back(path_entry(std::string(v) + "/**"));
  }
  fs.deny = {path_entry("$APPLOCALDATA/EBWebView/**"), path_entry("$APPLOCALDATA/webview"),
             path_entry("$APPLOCALDATA/webview/**"), path_entry("$APPLOCALDATA/ffmpeg"),
             path_entry("$APPLOCALDATA/ffmpeg/**")};
  t->global_scopes["fs"] = std::move(fs);
  // Goes with the "__app-acl__" manifest stored above.
  t->app_has_manifest = true;
  return t;
}

}  // namespace zeva::config
