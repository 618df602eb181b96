/*
 * Fills one Context from compiled-in constants, working strictly top to bottom. Settings that need
 * parsing go through a helper that turns a failed Result into an exception, so a caller gets
 * either a complete Context or none. The access table, icon and page scripts come from their own
 * builders, while the asset store is handed in by the caller and moved into place. Lookups
 * afterwards only read.
 */
#include "config/context.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/url.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::config {
namespace {

// The production origin with a path of "/".
std::string production_url() {
  std::string o(build::kProductionOrigin);
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o + "/";
}

// Takes the Result by value so the payload can be moved out; on an error the parser's text becomes
// part of the exception message.
template <class T>
T unwrap(Result<T> r) {
  if (!r) throw std::runtime_error("called `Result::unwrap()` on an `Err` value: " + r.error());
  return std::move(r).value();
}

}  // namespace

FrontendAddress frontend_address(std::string_view setting) {
  auto url = unwrap(net::Url::parse(setting));
  if (url.scheme() != "http" && url.scheme() != "https")
    throw std::runtime_error(fmt::format("called `Result::unwrap()` on an `Err` value: `{}` is not an http or https "
                                         "address", setting));
  // Both failure paths have thrown by now, so the flag is true for every address returned. The
  // text is the parser's serialised form and may differ from the setting's spelling.
  return FrontendAddress{url.href(), true};
}

std::optional<std::vector<uint8_t>> AssetStore::get(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  // Returns a copy of the bytes. A stored empty file yields an empty vector, which differs from
  // the nullopt of an unknown path.
  return it->second;
}

// The first matching label wins. The pointer refers into config.windows, so adding or removing
// windows can leave it dangling.
const WindowConfig* Context::window(std::string_view label) const {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

Context build_app_context(AssetStore assets) {
  Context ctx;
  AppConfiguration& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersionText);
  c.identifier = std::string(kIdentifier);

  WindowConfig main;
  main.label = std::string(kMainLabel);
  main.create = true;
  main.url = "about:blank";
  main.title = std::string(kProductName);
  main.user_agent = std::string(kUserAgent);
  main.width = 1280;
  main.height = 800;
  main.min_width = 900;
  main.min_height = 600;
  main.center = true;
  main.visible = false;
  main.decorations = false;
  main.drag_drop_enabled = false;
  main.background_color = Rgba{255, 255, 255, 255};
  c.windows.push_back(main);

  c.dev_url = frontend_address(build::kDevUrl);
  c.frontend_dist = frontend_address(production_url());
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  c.csp = std::nullopt;
  c.global_api = true;

  Json deep_link = Json::object();
  deep_link["desktop"] = Json{{"schemes", Json::array({"rizized"})}};
  Json updater = Json::object();
  // Trimmed without restoring a slash, because the path appended below starts with one.
  std::string origin(build::kProductionOrigin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // Plain concatenation keeps the double braces literally; passing this text through fmt::format
  // would collapse them.
  updater["endpoints"] = Json::array({origin + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"});
  updater["pubkey"] = std::string(build::kUpdaterPubkey);
  updater["windows"] = Json{{"installMode", "quiet"}};
  c.plugins = Json::object();
  c.plugins["deep-link"] = deep_link;
  c.plugins["updater"] = updater;

  AppPackageInfo& p = ctx.package;
  p.name = std::string(kProductName);
  p.authors = "ZEVA CRM";
  p.description = "ZEVA CRM Desktop";
  p.package_name = "zeva-crm";
  p.version = unwrap(SemVer::parse(kVersionText));

  ctx.access = build_access_table();
  ctx.default_icon = default_window_icon();
  ctx.assets = std::move(assets);
  ctx.global_api_scripts = global_api_scripts();
  return ctx;
}

Context context_thread_body(AssetStore assets) { return build_app_context(std::move(assets)); }

}  // namespace zeva::config
