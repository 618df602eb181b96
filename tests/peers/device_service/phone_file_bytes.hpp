// The bytes of a file that the simulated phone sends: given bytes, or a deterministic pattern of any
// size made from a seed, which both the phone and the test can produce at any offset without
// holding the file in memory (a 1 GiB file costs nothing but the time to stream it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zeva::test {

class FileBytes {
 public:
  FileBytes() = default;
  static FileBytes of(std::string bytes);
  static FileBytes pattern(uint64_t seed, uint64_t size);
  // A pattern that repeats every kCycleBytes: cheap to make at any speed a link can carry (a
  // benchmark's source must not be its bottleneck), and still wrong at every offset for a byte out
  // of place by less than a cycle. The odd period never lines up with blocks or buffers.
  static constexpr uint64_t kCycleBytes = (1u << 20) + 7;
  static FileBytes cycle(uint64_t seed, uint64_t size);

  uint64_t size() const { return pattern_ ? size_ : literal_.size(); }
  // The bytes from `offset` into `out` (offset + out.size() <= size()).
  void fill(uint64_t offset, std::span<uint8_t> out) const;
  // SHA-256 of the whole content, streamed.
  std::string sha256_hex() const;
  // The first `n` bytes as another FileBytes (what stays of a file cut after n bytes).
  FileBytes prefix(uint64_t n) const;

 private:
  std::string literal_;
  bool pattern_ = false;
  uint64_t seed_ = 0, size_ = 0;
  std::shared_ptr<const std::string> cycle_;  // one period of the pattern, for cycle()
};

// Whether the file at `path` holds exactly these bytes: the size, then either every byte (streamed
// through SHA-256) or, when `sparse`, the first and last 64 KiB and 64 spots between.
bool file_holds(const std::filesystem::path& path, const FileBytes& expected, bool sparse = false);

}  // namespace zeva::test
