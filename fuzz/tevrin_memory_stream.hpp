// A device stream that reads the fuzzer's bytes and writes to nowhere, for the device library's
// fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "tevrin/stream.hpp"

namespace zeva::tevrin::fuzzing {

class MemoryStream final : public DeviceStream {
 public:
  MemoryStream(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  Result<size_t, IoError> read_some(std::span<uint8_t> buf) override {
    const size_t k = std::min(buf.size(), n_ - at_);
    if (k) std::memcpy(buf.data(), d_ + at_, k);
    at_ += k;
    return k;
  }
  Result<void, IoError> write_all(std::span<const uint8_t>) override { return {}; }
  Result<void, IoError> flush() override { return {}; }
  void shutdown() override {}

 private:
  const uint8_t* d_;
  size_t n_, at_ = 0;
};

}  // namespace zeva::tevrin::fuzzing
