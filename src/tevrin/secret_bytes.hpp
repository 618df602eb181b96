// Bytes of a private key: overwritten with zeros when released, never printed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zeva::tevrin {

// Owns its bytes: a copy has a buffer of its own and wipes it separately, while a move hands the
// buffer over.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretBytes(const SecretBytes&) = default;
  // No second copy of the key arises, and clear() makes sure that the source reads as empty.
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes();

  // The view points into the held buffer, so it must not be used after this object is assigned to
  // or destroyed.
  std::span<const uint8_t> bytes() const { return bytes_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  friend bool operator==(const SecretBytes&, const SecretBytes&) = default;

 private:
  void wipe() noexcept;
  std::vector<uint8_t> bytes_;
};

}  // namespace zeva::tevrin
