// A loopback HTTP/1.1 server for tests, plain or TLS (with a CA made at test time), on 127.0.0.1 or
// ::1. Each reply is scripted: status, reason, headers, body, a delay before the head, a chunked or
// slow body, a connection dropped without an answer. Every request is recorded.
//
//   zeva::test::HttpServer srv;                    // plain, 127.0.0.1, any free port
//   srv.route("/a", [](const SeenRequest&) { return Reply::redirect(302, "/b"); });
//   srv.route("/b", [](const SeenRequest&) { return Reply::ok("hello"); });
//   fetch(srv.url("/a"));  ...  EXPECT_EQ(srv.requests().size(), 2u);
//
// Paths without a route answer 404. Connections are kept alive as HTTP/1.1 allows. Every socket
// read has a watchdog timeout, and the destructor stops the server even while a reply is delayed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zeva::test {

struct SeenRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;     // empty when the server only counts bodies
  uint64_t body_bytes = 0;
  bool tls = false;
  uint64_t connection = 0;  // the number of the connection it came on, from 1

  std::string path() const { return target.substr(0, target.find('?')); }
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Handed to a streaming reply: writes body bytes as they come (as chunks when the reply is chunked)
// and pauses unless the server stops. Both answer false once the client or the server has gone.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual bool pause(std::chrono::milliseconds d) = 0;
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase of the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};        // before the head is written
  bool chunked = false;                      // Transfer-Encoding: chunked
  size_t piece = 0;                          // body written in pieces of this size (0: at once)
  std::chrono::milliseconds piece_delay{0};  // pause between pieces (a slow body)
  std::optional<uint64_t> declared_length;   // Content-Length to claim instead of the real one
  bool hang_up = false;                      // close the connection without answering
  bool close = false;                        // close the connection after this reply
  // A body produced while it is sent (an event stream, a download that stalls): called after the
  // head instead of writing `body`. Without `chunked` the connection closes when it returns.
  std::function<void(StreamWriter&)> stream;

  static Reply ok(std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Reply status_only(int status, std::string body = "");
  static Reply redirect(int status, std::string location);
};

using Handler = std::function<Reply(const SeenRequest&)>;

class HttpServer {
 public:
  struct Options {
    bool tls = false;
    bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
    // Where the TLS files go (a fresh temporary folder when empty); extra names for the leaf.
    std::filesystem::path cert_folder;
    std::vector<std::string> extra_names;
    // Bodies with a Content-Length are read and counted but not kept (uploads of gigabytes).
    bool count_bodies_only = false;
    // The IPv4 address to listen on instead of 127.0.0.1 (one the caller put on its own loopback).
    std::string address;
    // Whether requests() keeps the bodies seen (a long run's uploads would pile up in memory).
    bool keep_bodies = true;
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(std::string path, Handler h);
  // Answers every path without a route.
  void fallback(Handler h);

  uint16_t port() const { return port_; }
  // "127.0.0.1" or "[::1]".
  std::string host() const;
  // "http://127.0.0.1:41234" (https with TLS).
  std::string base_url() const;
  std::string url(std::string_view path_and_query) const { return base_url() + std::string(path_and_query); }
  // The CA certificate a client must trust (TLS only).
  std::string ca_file() const;

  std::vector<SeenRequest> requests() const;
  size_t request_count() const;
  size_t connection_count() const { return connections_.load(); }

  void stop();

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd, uint64_t number);
  // Sleeps unless the server stops first; false when stopping.
  bool nap(std::chrono::milliseconds d);

  Options options_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::unique_ptr<Tls> tls_;
  std::filesystem::path own_cert_folder_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Handler> routes_;
  Handler fallback_;
  std::vector<SeenRequest> seen_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::atomic<uint64_t> connections_{0};
  std::thread acceptor_;
};

}  // namespace zeva::test
