/*
 * Makes minisign key pairs and signatures with libsodium, and runs a program for its exit code.
 * generate fills the keys and a random key id, which public_key_line and sign both write out, so
 * that a verifier can pair a signature with its key. impostor keeps the id but has other keys: its
 * signatures name the right key and fail only when the cryptography is checked.
 */
#include "peers/update_signer/minisign_signer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "core/text.hpp"

extern char** environ;

namespace zeva::test {
namespace {

std::string as_text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string id_text(const std::array<uint8_t, 8>& id) {
  uint64_t n = 0;
  // Reads the id as a little-endian number, so its first byte gives the last two digits: 01
  // followed by seven zero bytes prints as 0000000000000001.
  for (size_t i = 0; i < 8; ++i) n |= uint64_t(id[i]) << (8 * i);
  return fmt::format("{:016X}", n);
}

}  // namespace

MinisignSigner MinisignSigner::generate() {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // generate can be called repeatedly.
  if (sodium_init() < 0) std::abort();
  MinisignSigner s;
  crypto_sign_keypair(s.pk_.data(), s.sk_.data());
  randombytes_buf(s.key_id_.data(), s.key_id_.size());
  return s;
}

MinisignSigner MinisignSigner::impostor() const {
  MinisignSigner other = generate();
  other.key_id_ = key_id_;
  return other;
}

std::string MinisignSigner::public_key_line() const {
  // 2 + 8 + 32 = 42 bytes, which base64 turns into 56 characters without padding.
  std::string raw = "Ed" + as_text(key_id_.data(), 8) + as_text(pk_.data(), 32);
  return base64_encode(raw);
}

std::string MinisignSigner::public_key_file() const {
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", id_text(key_id_), public_key_line());
}

// Encodes the whole file, comment line included, so the key inside is in base64 twice.
std::string MinisignSigner::public_key_base64() const { return base64_encode(public_key_file()); }

std::string MinisignSigner::sign(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
  std::array<uint8_t, 64> sig{};
  if (prehashed) {
    std::array<uint8_t, 64> digest{};
    // Prehashed signatures cover the 64-byte BLAKE2b digest in place of the data; the tag "ED"
    // instead of "Ed" below tells the verifier which it is.
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk_.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         sk_.data());
  }
  // The second signature covers the first one and the trusted comment without its label, so
  // neither can be swapped alone. The untrusted comment is covered by nothing.
  std::string global_message = as_text(sig.data(), 64) + std::string(trusted_comment);
  std::array<uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), sk_.data());
  std::string line2 = std::string(prehashed ? "ED" : "Ed") + as_text(key_id_.data(), 8) + as_text(sig.data(), 64);
  return fmt::format("untrusted comment: signature from the test signer\n{}\ntrusted comment: {}\n{}\n",
                     base64_encode(line2), trusted_comment, base64_encode(as_text(global.data(), 64)));
}

// Gives -1 when the program does not start, cannot be waited for or dies by a signal. argv needs
// at least the program's name, which is looked up in PATH; standard error stays the caller's.
int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  // The pointers lead into the strings of copy, which must stay unchanged until the spawn.
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zeva::test
