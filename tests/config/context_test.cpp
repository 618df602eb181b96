/*
 * Pins the constants of the application's context: its window, package identity, module
 * configurations, addresses, icon and scripts. Most tests read one shared context, built on first
 * use, so a changed constant fails the test that names it. The tests of frontend_address and
 * SemVer call those functions directly with tables of good and bad texts, because the built
 * context shows only values that already parsed.
 */
#include "config/context.hpp"

#include <gtest/gtest.h>

#include "zeva_build_settings.hpp"

using namespace zeva;
using namespace zeva::config;

namespace {

// The static is built on the first call and then shared. It is const, so the order of the tests
// does not matter. Its asset store is empty, which the test on assets relies on.
const Context& ctx() {
  static const Context c = build_app_context(AssetStore{});
  return c;
}

TEST(AppContext, MainWindowIsHiddenFramelessCentredAndWhite) {
  ASSERT_EQ(ctx().config.windows.size(), 1u);
  const WindowConfig* w = ctx().window("main");
  // An assert, not an expect: the lines below dereference w and would crash without a window
  // labelled "main".
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->create);
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->decorations);
  EXPECT_TRUE(w->center);
  EXPECT_EQ(w->width, 1280);
  EXPECT_EQ(w->height, 800);
  EXPECT_EQ(w->min_width, 900);
  EXPECT_EQ(w->min_height, 600);
  // Unset is not the same as zero here: no maximum size and no fixed position are given, which
  // fits a window that is centred.
  EXPECT_FALSE(w->max_width.has_value());
  EXPECT_FALSE(w->x.has_value());
  EXPECT_EQ(w->background_color, (Rgba{255, 255, 255, 255}));
  EXPECT_FALSE(w->drag_drop_enabled);
  EXPECT_EQ(w->title, "ZEVA CRM");
  EXPECT_EQ(w->url, "about:blank");
  // Defaults the other features rely on.
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable && w->focus && w->shadow);
  EXPECT_FALSE(w->fullscreen || w->maximized || w->transparent || w->always_on_top || w->incognito);
}

TEST(AppContext, UserAgentEndsWithTheDesktopMark) {
  const auto& ua = *ctx().window("main")->user_agent;
  EXPECT_EQ(ua.size(), 127u);
  // The leading space is part of the check: the mark has to be a token of its own at the end of
  // the browser's text.
  EXPECT_TRUE(ua.ends_with(" ZevaDesktop/1.0"));
}

TEST(AppContext, PackageVersionAndIdentity) {
  const auto& p = ctx().package;
  EXPECT_EQ(p.version.to_string(), "1.0.52124");
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 0u);
  EXPECT_EQ(p.version.patch, 52124u);
  EXPECT_TRUE(p.version.pre.empty() && p.version.build.empty());
  EXPECT_EQ(p.name, "ZEVA CRM");
  EXPECT_EQ(p.package_name, "zeva-crm");
  EXPECT_EQ(ctx().config.identifier, "viv.odevaza.dorarev");
  EXPECT_EQ(ctx().config.identifier.size(), 19u);
  // The version is held twice, as parsed numbers in the package and as text in the configuration,
  // and the two have to agree.
  EXPECT_EQ(ctx().config.version, "1.0.52124");
}

