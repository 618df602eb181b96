/*
 * Computes SHA-1 and SHA-256 digests, with one OpenSSL context per hasher. The constructor starts
 * the digest, update feeds it in pieces, and finish ends it and must come last. The free functions
 * run that sequence on a local hasher.
 */
#include "core/hash.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "core/error.hpp"
#include "core/text.hpp"

namespace zeva {

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Kind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx) invariant_failed("EVP_MD_CTX_new");
  const EVP_MD* md = kind == Kind::Sha1 ? EVP_sha1() : EVP_sha256();
  if (EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) invariant_failed("EVP_DigestInit_ex");
}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
Hasher::~Hasher() = default;
// A moved-from hasher has a null impl_: it may be destroyed or assigned to, but not updated or
// finished.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::vector<uint8_t> Hasher::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  // Set by OpenSSL to the digest's length, 20 for SHA-1 or 32 for SHA-256.
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &n);
  return std::vector<uint8_t>(out, out + n);
}

std::string Hasher::finish_hex() { return hex_lower(finish()); }

std::string sha1_hex(std::string_view data) {
  Hasher h(Hasher::Kind::Sha1);
  h.update(data);
  return h.finish_hex();
}

std::string sha256_hex(std::string_view data) {
  Hasher h(Hasher::Kind::Sha256);
  h.update(data);
  return h.finish_hex();
}

std::vector<uint8_t> sha256(std::span<const uint8_t> data) {
  Hasher h(Hasher::Kind::Sha256);
  h.update(data);
  return h.finish();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& p) {
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> f(std::fopen(p.c_str(), "rbe"));
  if (!f) return fail(last_os_error());
  Hasher h(Hasher::Kind::Sha256);
  std::vector<uint8_t> buf(1 << 16);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) h.update(std::span<const uint8_t>(buf.data(), n));
  // fread returns 0 at the end and on an error alike; without this check a partly read file would
  // yield the digest of its first part.
  if (std::ferror(f.get())) return fail("read failed");
  return h.finish_hex();
}

}  // namespace zeva
