#include "app/commands.hpp"

#include "zeva_version.hpp"

namespace zeva::app {

std::string get_app_version_corpo(const shell::AppHandle& app) { return app.package().version.to_string(); }

Json get_platform_info_corpo(const shell::AppHandle& app) {
  // The page reads an ordered map: keys in ascending byte order. On Linux the platform is "linux" and
  // the architecture the one this program was built for.
  Json j = Json::object();
  j["arch"] = std::string(build::kArch);
  j["os"] = "linux";
  j["platform"] = "linux";
  j["runtime"] = std::string(kShellRuntimeText);
  j["version"] = get_app_version_corpo(app);
  return j;
}

void register_app_commands(shell::CommandRegistry& reg) {
  // Neither reads an argument: whatever the page sends is ignored.
  reg.add("get_app_version", [](shell::CommandCall& c) -> shell::CommandResult { return get_app_version_corpo(c.app()); });
  reg.add("get_platform_info", [](shell::CommandCall& c) -> shell::CommandResult { return get_platform_info_corpo(c.app()); });
}

}  // namespace zeva::app
