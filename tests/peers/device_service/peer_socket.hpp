// The phone's side of one socket in the simulated device service: blocking reads and writes, and
// the 4-byte big-endian framed property lists that the phone's plist services speak. After
// start_tls_server every read and write goes through the TLS session.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plist/plist.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace zeva::test {

class PeerSocket {
 public:
  explicit PeerSocket(int fd) : fd_(fd) {}
  ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // Runs the server side of a TLS handshake on the socket; false when it fails (the socket is then
  // no use any more). The session is released with this object; the socket is not closed by it.
  bool start_tls_server(SSL_CTX* ctx);
  bool tls() const { return ssl_ != nullptr; }
  // The session's protocol version ("TLSv1.3", ...), empty without TLS.
  std::string tls_version() const;

  // Nothing when the other side closed the socket (or it failed) before n bytes came.
  std::optional<std::vector<uint8_t>> read_exact(size_t n);
  bool write_all(std::span<const uint8_t> bytes);
  bool write_all(std::string_view bytes) {
    return write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // One frame: 4-byte big-endian length, then the body. Nothing on a closed socket or a body that
  // is not a dictionary.
  std::optional<plist::Dictionary> read_plist_frame();
  // One frame holding any property list (a DeviceLink array, ...).
  std::optional<plist::Value> read_plist_value_frame();
  bool write_plist_frame(const plist::Value& v, plist::Format format = plist::Format::Xml);
  bool write_frame_body(std::span<const uint8_t> body);
  // Ends the sending direction: the other side reads end of stream.
  void close_write();
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

}  // namespace zeva::test
