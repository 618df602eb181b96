// Minisign public keys and signatures (Ed25519 through libsodium), as the update signer writes them.
//
//   public key file   "untrusted comment: <text>\n" base64("Ed" || key id[8] || public key[32]) "\n"
//   signature file    "untrusted comment: <text>\n"
//                     base64(algorithm[2] || key id[8] || signature[64]) "\n"
//                     "trusted comment: <text>\n"
//                     base64(global signature[64]) "\n"
//
// The algorithm "Ed" signs the file itself, "ED" signs its BLAKE2b-512 digest. The global signature
// signs signature[64] || trusted comment, so the trusted comment cannot change without it failing.
// Nothing here trusts an untrusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

#include "core/result.hpp"

namespace zeva::shell::minisign {

using KeyId = std::array<uint8_t, 8>;

// The key id as the signer shows it: the 8 bytes read as a little-endian number, upper-case hex.
std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};

  // The two-line .pub file.
  static Result<PublicKey> parse_file(std::string_view text);
  // The configured form: base64 of the .pub file.
  static Result<PublicKey> parse_base64_file(std::string_view b64);
};

enum class Algorithm { Legacy, Prehashed };  // "Ed", "ED"

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};

  // The four-line .minisig file.
  static Result<Signature> parse_file(std::string_view text);
  static Result<Signature> parse_base64_file(std::string_view b64);
};

// The key ids match and the global signature holds: the trusted comment is the signer's. Needs no
// file, so it can run before anything is downloaded.
Result<void> verify_trusted_comment(const PublicKey& pk, const Signature& sig);

// BLAKE2b-512 of a file fed in pieces (the "ED" prehash).
class Prehash {
 public:
  Prehash();
  void update(std::string_view bytes);
  std::array<uint8_t, 64> finish();

 private:
  crypto_generichash_state state_;
};

// The file's own signature: over the digest for "ED", over the whole message for "Ed". Checks the
// key ids too; does not check the trusted comment (see verify_trusted_comment).
Result<void> verify_digest(const PublicKey& pk, const Signature& sig, const std::array<uint8_t, 64>& blake2b_512);
Result<void> verify_message(const PublicKey& pk, const Signature& sig, std::string_view message);

}  // namespace zeva::shell::minisign
