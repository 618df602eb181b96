// libFuzzer target: pairing records as Apple's device service hands them out (ReadPairRecord), the
// PEM normalisation and reader behind them, and the TLS configuration made from a record. A record
// that reads and writes back must read again with the same certificates and texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/text.hpp"
#include "tevrin/pairing_file.hpp"
#include "tevrin/pem.hpp"
#include "tevrin/sni.hpp"

using namespace zeva::tevrin;

namespace {

bool utf8(const std::vector<uint8_t>& b) {
  return zeva::is_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ensure_pem(in, "CERTIFICATE");
  (void)pem_first_block(text);

  auto record = pairing_file_from_bytes(in);
  if (!record) return 0;
  (void)device_tls_config(*record);
  (void)debug_render(*record);
  auto xml = pairing_file_to_xml(*record);
  // Certificate bytes that are UTF-8 could hold PEM markers themselves; the stored form is DER, which
  // never is.
  if (!xml || utf8(record->device_certificate) || utf8(record->host_certificate) || utf8(record->root_certificate))
    return 0;
  auto again = pairing_file_from_bytes(*xml);
  if (!again || again->device_certificate != record->device_certificate ||
      again->host_certificate != record->host_certificate || again->root_certificate != record->root_certificate ||
      again->host_id != record->host_id || again->system_buid != record->system_buid ||
      again->wifi_mac_address != record->wifi_mac_address || again->udid != record->udid ||
      again->escrow_bag != record->escrow_bag)
    std::abort();
  return 0;
}
