// File and program scopes: paths judged after "..", "." and symbolic links.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/access_table.hpp"
#include "shell/scope.hpp"
#include "support/test_support.hpp"

namespace zeva::shell {
namespace {

namespace fs = std::filesystem;

// Each test gets its own tree under dir_, with the real access table judging paths in it.
// documentos is a sibling of the application folders and stands for everything outside them.
class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.app_config = dir_ / "config/app";
    folders_.app_data = dir_ / "data/app";
    folders_.app_local_data = dir_ / "local/app";
    folders_.app_cache = dir_ / "cache/app";
    folders_.app_log = dir_ / "local/app/logs";
    // The config and cache folders are named in folders_ but not created here, so the cases that
    // allow them also cover application folders that do not exist yet.
    for (const auto& p : {folders_.app_data / "sub/deep", folders_.app_local_data / "webview",
                          folders_.app_local_data / "ffmpeg/7.1.1", dir_ / "documentos"})
      fs::create_directories(p);
    test::write_file(dir_ / "documentos/segredo.txt", "x");
    test::write_file(folders_.app_data / "a.json", "{}");
    table_ = config::build_access_table();
  }
  // What plugin:fs|read_file with scope 1 may reach: its command scope with the global "fs" scope.
  PathScope read_scope() const {
    // Both pointers lead into the table that table_ owns. at() throws when a scope is absent, so a
    // renumbered table fails the test loudly.
    return PathScope(folders_, {&table_->command_scopes.at(1), &table_->global_scopes.at("fs")});
  }

  test::TempDir dir_;
  ScopeFolders folders_;
  std::shared_ptr<const config::AccessTable> table_;
};