TEST(AppContext, NoAssetsAndOnlyTheTwoModuleConfigurations) {
  EXPECT_EQ(ctx().assets.size(), 0u);
  EXPECT_FALSE(ctx().assets.get("index.html").has_value());
  const Json& m = ctx().config.plugins;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin().key(), "deep-link");
  EXPECT_EQ(json_dump(m["deep-link"]), R"({"desktop":{"schemes":["rizized"]}})");
  const Json& u = m["updater"];
  std::vector<std::string> keys;
  // Collects the keys to compare the exact list, so an added or renamed setting fails, not just a
  // missing one.
  for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(u["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(json_dump(u["windows"]), R"({"installMode":"quiet"})");
  ASSERT_EQ(u["endpoints"].size(), 1u);
  // The names in double braces are still unfilled placeholders in the configuration. The host in
  // front of the path is not pinned.
  EXPECT_TRUE(u["endpoints"][0].get<std::string>().ends_with("/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"));
}

TEST(AppContext, FrontendAddressesAreUrlsAndTheDefaultOriginCannotReachAnyone) {
  EXPECT_TRUE(ctx().config.frontend_dist.is_url);
  EXPECT_TRUE(ctx().config.dev_url.is_url);
  EXPECT_TRUE(ctx().config.frontend_dist.text.ends_with("/"));
  EXPECT_EQ(ctx().config.dev_url.text, "http://localhost:5173/");
  // Applies only to a build that keeps the default origin. The .invalid top-level domain is
  // reserved and never resolves, so such a build has no server to reach. The configured text gains
  // a final slash when parsed.
  if (build::kProductionOrigin == "https://crm.zeva.invalid") {
    EXPECT_EQ(ctx().config.frontend_dist.text, "https://crm.zeva.invalid/");
  }
}

TEST(AppContext, AFrontendSettingThatDoesNotParseIsABrokenConstant) {
  struct Case {
    const char* setting;
    const char* parsed;  // nullptr: the build of the configuration fails
  };
  const Case cases[] = {
      {"https://crm.example/", "https://crm.example/"},
      {"HTTPS://CRM.Example:443", "https://crm.example/"},
      {"http://localhost:5173/", "http://localhost:5173/"},
      {"https://", nullptr},
      {"https://crm exemplo/", nullptr},
      {"https://crm.example:99999/", nullptr},
      {"crm.example", nullptr},
      {"ftp://crm.example/", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    if (c.parsed) {
      EXPECT_EQ(config::frontend_address(c.setting).text, c.parsed) << c.setting;
      EXPECT_TRUE(config::frontend_address(c.setting).is_url) << c.setting;
    } else {
      EXPECT_THROW(config::frontend_address(c.setting), std::runtime_error) << c.setting;
    }
  }
}

TEST(AppContext, DefaultIconIsRawRgbaMostlyTransparentWithAnOpaqueDrawing) {
  const Icon& i = ctx().default_icon;
  EXPECT_EQ(i.width, 256u);
  EXPECT_EQ(i.height, 256u);
  // Four bytes per pixel: 256 * 256 * 4 = 262144.
  ASSERT_EQ(i.rgba.size(), 262144u);
  size_t opaque = 0;
  // Alpha is the fourth byte of a pixel, so the loop visits bytes 3, 7, 11 and so on, and adds one
  // for each fully opaque pixel.
  for (size_t k = 3; k < i.rgba.size(); k += 4) opaque += i.rgba[k] == 255;
  EXPECT_GT(opaque, 0u);
  EXPECT_EQ(i.rgba[3], 0);  // the corner is transparent
}

TEST(AppContext, FourteenGlobalApiScriptsCoreFirst) {
  ASSERT_EQ(ctx().global_api_scripts.size(), 14u);
  EXPECT_EQ(ctx().global_api_scripts[0].name, "core");
  EXPECT_EQ(ctx().config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"}));
}

TEST(SemVer, ParseRenderAndOrder) {
  struct Case {
    const char* text;
    bool ok;
  };
  // An accepted text must also render back unchanged, pre-release and build parts included. The
  // refused ones lack a patch number, have a leading zero, have an empty pre-release after the
  // hyphen, or are not numbers.
  for (auto c : {Case{"1.0.52124", true}, Case{"1.2.3-rc.1+b5", true}, Case{"1.2", false}, Case{"01.2.3", false},
                 Case{"1.2.3-", false}, Case{"a.b.c", false}}) {
    auto v = SemVer::parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(v->to_string(), c.text);
    }
  }
  // Dereferences both parses unchecked, so it may be given valid versions only.
  auto lt = [](const char* a, const char* b) { return SemVer::parse(a)->compare(*SemVer::parse(b)) < 0; };
  EXPECT_TRUE(lt("1.0.52124", "1.0.52125"));
  // A pre-release comes before its release, and a numeric part before a textual one. Numbers
  // compare by value: 2 is below 11 and 1.10 above 1.9, where a comparison as text would give the
  // reverse.
  EXPECT_TRUE(lt("1.0.0-alpha", "1.0.0"));
  EXPECT_TRUE(lt("1.0.0-alpha.1", "1.0.0-alpha.beta"));
  EXPECT_TRUE(lt("1.0.0-2", "1.0.0-11"));
  EXPECT_FALSE(lt("1.10.0", "1.9.0"));
}

}  // namespace
