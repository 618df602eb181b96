// The access check over the program's own access table.
#include <gtest/gtest.h>

#include "config/access_table.hpp"
#include "net/url.hpp"
#include "shell/acl.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::shell {
namespace {

std::string prod(std::string_view path = "/") {
  std::string o(build::kProductionOrigin);
  return o + std::string(path);
}
// The same address with a dot after its host name.
std::string with_trailing_dot(const std::string& url) {
  // The address must parse, since the result is used unchecked. The dot goes between host and
  // port, and a fragment is not carried over.
  auto u = net::Url::parse(url);
  std::string port = u->port() ? ":" + std::to_string(*u->port()) : "";
  return u->scheme() + "://" + u->host() + "." + port + u->path_and_query();
}
// The index counts from zero, so board(5, ...) is the sixth domain.
std::string board(size_t i, std::string_view sub) {
  return "https://" + std::string(sub) + std::string(build::kScraperHosts[i]) + "/vagas?q=1";
}

// The table is compiled once and shared by the suite. The tests only query it, so their order does
// not matter.
class AclTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = Authority::build(config::build_access_table(), prod("/"));
    ASSERT_TRUE(a) << a.error();
    // Ownership passes from the unique_ptr to the static pointer, and TearDownTestSuite deletes
    // it.
    auth_ = std::move(a).value().release();
  }
  static void TearDownTestSuite() { delete auth_; }
  bool allowed(std::string_view key, std::string_view window, std::string_view url) {
    // The same label is given for both label arguments of check(), so these tests do not cover
    // labels that differ.
    return auth_->check(key, window, window, url).has_value();
  }
  static Authority* auth_;
};
Authority* AclTest::auth_ = nullptr;

TEST_F(AclTest, MainOnTheProductionOriginMayCallEveryGrantedKey) {
  const auto& table = auth_->table();
  // The count is pinned: a grant added to or removed from the table has to be changed here too.
  EXPECT_EQ(table.allowed.size(), 233u);
  for (const auto& [key, grants] : table.allowed) {
    EXPECT_TRUE(allowed(key, "main", prod("/inbox"))) << key;
    EXPECT_TRUE(allowed(key, "main", "zeva://localhost/index.html")) << key;
  }
  // A key without a grant is refused even for main on the production origin.
  EXPECT_FALSE(allowed("plugin:log|log", "main", prod()));
}

TEST_F(AclTest, WindowAndPageCases) {
  struct Case {
    std::string key, window, url;
    bool ok;
  };
  const std::string http_prod = "http://" + prod("/").substr(8);
  // A grant needs key, window label and page address to fit together. Labels are matched whole and
  // by case, so mainx and Main are not main. A scraper window gains nothing from showing the
  // production page, and on a job board it may emit but not listen. Patterns belong to each board:
  // the second accepts a.b. in front of its domain but not the bare domain.
  const Case cases[] = {
      {"get_app_version", "main", prod("/a?b=1#c"), true},
      {"get_app_version", "main", http_prod, false},
      {"get_app_version", "main", "about:blank", false},
      {"get_app_version", "main", "https://outro.example/", false},
      {"get_app_version", "mainx", prod(), false},
      {"get_app_version", "Main", prod(), false},
      {"get_app_version", "scraper_x", prod(), false},
      {"get_app_version", "scraper_x", board(0, ""), false},
      {"plugin:event|emit", "scraper_x", board(0, ""), true},
      {"plugin:event|emit", "scraper_x", board(0, "www."), true},
      {"plugin:event|emit", "scraper_", board(1, "a.b."), true},
      {"plugin:event|emit", "scraper_x", board(1, ""), false},  // board 2 has no bare-domain pattern
      {"plugin:event|emit", "scraper_x", board(4, "www."), true},
      {"plugin:event|emit", "scraper_x", board(5, "www."), false},  // the sixth domain has no pattern
      {"plugin:event|emit", "scraper_x", "http://www." + std::string(build::kScraperHosts[0]) + "/", false},
      {"plugin:event|emit", "scraper_x", "about:blank", false},
      {"plugin:event|emit", "scraper_x", "zeva://localhost/", true},
      {"plugin:event|listen", "scraper_x", board(0, ""), false},
      {"plugin:event|emit", "Scraper_x", board(0, ""), false},
      {"plugin:nada|x", "main", prod(), false},
      {"plugin:window|nada", "main", prod(), false},
      // A trailing dot names another host: neither the production origin nor a job board.
      {"get_app_version", "main", with_trailing_dot(prod("/inbox")), false},
      {"plugin:fs|read_file", "main", with_trailing_dot(prod("/")), false},
      {"plugin:event|emit", "scraper_x", "https://www." + std::string(build::kScraperHosts[0]) + "./vagas", false},
      {"plugin:event|emit", "scraper_x", "https://" + std::string(build::kScraperHosts[0]) + "./", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.key, c.window, c.url), c.ok) << c.key << " " << c.window << " " << c.url;
}