TEST_F(ScopeTest, AllowsTheApplicationFoldersAndRefusesEverythingElse) {
  PathScope s = read_scope();
  const fs::path data = folders_.app_data;
  struct Case {
    fs::path p;
    bool ok;
  };
  // The climbing rows are counted to land exactly in documentos: from data/app,
  // sub/../../app/../../ goes to data, back to data/app, then up to dir_. In the local data
  // folder, webview and ffmpeg are refused as folders and for what they hold, while the sibling
  // copia-leve is allowed.
  const Case cases[] = {
      {data / "a.json", true},
      {data / "sub/deep/novo.txt", true},  // not yet there: the existing prefix decides
      {data, true},
      {folders_.app_config / "x", true},
      {folders_.app_cache, true},
      {dir_ / "documentos/segredo.txt", false},
      {data / "../../documentos/segredo.txt", false},
      {data / "sub/../../app/../../documentos/segredo.txt", false},
      {data / "./sub/./deep/../a.json", true},
      {folders_.app_local_data / "webview/cookies.sqlite", false},
      {folders_.app_local_data / "webview", false},
      {folders_.app_local_data / "ffmpeg/7.1.1/ffmpeg", false},
      {folders_.app_local_data / "ffmpeg", false},
      {folders_.app_local_data / "copia-leve/x.mp4", true},
      {"relativo/a.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.allows(c.p), c.ok) << c.p;
}

TEST_F(ScopeTest, ASymbolicLinkCountsWhereItLeads) {
  // The scope is built before the links exist, so a link has to be followed when allows() is
  // called.
  PathScope s = read_scope();
  const fs::path data = folders_.app_data;
  fs::create_directory_symlink(dir_ / "documentos", data / "atalho");
  fs::create_symlink(dir_ / "documentos/segredo.txt", data / "link.txt");
  fs::create_symlink(data / "a.json", data / "interno.json");
  EXPECT_FALSE(s.allows(data / "atalho/segredo.txt"));
  // novo.txt does not exist, yet the link before it must still be followed; judged by its
  // spelling, the path would lie inside the data folder.
  EXPECT_FALSE(s.allows(data / "atalho/novo.txt"));
  EXPECT_FALSE(s.allows(data / "link.txt"));
  EXPECT_TRUE(s.allows(data / "interno.json"));
  // A link into the denied ffmpeg folder is refused as well.
  fs::create_directory_symlink(folders_.app_local_data / "ffmpeg", data / "ff");
  // The link sits in an allowed folder, so only the resolved path can meet the deny rule.
  EXPECT_FALSE(s.allows(data / "ff/7.1.1/ffmpeg"));
}

// An existence check that follows links reports a dangling link as missing. Taking the longest
// existing prefix from it would stop at the data folder and allow the path.
TEST_F(ScopeTest, ALinkWhoseTargetIsMissingCountsWhereItWouldLead) {
  PathScope s = read_scope();
  const fs::path data = folders_.app_data;
  // Writing through such a link would create its target: it is judged by that target.
  fs::create_symlink(dir_ / "documentos/ainda-nao.txt", data / "pendente.txt");
  fs::create_symlink(dir_ / "fora/pasta-nova", data / "ponte");
  // A relative target counts from the folder holding the link: from data/app,
  // ../../documentos/nova is dir_/documentos/nova.
  fs::create_symlink("../../documentos/nova", data / "relativa");
  fs::create_symlink(data / "sub/futuro.json", data / "interno-futuro.json");
  // These two links point at each other, so there is no final target; resolving must end, and with
  // a refusal.
  fs::create_symlink("circulo-b", data / "circulo-a");
  fs::create_symlink("circulo-a", data / "circulo-b");
  struct Case {
    fs::path p;
    bool ok;
  };
  const Case cases[] = {
      {data / "pendente.txt", false},
      {data / "ponte/arquivo.txt", false},  // in the middle of the path
      {data / "ponte/a/b/c.txt", false},
      {data / "relativa", false},
      {data / "relativa/x", false},
      {data / "interno-futuro.json", true},
      {data / "circulo-a", false},
      {data / "circulo-a/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.allows(c.p), c.ok) << c.p;
}

TEST_F(ScopeTest, APathHoldingANulByteIsRefused) {
  PathScope s = read_scope();
  const std::string data = folders_.app_data.string();
  // The explicit lengths keep the zero byte: "/a.json" is 7 characters and the byte makes 8.
  // System calls stop reading at that byte, so they would open a different path from the one
  // judged.
  for (const std::string& p : {data + std::string("/a.json\0", 8) + "/../x", data + std::string("/\0", 2),
                               data + "/sub" + std::string(1, '\0') + "deep"})
    EXPECT_FALSE(s.allows(fs::path(p))) << p.size();
  EXPECT_TRUE(s.allows(folders_.app_data / "a.json"));
}

TEST_F(ScopeTest, AWriteCallIsJudgedByItsGrantsScopeAndTheGlobalOne) {
  // plugin:fs|write carries one grant with scope 2; the global deny still wins inside $APPLOCALDATA.
  config::CommandGrant g;
  g.scope = 2;
  PathScope s = fs_scope_for_call(*table_, folders_, {g});
  EXPECT_TRUE(s.allows(folders_.app_data / "novo.json"));
  EXPECT_FALSE(s.allows(folders_.app_local_data / "ffmpeg/7.1.1/ffmpeg"));
  EXPECT_FALSE(s.allows(dir_ / "documentos/novo.txt"));
}

TEST_F(ScopeTest, ScopeTwoAloneReachesOnlyTheRoamingData) {
  // Without the global scope beside it, scope 2 gives no access to local data.
  PathScope s(folders_, {&table_->command_scopes.at(2)});
  EXPECT_TRUE(s.allows(folders_.app_data / "x"));
  EXPECT_FALSE(s.allows(folders_.app_local_data / "x"));
}

TEST_F(ScopeTest, ProgramsThePageMayStart) {
  ProgramScope p(table_->command_scopes.at(3));
  const std::string ok = R"(d:\Users\ana\AppData\Roaming\npm\node_modules\chrome-devtools-mcp\build\src\bin\chrome-devtools-mcp.js)";
  // resolve() turns a permitted name into the program to start; "-" makes a refusal show up as a
  // mismatch.
  EXPECT_EQ(p.resolve("chrome-devtools-mcp", {}).value_or("-"), "chrome-devtools-mcp");
  EXPECT_FALSE(p.resolve("chrome-devtools-mcp", {"--x"}));
  EXPECT_EQ(p.resolve("chrome-devtools-mcp-node", {ok}).value_or("-"), "node");
  // Swaps the drive letter d for C: the drive may vary, the rest of the pattern may not.
  EXPECT_TRUE(p.resolve("chrome-devtools-mcp-node", {"C" + ok.substr(1)}));
  // Each entry breaks one thing: letter case, slash direction, an extra folder after the user
  // name, the literal dot before js, and text before or after the full match.
  for (const std::string& bad : std::vector<std::string>{R"(d:\users\ana\AppData\Roaming\npm\node_modules\chrome-devtools-mcp\build\src\bin\chrome-devtools-mcp.js)",
                          R"(d:/Users/ana/AppData/Roaming/npm/node_modules/chrome-devtools-mcp/build/src/bin/chrome-devtools-mcp.js)",
                          R"(d:\Users\ana\b\AppData\Roaming\npm\node_modules\chrome-devtools-mcp\build\src\bin\chrome-devtools-mcp.js)",
                          R"(d:\Users\ana\AppData\Roaming\npm\node_modules\chrome-devtools-mcp\build\src\bin\chrome-devtools-mcpxjs)",
                          "x" + ok, ok + " "})
    EXPECT_FALSE(p.resolve("chrome-devtools-mcp-node", {bad})) << bad;
  EXPECT_FALSE(p.resolve("chrome-devtools-mcp-node", {ok, ok}));
  // node is reachable only through its configured name, not by its own.
  EXPECT_FALSE(p.resolve("node", {ok}));
}

}  // namespace
}  // namespace zeva::shell
