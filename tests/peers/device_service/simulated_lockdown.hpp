// The simulated phone's lockdown service (device port 62078) and the services it starts. It speaks
// the real bytes: framed property lists, then a real TLS server (OpenSSL, test side) after
// StartSession and on the ports of services started with TLS.
//
// - GetValue answers from the phone's values and domains (DevicePublicKey, WiFiAddress,
//   UniqueDeviceID and ProductVersion are set from the start).
// - StartSession accepts a HostID the phone trusts (trust() or a Pair it accepted), then runs TLS with
//   the pairing's device certificate and the phone's key, and requires the paired host certificate.
// - StartService, within a session, answers the port of a registered service; the service's port then
//   serves that handler (behind TLS when registered so). AFC, backup and other services are added
//   the same way.
// - Pair checks what the host sent (test-side checks, pair_request_problems) and answers as set:
//   pending a number of times, then a refusal or acceptance (the host is then trusted).
// - A script can replace any reply (an error, a cut frame, a closed socket); knobs make the TLS
//   server present a certificate the pairing's root did not sign, stop at TLS 1.2, or close in the
//   middle of the handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_service/phone_crypto.hpp"
#include "device_service/simulated_device_service.hpp"
#include "plist/value.hpp"

namespace zeva::test {

// What a script sends instead of the phone's own reply.
struct PhoneReply {
  std::optional<plist::Dictionary> dictionary{};  // one frame, when set
  std::vector<uint8_t> raw{};                     // then these bytes as they are (a cut frame, ...)
  bool close = false;                           // then the socket closes
  bool start_tls = false;                       // then TLS starts, as after StartSession
};
using PhoneScript = std::function<std::optional<PhoneReply>(const plist::Dictionary& request)>;

// A Pair answer plan.
struct PairingAnswers {
  int pending = 0;                          // PairingDialogResponsePending this many times first
  std::optional<std::string> refusal;       // then this Error ("UserDeniedPairing", ...) or acceptance
  std::optional<std::vector<uint8_t>> escrow_bag = std::vector<uint8_t>{0xE5, 0xC0, 0xBA, 0x90};
};

// Framed requests as a service received them, safe to read from the test's thread.
class RequestLog {
 public:
  void add(const plist::Dictionary& d);
  std::vector<plist::Dictionary> all() const;
  // The requests whose `key` is the text `value`.
  std::vector<plist::Dictionary> with(const std::string& key, const std::string& value) const;

 private:
  mutable std::mutex mu_;
  std::vector<plist::Dictionary> requests_;
};

class SimulatedLockdown {
 public:
  explicit SimulatedLockdown(std::string udid);
  ~SimulatedLockdown();

  void set_value(const std::string& key, plist::Value value);
  void set_domain(const std::string& domain, plist::Dictionary values);
  // Trusts a computer that paired earlier.
  void trust(const TestPairing& pairing);
  void set_pairing_answers(PairingAnswers answers);
  // Problems found in the Pair requests so far (empty when every one was sound).
  std::vector<std::string> pair_request_problems() const;
  // A service StartService can start; add before install().
  void add_service(const std::string& name, uint16_t port, bool tls, PhoneServiceHandler handler);
  void script(PhoneScript script);
  void present_foreign_certificate(bool on);
  void set_tls_max_version(int version);  // TLS1_2_VERSION, or 0 for TLS 1.3
  // Closes the socket after reading this many bytes of the host's first TLS message.
  void cut_handshake_after(std::optional<size_t> bytes);

  // Lockdown on 62078 and every added service on its port.
  void install(SimulatedPhone& phone) const;

  EVP_PKEY* key() const;
  const RequestLog& requests() const;
  // The TLS versions the phone's sessions ran ("TLSv1.3", "TLSv1.2"), in order.
  std::vector<std::string> tls_versions() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The installation proxy: Lookup answers the apps (bundle identifier -> attributes) that the request's
// BundleIDs name (all without BundleIDs) and whose ApplicationType attribute matches (any for
// "Any"), as LookupResult. Requests go to `log` when given.
PhoneServiceHandler installation_proxy_service(std::map<std::string, plist::Dictionary> apps,
                                               std::shared_ptr<RequestLog> log = nullptr);

}  // namespace zeva::test