TEST_F(AclTest, TheKeptGrantsCarryTheScopesOfTheirCommands) {
  auto read = auth_->check("plugin:fs|read_file", "main", "main", prod());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);  // the local grant of each pair
  EXPECT_FALSE((*read)[0].scope);
  // An empty scope is not equal to any number, so this also proves that the second grant has one.
  // Callers receive both grants, the unscoped and the scoped.
  EXPECT_EQ((*read)[1].scope, 1u);
  for (const char* k : {"plugin:fs|write", "plugin:fs|open", "plugin:fs|write_file"}) {
    auto g = auth_->check(k, "main", "main", prod());
    ASSERT_TRUE(g) << k;
    ASSERT_EQ(g->size(), 1u);
    EXPECT_EQ((*g)[0].scope, 2u);
  }
  auto spawn = auth_->check("plugin:shell|spawn", "main", "main", prod());
  ASSERT_TRUE(spawn);
  EXPECT_EQ((*spawn)[0].scope, 3u);
  auto remote = auth_->check("get_app_version", "main", "main", "zeva://localhost/");
  ASSERT_TRUE(remote);
  EXPECT_FALSE((*remote)[0].context.remote);
}

// Matching is by case and covers the whole string. A star may stand for nothing, so "scraper_"
// fits "scraper_*", while a question mark needs exactly one character: "ac" fails "a?c".
TEST(Glob, Patterns) {
  struct Case {
    const char* pat;
    const char* s;
    bool ok;
  };
  const Case cases[] = {{"main", "main", true},        {"main", "main2", false},     {"main", "Main", false},
                        {"scraper_*", "scraper_", true}, {"scraper_*", "scraper_ab", true}, {"scraper_*", "scrape", false},
                        {"a?c", "abc", true},          {"a?c", "ac", false},         {"[ab]x", "bx", true},
                        {"[!ab]x", "bx", false},       {"[a-c]*", "c9", true},       {"*", "", true}};
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pat, c.s), c.ok) << c.pat << " " << c.s;
}

TEST(UrlPatternTest, SubdomainsPortsAndPaths) {
  auto p = UrlPattern::compile("https://*.vagas.example/*");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->matches("https://a.vagas.example/x"));
  // Host case is ignored, the star may span several labels, and 443 counts as no port because it
  // is the default for https. Port 8443 below is therefore refused.
  EXPECT_TRUE(p->matches("https://A.B.Vagas.Example:443/x?y#z"));
  EXPECT_FALSE(p->matches("https://vagas.example/"));
  EXPECT_FALSE(p->matches("https://a.vagas.example:8443/"));
  // The dot after the star is part of the pattern, so a longer name with the same ending does not
  // fit.
  EXPECT_FALSE(p->matches("https://avagas.example/"));
  EXPECT_FALSE(p->matches("https://a.vagas.example.evil/"));
  // Everything before the @ is user information; the host of this address is evil.example.
  EXPECT_FALSE(p->matches("https://a.vagas.example@evil.example/"));
  // A star in the middle of a label is rejected at compile time instead of being matched loosely.
  EXPECT_FALSE(UrlPattern::compile("https://a*b.example/*"));
  EXPECT_FALSE(UrlPattern::compile("not a url"));
}

}  // namespace
}  // namespace zeva::shell
