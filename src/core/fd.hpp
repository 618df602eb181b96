// Owned file descriptors and the one write loop. A descriptor has exactly one owner, which closes it;
// error paths never close by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace zeva {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the descriptor away; the caller closes it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes and EINTR. Sockets go through send(MSG_NOSIGNAL) so that a
// closed peer is an EPIPE error, never a signal. The error is "{call}: {strerror} (os error {n})".
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);
Result<void> write_all(int fd, std::string_view bytes);

// open(2) with O_CLOEXEC added; the error names the call.
Result<UniqueFd> open_fd(const char* path, int flags, unsigned mode = 0);

}  // namespace zeva
