// The phone's installation proxy: which apps are installed and where their data lives. One command
// is used, Lookup, for a few apps by bundle identifier; one lookup per connection.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "plist/value.hpp"
#include "tevrin/device_connection.hpp"
#include "tevrin/device_error.hpp"
#include "tevrin/provider.hpp"

namespace zeva::tevrin {

inline constexpr std::string_view kInstallationProxyService = "com.apple.mobile.installation_proxy";

class InstallationProxyConnection {
 public:
  explicit InstallationProxyConnection(DeviceConnection connection) : connection_(std::move(connection)) {}
  DeviceConnection& connection() { return connection_; }

 private:
  DeviceConnection connection_;
};

// connect_service with the installation proxy's name.
Result<InstallationProxyConnection, DeviceError> installation_proxy_connect(const DeviceProvider& provider);

// Lookup: {Command: "Lookup", ClientOptions: {ApplicationType: the type or "Any", BundleIDs: the
// identifiers, only when given}}. The reply's LookupResult, each bundle identifier with that app's
// attributes as the phone sent them; UnexpectedResponse "missing LookupResult dictionary in response"
// when it is missing or not a dictionary.
Result<std::map<std::string, plist::Value>, DeviceError> installation_proxy_lookup(
    InstallationProxyConnection& proxy, const std::optional<std::vector<std::string>>& bundle_ids,
    const std::optional<std::string>& application_type);

}  // namespace zeva::tevrin
