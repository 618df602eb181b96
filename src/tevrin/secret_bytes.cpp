/*
 * Wipes key bytes before their buffer is released or replaced; both assignments and the destructor
 * go through wipe().
 */
#include "tevrin/secret_bytes.hpp"

#include <openssl/crypto.h>

namespace zeva::tevrin {

void SecretBytes::wipe() noexcept {
  // OPENSSL_cleanse is not optimised away, as a memset before a free may be.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    wipe();
    bytes_ = o.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

}  // namespace zeva::tevrin
