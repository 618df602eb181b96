// A video recorder's event service on 127.0.0.1, as a motion listener meets it: GET of the alert
// stream answered 401 with the recorder's challenge (Digest, Basic, or both offered) until the
// request carries credentials that verify, then a multipart stream of XML alerts that the test
// writes piece by piece. Digest responses are checked as RFC 2617 computes them (qop auth or none,
// opaque echoed), independently of the program's own code.
//
//   RecorderPeer rec({.auth = RecorderPeer::Auth::Digest});
//   rec.on_stream([](StreamWriter& w, int) { w.write(RecorderPeer::part(RecorderPeer::alert("VMD", "active", "3"))); });
//
// After the stream function returns the connection closes (the recorder "cut" the stream).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/http_server/http_server.hpp"

namespace zeva::test {

class RecorderPeer {
 public:
  enum class Auth { Digest, Basic, BasicAndDigest };
  struct Options {
    Auth auth = Auth::Digest;
    std::string user = "admin";
    std::string password = "Senha:d@ 1";
    std::string realm = "gravador-loja";
    std::string nonce = "6e6f6e63652d31";
    std::string qop = "auth";  // the challenge's qop list; empty: no qop parameter
    std::optional<std::string> opaque;
    int authorized_status = 200;  // the answer to a request whose credentials verify (200 streams)
    std::string address;  // where it listens, when not 127.0.0.1 (an address on the caller's loopback)
  };

  RecorderPeer();
  explicit RecorderPeer(Options o);
  // Stops the server first: its threads call back into this object.
  ~RecorderPeer() { server_.stop(); }
  RecorderPeer(const RecorderPeer&) = delete;
  RecorderPeer& operator=(const RecorderPeer&) = delete;

  uint16_t port() const { return server_.port(); }
  // What each authenticated stream sends, called with the stream's number (1, 2, ...). Without one the
  // stream stays open, silent, until the peer is destroyed.
  void on_stream(std::function<void(StreamWriter&, int stream)> f);

  std::vector<SeenRequest> requests() const { return server_.requests(); }
  size_t request_count() const { return server_.request_count(); }
  int streams() const { return streams_.load(); }
  // Requests that carried credentials which did not verify.
  int refused() const { return refused_.load(); }
  // Changes the answer to requests whose credentials verify (200 streams).
  void set_authorized_status(int status) { authorized_status_ = status; }

  // One alert document; a missing value leaves its element out. `channel_tag` is "channelID" or
  // "dynChannelID".
  static std::string alert(std::string_view type, std::optional<std::string_view> state,
                           std::optional<std::string_view> channel, std::string_view channel_tag = "channelID");
  // One alert framed as a part of the multipart stream.
  static std::string part(std::string_view xml);
  // The RFC 2617 response for this request's parameters (MD5, qop auth or none).
  static std::string digest_response(std::string_view user, std::string_view realm, std::string_view password,
                                     std::string_view method, std::string_view uri, std::string_view nonce,
                                     std::optional<std::string_view> qop, std::string_view nc, std::string_view cnonce);

 private:
  Reply answer(const SeenRequest& req);
  bool verifies(const std::string& authorization, const SeenRequest& req) const;

  Options options_;
  HttpServer server_;
  mutable std::mutex mu_;
  std::function<void(StreamWriter&, int)> stream_;
  std::atomic<int> streams_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> authorized_status_;
};

}  // namespace zeva::test
