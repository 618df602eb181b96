/*
 * Plays the phone's lockdown side over framed property lists. install() places handlers on a
 * SimulatedPhone, and they share one mutex-guarded State with the setters, so a test can change
 * answers while connections run. A host pairs or is trusted first, then StartSession picks its
 * certificates, starts TLS and records the host, and StartService hands out a port. TLS service
 * ports reuse that recorded host, so they need an earlier session. A script, when set, sees each
 * lockdown request before the normal answers do.
 */
#include "device_service/simulated_lockdown.hpp"

#include <openssl/ssl.h>

#include <mutex>

#include "plist/plist.hpp"

namespace zeva::test {

namespace {

// One pairing as the phone keeps it: the device certificate is what the phone presents in TLS, the
// host certificate is what it expects from the computer.
struct TrustedHost {
  std::string host_id;
  std::vector<uint8_t> host_certificate;
  std::vector<uint8_t> device_certificate;
};

struct Service {
  uint16_t port = 0;
  bool tls = false;
  PhoneServiceHandler handler;
};

// A missing key and a value that is not text both give an empty string, so callers cannot tell
// them apart.
std::string text_of(const plist::Dictionary& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  return v && v->as_string() ? *v->as_string() : std::string();
}

// An empty request leaves the Request key out, which is the form the installation proxy's error
// uses.
plist::Dictionary error_reply(const std::string& request, const std::string& error) {
  plist::Dictionary d;
  if (!request.empty()) d.append("Request", request);
  d.append("Error", error);
  return d;
}

}  // namespace

void RequestLog::add(const plist::Dictionary& d) {
  std::lock_guard lk(mu_);
  requests_.push_back(d);
}

std::vector<plist::Dictionary> RequestLog::all() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Filters the copy made by all(), so the lock is not held during the comparison. An empty value
// also matches requests that lack the key, because text_of gives an empty string for them.
std::vector<plist::Dictionary> RequestLog::with(const std::string& key, const std::string& value) const {
  std::vector<plist::Dictionary> out;
  for (auto& d : all())
    if (text_of(d, key) == value) out.push_back(d);
  return out;
}

// Held by shared_ptr and captured by the installed handlers, so it outlives the SimulatedLockdown
// while a phone still uses it. mu guards the fields that change, except log, which has its own
// lock; key is set once and read without locking.
struct SimulatedLockdown::State {
  mutable std::mutex mu;
  TestKey key = cached_rsa_key(0);
  plist::Dictionary values;
  std::map<std::string, plist::Dictionary> domains;
  std::vector<TrustedHost> trusted;
  // Written by trusted_host and read by the TLS service ports, whose connections carry no HostID
  // of their own.
  std::optional<TrustedHost> last_session;
  PairingAnswers answers;
  int pair_requests = 0;
  std::vector<std::string> problems;
  std::map<std::string, Service> services;
  PhoneScript script;
  bool foreign_certificate = false;
  int tls_max_version = 0;
  std::optional<size_t> cut_handshake_after;
  std::vector<std::string> tls_versions;
  RequestLog log;

  // Ends the phone's side: the host reads the end of the stream. What the host still sends is read and
  // dropped until it closes, so that no unread byte turns the end into a connection reset.
  static void hang_up(PeerSocket& s) {
    // Closing only the write side lets the loop below keep reading; it blocks until the host
    // closes or the read fails.
    s.close_write();
    while (s.read_exact(1)) {
    }
  }

  // The TLS server for a session of `host`; false when the phone closes mid-handshake instead.
  bool start_tls(PeerSocket& s, const TrustedHost& host) {
    // The settings are copied under the lock and the handshake runs without it, since it waits on
    // the host and would otherwise block the setters and other connections.
    std::vector<uint8_t> certificate = host.device_certificate;
    int max_version;
    std::optional<size_t> cut;
    {
      std::lock_guard lk(mu);
      // The certificate is still for the phone's own key, so only its signer is wrong and the
      // host's check of the chain is what gets exercised.
      if (foreign_certificate) certificate = make_certificate(key.get(), cached_rsa_key(2).get(), "Device");
      max_version = tls_max_version;
      cut = cut_handshake_after;
    }
    if (cut) {
      s.read_exact(*cut);
      hang_up(s);
      return false;
    }
    auto ctx = phone_tls_context(certificate, key.get(), host.host_certificate, max_version);
    if (!s.start_tls_server(ctx.get())) return false;
    // Reached only after a completed handshake, so failed or cut ones leave no entry in
    // tls_versions.
    std::lock_guard lk(mu);
    tls_versions.push_back(s.tls_version());
    return true;
  }

