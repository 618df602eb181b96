#include "device_service/phone_file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/hash.hpp"

namespace zeva::test {
namespace {

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool read_at(int fd, uint64_t offset, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FileBytes FileBytes::of(std::string bytes) {
  FileBytes f;
  f.literal_ = std::move(bytes);
  return f;
}

FileBytes FileBytes::pattern(uint64_t seed, uint64_t size) {
  FileBytes f;
  f.pattern_ = true;
  f.seed_ = seed;
  f.size_ = size;
  return f;
}

FileBytes FileBytes::cycle(uint64_t seed, uint64_t size) {
  FileBytes f = pattern(seed, size);
  auto period = std::make_shared<std::string>(kCycleBytes, '\0');
  pattern(seed, kCycleBytes).fill(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(period->data()), period->size()));
  f.cycle_ = std::move(period);
  return f;
}

void FileBytes::fill(uint64_t offset, std::span<uint8_t> out) const {
  if (cycle_) {
    for (size_t at = 0; at < out.size();) {
      const size_t from = static_cast<size_t>((offset + at) % kCycleBytes);
      const size_t take = std::min(out.size() - at, cycle_->size() - from);
      std::memcpy(out.data() + at, cycle_->data() + from, take);
      at += take;
    }
    return;
  }
  if (!pattern_) {
    std::memcpy(out.data(), literal_.data() + offset, out.size());
    return;
  }
  // Byte i is byte (i % 8) of splitmix64(seed ^ word index): any offset is reached directly.
  size_t at = 0;
  while (at < out.size()) {
    const uint64_t pos = offset + at;
    const uint64_t word = splitmix64(seed_ * 0x100000001B3ull + pos / 8);
    uint8_t bytes[8];
    std::memcpy(bytes, &word, 8);
    const size_t from = static_cast<size_t>(pos % 8);
    const size_t take = std::min<size_t>(8 - from, out.size() - at);
    std::memcpy(out.data() + at, bytes + from, take);
    at += take;
  }
}

std::string FileBytes::sha256_hex() const {
  Hasher h(Hasher::Kind::Sha256);
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size(), 1 << 20)));
  for (uint64_t at = 0; at < size();) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(buf.size(), size() - at));
    fill(at, std::span<uint8_t>(buf.data(), take));
    h.update(std::span<const uint8_t>(buf.data(), take));
    at += take;
  }
  return h.finish_hex();
}

FileBytes FileBytes::prefix(uint64_t n) const {
  if (!pattern_) return of(literal_.substr(0, static_cast<size_t>(n)));
  FileBytes f = *this;
  f.size_ = std::min(n, size_);
  return f;
}

bool file_holds(const std::filesystem::path& path, const FileBytes& expected, bool sparse) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != expected.size()) return false;
  const uint64_t size = expected.size();
  if (!sparse) {
    Hasher h(Hasher::Kind::Sha256);
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
    for (uint64_t at = 0; at < size;) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
      if (!read_at(fd, at, std::span<uint8_t>(buf.data(), take))) return false;
      h.update(std::span<const uint8_t>(buf.data(), take));
      at += take;
    }
    return h.finish_hex() == expected.sha256_hex();
  }
  std::vector<std::pair<uint64_t, uint64_t>> spots = {{0, std::min<uint64_t>(size, 65536)}};
  if (size > 65536) spots.emplace_back(size - 65536, 65536);
  for (uint64_t k = 1; k <= 64 && size > 8192; ++k) spots.emplace_back((size - 4096) / 65 * k, 4096);
  std::vector<uint8_t> got, want;
  for (const auto& [at, n] : spots) {
    got.resize(n);
    want.resize(n);
    if (!read_at(fd, at, got)) return false;
    expected.fill(at, want);
    if (got != want) return false;
  }
  return true;
}

}  // namespace zeva::test
