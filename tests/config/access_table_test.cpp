// The access-control data: manifests, resolved grants and scopes, checked against the rules they
// come from.
#include <gtest/gtest.h>

#include <set>

#include "config/access_table.hpp"
#include "config/context.hpp"

namespace zeva::config {
namespace {

class AccessTableTest : public ::testing::Test {
 protected:
  // Each test builds the table afresh and holds it as const, so no test can affect another.
  void SetUp() override { t_ = build_access_table(); }
  std::shared_ptr<const AccessTable> t_;
};

// The 63 commands give 126 permissions, two for each. A new command has to change both counts.
TEST_F(AccessTableTest, TheApplicationManifestHasAnAllowAndADenyPerOwnCommand) {
  const auto& names = own_command_names();
  ASSERT_EQ(names.size(), 63u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const AclManifest& app = t_->manifests.at("__app-acl__");
  EXPECT_FALSE(app.default_set);
  EXPECT_TRUE(app.sets.empty());
  ASSERT_EQ(app.permissions.size(), 126u);
  size_t longest = 0;
  // Identifiers use hyphens, but the command inside keeps its underscores: cftv_pc_subir is
  // granted by "allow-cftv-pc-subir", whose allow list holds "cftv_pc_subir".
  for (auto name : names) {
    std::string k(name);
    std::replace(k.begin(), k.end(), '_', '-');
    const auto& allow = app.permissions.at("allow-" + k);
    const auto& deny = app.permissions.at("deny-" + k);
    EXPECT_EQ(allow.allow, std::vector<std::string>{std::string(name)});
    EXPECT_TRUE(allow.deny.empty());
    EXPECT_EQ(deny.deny, std::vector<std::string>{std::string(name)});
    EXPECT_TRUE(deny.allow.empty());
    longest = std::max(longest, allow.identifier.size());
  }
  // Compares lengths, not names: the longest allow identifier has 32 characters.
  EXPECT_EQ(longest, std::string("allow-cftv-pc-descartar-gravacao").size());
  // Ordered by identifier: every allow- before every deny-.
  EXPECT_EQ(app.permissions.begin()->first, "allow-arquivo-enviar-partes");
  EXPECT_EQ(app.permissions.rbegin()->first, "deny-zeva-local-saude");
}

TEST_F(AccessTableTest, ManifestsOfTheCoreAndModules) {
  EXPECT_EQ(t_->manifests.size(), 24u);
  EXPECT_EQ(t_->manifests.begin()->first, "__app-acl__");
  size_t perms = 0, sets = 0, defaults = 0;
  for (const auto& [name, m] : t_->manifests) {
    // The application manifest is pinned by the test above and has no default set. Leaving it out
    // gives 23 manifests and 23 defaults, so each of the others has one.
    if (name == "__app-acl__") continue;
    perms += m.permissions.size();
    sets += m.sets.size();
    defaults += m.default_set.has_value();
    // The map key and the identifier inside the permission are stored separately and must agree.
    for (const auto& [id, p] : m.permissions) EXPECT_EQ(id, p.identifier);
  }
  EXPECT_EQ(perms, 600u);
  EXPECT_EQ(sets, 153u);
  EXPECT_EQ(defaults, 23u);
  const auto& fs = t_->manifests.at("fs");
  EXPECT_EQ(fs.permissions.size(), 138u);
  // Allow and deny are not mirror images: the allow also grants "open" and "write", while the deny
  // names "write_file" alone.
  EXPECT_EQ(fs.permissions.at("allow-write-file").allow, (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(fs.permissions.at("deny-write-file").deny, std::vector<std::string>{"write_file"});
  EXPECT_EQ(fs.permissions.at("allow-read-text-file-lines").allow.size(), 2u);
  EXPECT_TRUE(fs.permissions.count("allow-read-text-file-lines-next"));
  EXPECT_EQ(fs.permissions.at("scope-app-recursive").scope_allow->size(), 10u);
  EXPECT_EQ(fs.permissions.at("scope-log").scope_allow->at(1)["path"], "$LOG/*");
  EXPECT_EQ(fs.permissions.at("deny-webview-data-linux").platforms, std::vector<uint8_t>{kPlatformLinux});
  EXPECT_TRUE(fs.permissions.at("scope").allow.empty());
  // There is no separate confirm command in this grant; the permission opens "message".
  EXPECT_EQ(t_->manifests.at("dialog").permissions.at("allow-confirm").allow, std::vector<std::string>{"message"});
  // The default set is present but has no members, which differs from the application manifest's
  // missing one.
  EXPECT_TRUE(t_->manifests.at("clipboard-manager").default_set->members.empty());
  EXPECT_TRUE(t_->manifests.at("core:menu").permissions.count("allow-set-as-windows-menu-for-nsapp"));
}

TEST_F(AccessTableTest, ResolvedGrants) {
  EXPECT_EQ(t_->allowed.size(), 233u);
  EXPECT_TRUE(t_->denied.empty());
  EXPECT_TRUE(t_->app_has_manifest);
  std::map<std::string, size_t> per_module;
  for (const auto& [key, grants] : t_->allowed) {
    ASSERT_FALSE(grants.empty());
    // Takes the module's name from the key: for "plugin:event|emit" the bar is at 12, so 12 - 7 =
    // 5 characters from position 7 give "event". Keys without the prefix are not counted here; the
    // expected counts add up to 170, which leaves 63 of the 233, as many as the application has
    // commands.
    if (key.rfind("plugin:", 0) == 0) per_module[key.substr(7, key.find('|') - 7)]++;
    // Every main grant comes as a pair: local, then the production origin.
    for (size_t i = 0; i + 1 < grants.size(); i += 2) {
      // The pairs of the main window come first in a list, so the first grant with another window
      // pattern ends the check. The condition i + 1 < size keeps the second read inside the list.
      if (grants[i].windows[0] != kMainWindowPattern) break;
      EXPECT_FALSE(grants[i].context.remote);
      EXPECT_TRUE(grants[i + 1].context.remote);
      EXPECT_EQ(grants[i].scope, grants[i + 1].scope);
      EXPECT_TRUE(grants[i].webviews.empty());
    }
  }
  const std::map<std::string, size_t> expected = {
      {"app", 8},   {"autostart", 3}, {"clipboard-manager", 2}, {"deep-link", 1}, {"dialog", 3},     {"event", 4},
      {"fs", 10},   {"global-shortcut", 3}, {"image", 5},       {"menu", 22},     {"notification", 16},
      {"path", 8},  {"process", 2},   {"resources", 1},         {"shell", 4},     {"store", 14},    {"tray", 12},
      {"updater", 4}, {"webview", 4}, {"window", 41},           {"window-state", 3}};
  // Comparing whole maps also catches a module that gains its first grant or loses its last.
  EXPECT_EQ(per_module, expected);
  EXPECT_FALSE(t_->allowed.count("plugin:log|log"));
  // The scraper windows: only emit, local and eight job-board patterns.
  const auto& emit = t_->allowed.at("plugin:event|emit");
  size_t scraper = 0;
  for (const auto& g : emit)
    if (g.windows[0] == kScraperWindowPattern) ++scraper;
  EXPECT_EQ(scraper, 9u);
  EXPECT_EQ(emit.back().context.url_pattern.substr(0, 10), "https://*.");
}

TEST_F(AccessTableTest, Scopes) {
  // Command scopes are looked up by number, so the 1 and 3 below are keys of this map and not
  // positions.
  ASSERT_EQ(t_->command_scopes.size(), 3u);
  EXPECT_EQ(t_->command_scopes.at(1).allow, (std::vector<Json>{Json{{"path", "$APPDATA/**"}}}));
  const auto& programs = t_->command_scopes.at(3).allow;
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_EQ(json_dump(programs[0]), R"({"args":false,"cmd":"chrome-devtools-mcp","name":"chrome-devtools-mcp"})");
  // Pins the length of the argument pattern, not its text.
  EXPECT_EQ(programs[1]["args"][0]["validator"].get<std::string>().size(), 127u);
  const auto& fs = t_->global_scopes.at("fs");
  EXPECT_EQ(fs.allow.size(), 15u);
  // Gathered into a set so that the checks depend neither on the order of the deny entries nor on
  // how many there are.
  std::set<std::string> deny;
  for (const auto& d : fs.deny) deny.insert(d["path"].get<std::string>());
  EXPECT_TRUE(deny.count("$APPLOCALDATA/webview/**"));
  EXPECT_TRUE(deny.count("$APPLOCALDATA/ffmpeg/**"));
  EXPECT_TRUE(deny.count("$APPLOCALDATA/EBWebView/**"));
}

// The context has to carry the full table, not an empty one; 233 is the same count that
// ResolvedGrants pins.
TEST(Context, CarriesTheAccessTable) {
  auto ctx = build_app_context({});
  ASSERT_TRUE(ctx.access);
  EXPECT_EQ(ctx.access->allowed.size(), 233u);
}

}  // namespace
}  // namespace zeva::config
