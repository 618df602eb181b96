/*
 * Parses minisign key and signature text into fixed-size fields and checks Ed25519 signatures with
 * libsodium. Parsing checks shape alone: line count, comment prefixes, decoded lengths and the two
 * algorithm bytes; no signature is checked until a verify function runs. A caller parses a key and
 * a signature, can check the trusted comment before it has the file, then checks the file whole
 * with verify_message, or in pieces through Prehash and verify_digest. Bad input comes back as an
 * error Result, while a libsodium that cannot start goes to invariant_failed.
 */
#include "shell/modules/minisign.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace zeva::shell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// This prefix includes its space because its length is cut off to get the signed text; kUntrusted
// is only matched, so nothing need follow its colon.
constexpr std::string_view kTrusted = "trusted comment: ";

// The static runs sodium_init once, even with several threads; it returns 1 when already
// initialised, so only a negative value is a failure.
void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) invariant_failed("libsodium could not be initialised");
}

// The lines of a key or signature file; "\r\n" and a missing final line end are accepted.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb" and "a\nb\n" both give two lines;
  // one more "\n" gives a third, empty line, which fails the callers' line counts.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<Bytes> decode_line(std::string_view line, size_t expected, std::string_view what) {
  auto bytes = base64_decode(line);
  if (!bytes) return fail(fmt::format("{} is not base64", what));
  // The exact size is what lets the callers copy from fixed offsets without checking again.
  if (bytes->size() != expected) return fail(fmt::format("{} has {} bytes, expected {}", what, bytes->size(), expected));
  return std::move(bytes).value();
}

Result<std::string> decode_file(std::string_view b64, std::string_view what) {
  auto bytes = base64_decode(b64);
  if (!bytes) return fail(fmt::format("{} is not base64", what));
  return std::string(bytes->begin(), bytes->end());
}

// A matching id proves nothing by itself; this gives a wrong key an error that names both ids
// before any signature is checked.
Result<void> same_key(const PublicKey& pk, const Signature& sig) {
  if (pk.key_id != sig.key_id)
    return fail(fmt::format("signed with key {}, not with the configured key {}", key_id_text(sig.key_id),
                            key_id_text(pk.key_id)));
  return {};
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  uint64_t n = 0;
  // Byte 0 is the lowest: 01 02 followed by six zero bytes gives 0x0201, shown as
  // "0000000000000201".
  for (size_t i = 0; i < id.size(); ++i) n |= uint64_t(id[i]) << (8 * i);
  return fmt::format("{:016X}", n);
}

Result<PublicKey> PublicKey::parse_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail(std::string("not a minisign public key"));
  // 42 is 2 algorithm bytes, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  Bytes raw = TRY(decode_line(lines[1], 42, "the public key"));
  if (raw[0] != 'E' || raw[1] != 'd') return fail(std::string("the public key is not an Ed25519 key"));
  PublicKey pk;
  std::memcpy(pk.key_id.data(), raw.data() + 2, 8);
  std::memcpy(pk.key.data(), raw.data() + 10, 32);
  return pk;
}

Result<PublicKey> PublicKey::parse_base64_file(std::string_view b64) {
  return parse_file(TRY(decode_file(b64, "the public key")));
}

Result<Signature> Signature::parse_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(std::string("not a minisign signature"));
  Bytes raw = TRY(decode_line(lines[1], 74, "the signature"));
  Signature s;
  if (raw[0] == 'E' && raw[1] == 'd') {
    s.algorithm = Algorithm::Legacy;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    s.algorithm = Algorithm::Prehashed;
  } else {
    return fail(std::string("unknown signature algorithm"));
  }
  std::memcpy(s.key_id.data(), raw.data() + 2, 8);
  std::memcpy(s.signature.data(), raw.data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  Bytes global = TRY(decode_line(lines[3], 64, "the global signature"));
  std::memcpy(s.global_signature.data(), global.data(), 64);
  return s;
}

Result<Signature> Signature::parse_base64_file(std::string_view b64) {
  return parse_file(TRY(decode_file(b64, "the signature")));
}

Result<void> verify_trusted_comment(const PublicKey& pk, const Signature& sig) {
  ensure_sodium();
  TRY_VOID(same_key(pk, sig));
  // The signed bytes are the raw signature and then the comment text, without its prefix or line
  // end.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), pk.key.data()) != 0)
    return fail(std::string("the trusted comment's signature does not verify"));
  return {};
}

Prehash::Prehash() {
  ensure_sodium();
  // Unkeyed, with 64 bytes of output; the length here must equal the one finish() asks for.
  crypto_generichash_init(&state_, nullptr, 0, 64);
}

void Prehash::update(std::string_view bytes) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ends the hash: call it once, after the last update().
std::array<uint8_t, 64> Prehash::finish() {
  std::array<uint8_t, 64> out{};
  crypto_generichash_final(&state_, out.data(), out.size());
  return out;
}

Result<void> verify_digest(const PublicKey& pk, const Signature& sig, const std::array<uint8_t, 64>& digest) {
  ensure_sodium();
  TRY_VOID(same_key(pk, sig));
  if (sig.algorithm != Algorithm::Prehashed) return fail(std::string("the signature is not over a digest"));
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), pk.key.data()) != 0)
    return fail(std::string("the signature does not verify"));
  return {};
}

Result<void> verify_message(const PublicKey& pk, const Signature& sig, std::string_view message) {
  ensure_sodium();
  if (sig.algorithm == Algorithm::Prehashed) {
    Prehash h;
    h.update(message);
    return verify_digest(pk, sig, h.finish());
  }
  // A legacy signature covers the message itself, so the whole of it must be in memory here.
  TRY_VOID(same_key(pk, sig));
  if (crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), pk.key.data()) != 0)
    return fail(std::string("the signature does not verify"));
  return {};
}

}  // namespace zeva::shell::minisign