  // A lookup with a side effect: a match becomes last_session, while an unknown HostID leaves the
  // previous one in place. Returns a copy, so the caller can use it without the lock.
  std::optional<TrustedHost> trusted_host(const std::string& host_id) {
    std::lock_guard lk(mu);
    for (const auto& t : trusted)
      if (t.host_id == host_id) {
        last_session = t;
        return t;
      }
    return std::nullopt;
  }

  // A Domain without a Key returns the whole domain dictionary; a Key returns one value from the
  // domain, or from the global values when no Domain is given. An unknown domain, an unknown key,
  // or a request with neither gives MissingValue.
  plist::Dictionary get_value(const plist::Dictionary& req) {
    const plist::Value* key = req.find("Key");
    const plist::Value* domain = req.find("Domain");
    std::lock_guard lk(mu);
    const plist::Dictionary* source = &values;
    if (domain && domain->as_string()) {
      auto it = domains.find(*domain->as_string());
      if (it == domains.end()) return error_reply("GetValue", "MissingValue");
      source = &it->second;
    }
    plist::Dictionary reply;
    reply.append("Request", "GetValue");
    if (!key || !key->as_string()) {
      if (source == &values) return error_reply("GetValue", "MissingValue");
      reply.append("Value", *source);
      return reply;
    }
    const plist::Value* v = source->find(*key->as_string());
    if (!v) return error_reply("GetValue", "MissingValue");
    reply.append("Key", *key->as_string());
    reply.append("Value", *v);
    return reply;
  }

  plist::Dictionary pair(const plist::Dictionary& req) {
    std::lock_guard lk(mu);
    const plist::Value* wifi = values.find("WiFiAddress");
    // The test:: qualifier is needed: inside this nested struct the plain name would find
    // SimulatedLockdown's member function of the same name.
    auto found = test::pair_request_problems(req, key.get(), wifi && wifi->as_string() ? *wifi->as_string() : "");
    if (!found.empty()) {
      problems.insert(problems.end(), found.begin(), found.end());
      return error_reply("Pair", "InvalidPairRecord");
    }
    // Only requests that passed the checks are counted. With pending = 2, the counter reads 0 and
    // 1 for the first two, which get the pending error, and 2 for the third, which goes on to
    // refusal or acceptance.
    if (pair_requests++ < answers.pending) return error_reply("Pair", "PairingDialogResponsePending");
    if (answers.refusal) return error_reply("Pair", *answers.refusal);
    // The unchecked dereferences from here on rely on the checks above having found no problem in
    // the record.
    const plist::Dictionary& record = *req.find("PairRecord")->as_dictionary();
    TrustedHost host;
    host.host_id = text_of(record, "HostID");
    host.host_certificate = *certificate_der_from_pem(record.find("HostCertificate")->as_data()->bytes);
    host.device_certificate = *certificate_der_from_pem(record.find("DeviceCertificate")->as_data()->bytes);
    trusted.push_back(std::move(host));
    plist::Dictionary reply;
    reply.append("Request", "Pair");
    if (answers.escrow_bag) reply.append("EscrowBag", plist::Data{*answers.escrow_bag});
    return reply;
  }

