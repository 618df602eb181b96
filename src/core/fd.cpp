/*
 * Closes owned descriptors, opens new ones and writes whole buffers to files or sockets. Failures
 * come back as results built from errno right after the failed call, except that an interrupted
 * open or write is simply tried again.
 */
#include "core/fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"

namespace zeva {

void UniqueFd::reset(int fd) noexcept {
  // Resetting to the descriptor already held keeps it open; closing it would leave fd_ naming a
  // closed number.
  if (fd_ >= 0 && fd_ != fd) {
    // Linux closes the descriptor even when close reports EINTR: never retry.
    ::close(fd_);
  }
  fd_ = fd;
}

namespace {

bool is_socket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  const bool socket = is_socket(fd);
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = socket ? ::send(fd, p, left, MSG_NOSIGNAL) : ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error(socket ? "send" : "write"));
    }
    // A short write moves on: 10 bytes with n = 4 leave 6 to go.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<UniqueFd> open_fd(const char* path, int flags, unsigned mode) {
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(last_os_error("open"));
  }
}

}  // namespace zeva
