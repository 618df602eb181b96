/*
 * Asks the phone about installed apps: one request dictionary goes out, one reply comes back, and
 * its LookupResult becomes a map ordered by bundle identifier. The connection comes from
 * connect_service with any TLS already in place, so a lookup can be sent at once.
 */
#include "tevrin/services/installation_proxy.hpp"

#include "tevrin/services/lockdown.hpp"

namespace zeva::tevrin {

Result<InstallationProxyConnection, DeviceError> installation_proxy_connect(const DeviceProvider& provider) {
  return InstallationProxyConnection(TRY(connect_service(provider, kInstallationProxyService)));
}

Result<std::map<std::string, plist::Value>, DeviceError> installation_proxy_lookup(
    InstallationProxyConnection& proxy, const std::optional<std::vector<std::string>>& bundle_ids,
    const std::optional<std::string>& application_type) {
  plist::Dictionary options;
  options.append("ApplicationType", application_type.value_or("Any"));
  // An absent list leaves BundleIDs out, while an empty list is still sent as an empty array, so
  // the two are different requests.
  if (bundle_ids) options.append("BundleIDs", plist::Array(bundle_ids->begin(), bundle_ids->end()));
  plist::Dictionary req;
  req.append("Command", "Lookup");
  req.append("ClientOptions", std::move(options));
  DeviceConnection& conn = proxy.connection();
  TRY_VOID(conn.send_plist(req));
  plist::Dictionary reply = TRY(conn.read_plist());
  plist::Value* result = reply.find("LookupResult");
  plist::Dictionary* apps = result ? result->as_dictionary() : nullptr;
  if (!apps) return unexpected(DeviceError::unexpected_response("missing LookupResult dictionary in response"));
  std::map<std::string, plist::Value> out;
  // If an identifier came twice, the later entry would win.
  for (const plist::Entry& e : *apps) out.insert_or_assign(e.key, e.value);
  return out;
}

}  // namespace zeva::tevrin
