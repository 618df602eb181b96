// The built-in configuration: everything the program knows about itself, assembled from constants at
// start-up by build_app_context and owned by the window shell for the rest of the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/access_table.hpp"
#include "config/semver.hpp"
#include "config/window_config.hpp"
#include "core/json.hpp"
#include "zeva_version.hpp"

namespace zeva::config {

inline constexpr std::string_view kProductName = "ZEVA CRM";
inline constexpr std::string_view kVersionText = build::kVersion;  // the project's version (CMake)
inline constexpr std::string_view kIdentifier = "viv.odevaza.dorarev";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36 ZevaDesktop/1.0";

// A frontend address as configured: parsed as a URL when it is one.
struct FrontendAddress {
  std::string text;     // the address as the URL parser serialises it
  bool is_url = false;  // an http or https address that the URL parser accepted
};

// A frontend address from a build setting, through the program's URL parser. A setting that does not
// parse as an http or https address is a broken constant: it throws (start-up ends with exit code 101).
FrontendAddress frontend_address(std::string_view setting);

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::optional<std::string> csp;
  bool global_api = true;
  FrontendAddress dev_url;
  FrontendAddress frontend_dist;
  std::vector<std::string> bundle_icons;
  Json plugins = Json::object();  // module configuration by module name
};

struct AppPackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Icon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, row by row
};

// Embedded files of the application (none: the frontend is remote).
class AssetStore {
 public:
  std::optional<std::vector<uint8_t>> get(const std::string& path) const;
  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::vector<uint8_t>> files_;
};

struct GlobalApiScript {
  std::string name;  // "core" or the module's name
  std::string text;
};

struct Context {
  AppConfiguration config;
  AppPackageInfo package;
  std::shared_ptr<const AccessTable> access;
  Icon default_icon;
  AssetStore assets;
  std::vector<GlobalApiScript> global_api_scripts;

  const WindowConfig* window(std::string_view label) const;
};

// Assembles the Context. A constant that does not parse is a broken invariant: it throws, and the
// starter (app_run) turns that into exit code 101.
Context build_app_context(AssetStore assets);
// The body of the configuration thread.
Context context_thread_body(AssetStore assets);

// The default window icon: 256 x 256 RGBA, mostly transparent with an opaque drawing.
Icon default_window_icon();
// The 14 global API scripts: the core's, then one per module.
std::vector<GlobalApiScript> global_api_scripts();

}  // namespace zeva::config
