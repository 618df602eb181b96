#include "device_service/peer_socket.hpp"

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zeva::test {

PeerSocket::~PeerSocket() { SSL_free(ssl_); }

bool PeerSocket::start_tls_server(SSL_CTX* ctx) {
  // TLS writes go through write(2), which raises SIGPIPE when the client has already gone; the
  // program ignores SIGPIPE process-wide, and so does a test process with a TLS phone in it.
  ::signal(SIGPIPE, SIG_IGN);
  SSL* ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, fd_) != 1 || SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return false;
  }
  ssl_ = ssl;
  return true;
}

std::string PeerSocket::tls_version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

std::optional<std::vector<uint8_t>> PeerSocket::read_exact(size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    if (ssl_) {
      size_t r = 0;
      if (SSL_read_ex(ssl_, out.data() + got, n - got, &r) != 1) return std::nullopt;
      got += r;
      continue;
    }
    const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return out;
}

bool PeerSocket::write_all(std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (ssl_) {
      size_t w = 0;
      if (SSL_write_ex(ssl_, bytes.data() + sent, bytes.size() - sent, &w) != 1) return false;
      sent += w;
      continue;
    }
    const ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

std::optional<plist::Value> PeerSocket::read_plist_value_frame() {
  auto len = read_exact(4);
  if (!len) return std::nullopt;
  const uint32_t n = (uint32_t{(*len)[0]} << 24) | (uint32_t{(*len)[1]} << 16) | (uint32_t{(*len)[2]} << 8) | (*len)[3];
  if (n > (64u << 20)) return std::nullopt;
  auto body = read_exact(n);
  if (!body) return std::nullopt;
  auto v = plist::read(*body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<plist::Dictionary> PeerSocket::read_plist_frame() {
  auto v = read_plist_value_frame();
  if (!v || !v->as_dictionary()) return std::nullopt;
  return std::move(*v->as_dictionary());
}

bool PeerSocket::write_frame_body(std::span<const uint8_t> body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
  return write_all(std::span<const uint8_t>(len, 4)) && write_all(body);
}

bool PeerSocket::write_plist_frame(const plist::Value& v, plist::Format format) {
  if (format == plist::Format::Binary) {
    auto b = plist::write_binary(v);
    return b && write_frame_body(*b);
  }
  auto x = plist::write_xml(v);
  return x && write_frame_body(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(x->data()), x->size()));
}

void PeerSocket::close_write() { ::shutdown(fd_, SHUT_WR); }

}  // namespace zeva::test
