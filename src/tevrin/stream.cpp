/*
 * Opens Unix and TCP sockets as streams and builds exact-length reads on top of whatever single
 * read a stream provides. Both connect functions only prepare an address; connect_to makes the
 * socket and wraps it. read_exact_vector grows its buffer and fills each new part through
 * read_exact, which loops over the virtual read_some, so both also work on a stream that wraps
 * another. Failures come back as IoError values.
 */
#include "tevrin/stream.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zeva::tevrin {

Result<void, IoError> DeviceStream::read_exact(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    const size_t n = TRY(read_some(buf.subspan(got)));
    // Without this check an ended stream would keep returning 0 and the loop would never finish.
    // An empty buf succeeds without reading.
    if (n == 0) return unexpected(IoError::early_eof());
    got += n;
  }
  return {};
}

Result<std::vector<uint8_t>, IoError> DeviceStream::read_exact_vector(size_t n) {
  // Each step asks for as much again as has arrived (64 KiB first, 1 MiB at most): a peer that
  // claims a large length and sends little costs what it sent plus 64 KiB, not a cleared megabyte.
  constexpr size_t kFirstStep = 64 << 10, kMaxStep = 1 << 20;
  std::vector<uint8_t> out;
  while (out.size() < n) {
    const size_t at = out.size();
    // For n = 200 KiB the size goes 64, 128, then 200 KiB, the last step cut to the 72 KiB still
    // missing.
    out.resize(at + std::min(n - at, std::clamp(at, kFirstStep, kMaxStep)));
    TRY_VOID(read_exact(std::span<uint8_t>(out).subspan(at)));
  }
  return out;
}

Result<size_t, IoError> SocketStream::read_some(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return unexpected(IoError::from_errno(errno));
  }
}

Result<void, IoError> SocketStream::write_all(std::span<const uint8_t> data) {
  // core's loop sends with MSG_NOSIGNAL: a peer that went away is an error value, never SIGPIPE.
  return zeva::write_all(fd_.get(), data).transform_error(&IoError::from_text);
}

// The descriptor stays open until the stream is destroyed, so its number cannot be reused under a
// thread still blocked on it.
void SocketStream::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

namespace {
Result<std::unique_ptr<SocketStream>, IoError> connect_to(int family, const sockaddr* addr, socklen_t len) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return unexpected(IoError::from_errno(errno));
  for (;;) {
    if (::connect(fd.get(), addr, len) == 0) return std::make_unique<SocketStream>(std::move(fd));
    if (errno == EINTR) continue;
    return unexpected(IoError::from_errno(errno));
  }
}
}  // namespace

Result<std::unique_ptr<SocketStream>, IoError> connect_unix_socket(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too: the zeroed byte left after the copy is its
  // terminator.
  if (path.empty() || path.size() >= sizeof(sa.sun_path) || path.find('\0') != std::string::npos)
    return unexpected(IoError{"socket path is empty, too long or holds a NUL byte", 0});
  std::memcpy(sa.sun_path, path.data(), path.size());
  return connect_to(AF_UNIX, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
}

Result<std::unique_ptr<SocketStream>, IoError> connect_tcp_socket(const std::string& ip_literal, uint16_t port) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  // inet_pton accepts numeric addresses only, so no name lookup happens here; "::1" fails this
  // test and is taken by the IPv6 one.
  if (::inet_pton(AF_INET, ip_literal.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return connect_to(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
  }
  if (::inet_pton(AF_INET6, ip_literal.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return connect_to(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
  }
  return unexpected(IoError{"not an IP address: " + ip_literal, 0});
}

}  // namespace zeva::tevrin
