// libFuzzer target: what a phone's lockdown service and installation proxy may send back, and the
// phone's public key that pairing turns into certificates. The first byte picks the request whose
// replies the rest of the input is; requests are written to nowhere.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

#include "tevrin/services/installation_proxy.hpp"
#include "tevrin/services/lockdown.hpp"
#include "tevrin/pairing_certificates.hpp"
#include "tevrin_memory_stream.hpp"

using namespace zeva::tevrin;

namespace {

// A record whose root certificate does not read: a session start stops at the TLS configuration,
// after the StartSession reply has been judged.
const PairingFile& unusable_pairing() {
  static const PairingFile p = [] {
    PairingFile f;
    f.host_id = "HOST";
    f.system_buid = "BUID";
    return f;
  }();
  return p;
}

EVP_PKEY* host_key() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 5;
  LockdownConnection lockdown(DeviceConnection(std::make_unique<fuzzing::MemoryStream>(data + 1, size - 1), "zeva"));
  switch (mode) {
    case 0:
      for (int i = 0; i < 16; ++i)
        if (!lockdown_get_value(lockdown, "ProductVersion", std::nullopt) && !lockdown.connection().has_stream()) break;
      break;
    case 1: (void)lockdown_start_session(lockdown, unusable_pairing()); break;
    case 2: (void)lockdown_start_service(lockdown, "com.apple.afc"); break;
    case 3: {
      InstallationProxyConnection proxy(std::move(lockdown.connection()));
      (void)installation_proxy_lookup(proxy, std::vector<std::string>{"net.whatsapp.WhatsApp"}, std::nullopt);
      break;
    }
    case 4:
      // The DevicePublicKey bytes as a phone sends them.
      (void)generate_pairing_certificates(std::span<const uint8_t>(data + 1, size - 1), host_key());
      break;
  }
  return 0;
}
