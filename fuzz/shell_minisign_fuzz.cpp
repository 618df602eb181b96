// libFuzzer target: minisign public keys and signatures as the update feed and the configuration
// carry them (the files, and base64 of the files). What parses is checked against what parsed
// beside it, and against the input as the signed message: an answer or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/modules/minisign.hpp"

using namespace zeva::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = minisign::PublicKey::parse_file(text);
  auto key64 = minisign::PublicKey::parse_base64_file(text);
  auto sig = minisign::Signature::parse_file(text);
  auto sig64 = minisign::Signature::parse_base64_file(text);
  // A key and a signature from the two halves of the input, as a feed and a configuration pair them.
  const size_t half = size / 2;
  auto left = minisign::PublicKey::parse_file(text.substr(0, half));
  auto right = minisign::Signature::parse_file(text.substr(half));
  for (const auto* k : {&key, &key64, &left}) {
    if (!*k) continue;
    (void)minisign::key_id_text((*k)->key_id);
    for (const auto* s : {&sig, &sig64, &right}) {
      if (!*s) continue;
      (void)minisign::verify_trusted_comment(**k, **s);
      (void)minisign::verify_message(**k, **s, text);
      minisign::Prehash digest;
      digest.update(text);
      (void)minisign::verify_digest(**k, **s, digest.finish());
    }
  }
  return 0;
}
