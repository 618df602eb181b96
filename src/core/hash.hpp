// SHA-1 and SHA-256 through OpenSSL's EVP interface, streaming.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zeva {

class Hasher {
 public:
  enum class Kind { Sha1, Sha256 };
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void update(std::span<const uint8_t> data);
  void update(std::string_view data) {
    update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // The digest; the hasher is spent afterwards.
  std::vector<uint8_t> finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::vector<uint8_t> sha256(std::span<const uint8_t> data);
// Streams a file through SHA-256.
Result<std::string> sha256_file_hex(const std::filesystem::path& p);

}  // namespace zeva
