/*
 * Drains OpenSSL's error queue into text and converts certificates between DER and X509 objects;
 * OpenSSL failures in both conversions go through error_text, so their queued causes reach the
 * caller and do not linger for a later call.
 */
#include "tevrin/openssl_util.hpp"

#include <openssl/err.h>

#include <fmt/format.h>

namespace zeva::tevrin::ossl {

std::string error_text(std::string_view what) {
  std::string out(what);
  bool first = true;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += first ? ": " : "; ";
    out += buf;
    first = false;
  }
  return out;
}

Result<Cert, std::string> cert_from_der(std::span<const uint8_t> der) {
  if (der.size() > static_cast<size_t>(INT32_MAX)) return fail("certificate is too large");
  const unsigned char* p = der.data();
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(error_text("certificate is not DER X.509"));
  // d2i_X509 moved p past the certificate it parsed, so a p short of the end means trailing data.
  if (p != der.data() + der.size()) return fail("certificate DER is followed by other bytes");
  return cert;
}

Result<std::vector<uint8_t>, std::string> cert_to_der(X509* cert) {
  // A null output only measures; the second call writes.
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return fail(error_text("encoding a certificate"));
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_X509(cert, &p) != n) return fail(error_text("encoding a certificate"));
  return out;
}

}  // namespace zeva::tevrin::ossl