  // Serves one lockdown connection until the host closes it.
  void serve(PeerSocket& s) {
    // Local to the connection, so StartService on a new connection needs its own StartSession
    // there.
    bool session = false;
    while (auto req = s.read_plist_frame()) {
      log.add(*req);
      PhoneScript scripted;
      {
        std::lock_guard lk(mu);
        // Copied so that the test's callback runs without the lock and may itself call the
        // setters, which take the same mutex.
        scripted = script;
      }
      if (scripted) {
        // An empty result falls through to the normal answer. Otherwise the parts go out in a
        // fixed order: dictionary, raw bytes, then close or TLS; close wins when both are set.
        if (auto r = scripted(*req)) {
          if (r->dictionary && !s.write_plist_frame(plist::Value(*r->dictionary))) return;
          if (!r->raw.empty() && !s.write_all(r->raw)) return;
          if (r->close) return hang_up(s);
          if (r->start_tls) {
            // The certificates come from the HostID in the request being answered, so scripted TLS
            // works only for a request that names a trusted host.
            const auto host = trusted_host(text_of(*req, "HostID"));
            if (!host || !start_tls(s, *host)) return;
            session = true;
          }
          continue;
        }
      }
      const std::string request = text_of(*req, "Request");
      plist::Dictionary reply;
      if (request == "GetValue") {
        reply = get_value(*req);
      } else if (request == "StartSession") {
        const std::optional<TrustedHost> host = trusted_host(text_of(*req, "HostID"));
        if (!host) {
          reply = error_reply(request, "InvalidHostID");
        } else {
          reply.append("Request", request);
          reply.append("EnableSessionSSL", true);
          reply.append("SessionID", "6F1D2C3B-0000-4000-8000-0000000000AA");
          // The reply must leave in plain text before the handshake, because the host starts TLS
          // after reading it. A failed handshake ends the connection.
          if (!s.write_plist_frame(plist::Value(reply)) || !start_tls(s, *host)) return;
          session = true;
          // The reply has already been sent, so the common write at the end of the loop must be
          // skipped.
          continue;
        }
      } else if (request == "StartService") {
        std::lock_guard lk(mu);
        auto it = services.find(text_of(*req, "Service"));
        // The session is checked before the name, so an unknown service outside a session reports
        // SessionInactive, not InvalidService.
        if (!session) {
          reply = error_reply(request, "SessionInactive");
        } else if (it == services.end()) {
          reply = error_reply(request, "InvalidService");
        } else {
          reply.append("Request", request);
          reply.append("Service", it->first);
          reply.append("Port", it->second.port);
          if (it->second.tls) reply.append("EnableServiceSSL", true);
        }
      } else if (request == "Pair") {
        reply = pair(*req);
      } else {
        reply = error_reply(request, "InvalidRequest");
      }
      if (!s.write_plist_frame(plist::Value(reply))) return;
    }
  }
};

SimulatedLockdown::SimulatedLockdown(std::string udid) : state_(std::make_shared<State>()) {
  state_->values.append("DeviceName", "iPhone de Teste");
  state_->values.append("ProductVersion", "17.2");
  state_->values.append("UniqueDeviceID", udid);
  state_->values.append("WiFiAddress", "a4:83:e7:00:11:22");
  const std::string pem = rsa_public_key_pem(state_->key.get());
  state_->values.append("DevicePublicKey", plist::Data{std::vector<uint8_t>(pem.begin(), pem.end())});
}

SimulatedLockdown::~SimulatedLockdown() = default;

void SimulatedLockdown::set_value(const std::string& key, plist::Value value) {
  std::lock_guard lk(state_->mu);
  state_->values.set(key, std::move(value));
}

void SimulatedLockdown::set_domain(const std::string& domain, plist::Dictionary values) {
  std::lock_guard lk(state_->mu);
  state_->domains[domain] = std::move(values);
}

void SimulatedLockdown::trust(const TestPairing& pairing) {
  std::lock_guard lk(state_->mu);
  state_->trusted.push_back(TrustedHost{pairing.host_id, pairing.host_certificate, pairing.device_certificate});
}

void SimulatedLockdown::set_pairing_answers(PairingAnswers answers) {
  std::lock_guard lk(state_->mu);
  state_->answers = std::move(answers);
  // Restarts the count so that the new plan's pending answers apply in full; hosts already trusted
  // and problems already found are kept.
  state_->pair_requests = 0;
}

std::vector<std::string> SimulatedLockdown::pair_request_problems() const {
  std::lock_guard lk(state_->mu);
  return state_->problems;
}

void SimulatedLockdown::add_service(const std::string& name, uint16_t port, bool tls, PhoneServiceHandler handler) {
  std::lock_guard lk(state_->mu);
  state_->services[name] = Service{port, tls, std::move(handler)};
}

void SimulatedLockdown::script(PhoneScript script) {
  std::lock_guard lk(state_->mu);
  state_->script = std::move(script);
}

void SimulatedLockdown::present_foreign_certificate(bool on) {
  std::lock_guard lk(state_->mu);
  state_->foreign_certificate = on;
}

void SimulatedLockdown::set_tls_max_version(int version) {
  std::lock_guard lk(state_->mu);
  state_->tls_max_version = version;
}

void SimulatedLockdown::cut_handshake_after(std::optional<size_t> bytes) {
  std::lock_guard lk(state_->mu);
  state_->cut_handshake_after = bytes;
}

// Services are copied into the phone here, so one added later would be announced by StartService
// but have no handler on its port. Certificate, version and cut settings are read at each
// connection, so changing those after install() still takes effect.
void SimulatedLockdown::install(SimulatedPhone& phone) const {
  std::shared_ptr<State> state = state_;
  phone.services[62078] = [state](PeerSocket& s) { state->serve(s); };
  std::lock_guard lk(state->mu);
  for (const auto& [name, service] : state->services) {
    if (!service.tls) {
      phone.services[service.port] = service.handler;
      continue;
    }
    // Takes the most recent session's host when the connection arrives, not when installed. With
    // no session yet, or a failed handshake, it returns without running the handler.
    phone.services[service.port] = [state, handler = service.handler](PeerSocket& s) {
      std::optional<TrustedHost> host;
      {
        std::lock_guard lk(state->mu);
        host = state->last_session;
      }
      if (host && state->start_tls(s, *host)) handler(s);
    };
  }
}

EVP_PKEY* SimulatedLockdown::key() const { return state_->key.get(); }

// The reference is handed out without taking mu because RequestLog locks itself; it is valid only
// while the State lives.
const RequestLog& SimulatedLockdown::requests() const { return state_->log; }

std::vector<std::string> SimulatedLockdown::tls_versions() const {
  std::lock_guard lk(state_->mu);
  return state_->tls_versions;
}

PhoneServiceHandler installation_proxy_service(std::map<std::string, plist::Dictionary> apps,
                                               std::shared_ptr<RequestLog> log) {
  return plist_service([apps = std::move(apps), log](const plist::Dictionary& req) -> std::optional<plist::Value> {
    if (log) log->add(req);
    if (text_of(req, "Command") != "Lookup") return plist::Value(error_reply("", "UnknownCommand"));
    const plist::Value* ov = req.find("ClientOptions");
    const plist::Dictionary* options = ov ? ov->as_dictionary() : nullptr;
    // Without ClientOptions there is no type filter and no BundleIDs, so every app is returned.
    const std::string type = options ? text_of(*options, "ApplicationType") : std::string("Any");
    const plist::Value* ids = options ? options->find("BundleIDs") : nullptr;
    plist::Dictionary result;
    for (const auto& [id, attributes] : apps) {
      // Both filters must pass. For BundleIDs [a, b] with type "User", an app a of type "System"
      // is left out; identifiers matching no app are dropped silently, and an empty array selects
      // nothing.
      if (ids && ids->as_array()) {
        bool named = false;
        for (const auto& v : *ids->as_array()) named = named || (v.as_string() && *v.as_string() == id);
        if (!named) continue;
      }
      if (type != "Any" && text_of(attributes, "ApplicationType") != type) continue;
      result.append(id, attributes);
    }
    plist::Dictionary reply;
    reply.append("LookupResult", std::move(result));
    reply.append("Status", "Complete");
    return plist::Value(std::move(reply));
  });
}

}  // namespace zeva::test
