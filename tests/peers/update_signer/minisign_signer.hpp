// The update signer's side, for tests: an Ed25519 key pair in minisign's formats and signatures made
// with it, prehashed ("ED") or legacy ("Ed"), with any trusted comment.
//
//   auto signer = test::MinisignSigner::generate();
//   env.pubkey = signer.public_key_base64();                       // the configured form
//   feed["signature"] = base64_encode(signer.sign(pkg, "version:1.0.2 target:linux arch:x86_64"));
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zeva::test {

class MinisignSigner {
 public:
  static MinisignSigner generate();
  // Another key that claims this one's key id (a signature with it must fail on the key, not the id).
  MinisignSigner impostor() const;

  // The two-line .pub file; its second line alone (what `minisign -P` takes); base64 of the file.
  std::string public_key_file() const;
  std::string public_key_line() const;
  std::string public_key_base64() const;

  // The four-line .minisig file.
  std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;

 private:
  std::array<uint8_t, 8> key_id_{};
  std::array<uint8_t, 32> pk_{};
  std::array<uint8_t, 64> sk_{};
};

// Runs a program from an argument vector (PATH searched), standard input and output on /dev/null
// (standard error is kept for a failure's reason), and waits.
// The exit status, or -1 when it could not start or did not exit normally.
int run_program(const std::vector<std::string>& argv);

}  // namespace zeva::test
