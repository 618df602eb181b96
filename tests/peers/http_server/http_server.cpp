/*
 * Answers HTTP/1.1 requests on a listening socket with scripted replies, using one acceptor thread
 * and one worker thread per connection. A worker parses a request, records it, looks up its
 * handler and writes the reply, then loops on the same connection until either side ends it. The
 * mutex guards the routes, the record, the open sockets and the stop flag; it is not held while a
 * handler runs or body data moves. Stopping wakes sleeping and blocked threads first and joins
 * them afterwards.
 */
#include "peers/http_server/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "peers/http_server/test_certs.hpp"

namespace zeva::test {
namespace {

// The casts to unsigned char matter: std::tolower is undefined for negative values other than EOF,
// which a plain char above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view usual_reason(int s) {
  switch (s) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

[[noreturn]] void die_with_errno(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Reply Reply::ok(std::string body, std::string content_type) {
  Reply r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::status_only(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Defined here so that the header needs no OpenSSL types. SSL_CTX_free accepts null, so a context
// that was never made is fine.
struct HttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  std::string ca_file;
  ~Tls() { SSL_CTX_free(ctx); }
};

// One connection: plain socket or TLS over it.
class Conn {
 public:
  // Takes over the SSL object but only borrows the descriptor, which serve() closes after this
  // object is gone.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
  }
  // Bytes read, 0 at the end or on error.
  size_t read(char* buf, size_t n) {
    // A receive timeout also comes back as 0, so callers treat a silent client like one that
    // closed the connection.
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  // A send may take only part of the data, so the sent front is cut off and the rest tried again.
  bool write(std::string_view s) {
    while (!s.empty()) {
      if (ssl_) {
        int r = SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
        if (r <= 0) return false;
        s.remove_prefix(static_cast<size_t>(r));
      } else {
        ssize_t r = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
        if (r <= 0) return false;
        s.remove_prefix(static_cast<size_t>(r));
      }
    }
    return true;
  }
  // Reads until `buf` holds `until`, or n more bytes; false at the end of the stream.
  bool fill_until(std::string& buf, std::string_view until) {
    char tmp[16384];
    while (buf.find(until) == std::string::npos) {
      // A read can go past `until`; the surplus stays in buf for the next step, such as the start
      // of a body after its head.
      size_t r = read(tmp, sizeof tmp);
      if (r == 0) return false;
      buf.append(tmp, r);
      // Caps what a client can make the server hold at 1 MiB. The check comes before the next
      // search, so a read that crosses the limit fails even if it brought the terminator.
      if (buf.size() > 1 << 20) return false;
    }
    return true;
  }
  // Reads and drops n body bytes, of which `buf` may hold the first ones already.
  bool skip_bytes(std::string& buf, uint64_t n) {
    // With 300 bytes in buf and n = 1000, the 300 are erased and 700 read. If buf holds more than
    // n, the surplus is the next request and stays.
    const uint64_t held = std::min<uint64_t>(buf.size(), n);
    buf.erase(0, held);
    n -= held;
    char tmp[65536];
    while (n > 0) {
      size_t r = read(tmp, static_cast<size_t>(std::min<uint64_t>(sizeof tmp, n)));
      if (r == 0) return false;
      n -= r;
    }
    return true;
  }
  // Ensures at least n bytes in buf, asking the connection only for those missing; buf may already
  // hold more, and the caller erases what it uses.
  bool fill_bytes(std::string& buf, size_t n) {
    char tmp[16384];
    while (buf.size() < n) {
      size_t r = read(tmp, std::min(sizeof tmp, n - buf.size()));
      if (r == 0) return false;
      buf.append(tmp, r);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : options_(std::move(options)) {
  // TLS writes go through write(2), which raises SIGPIPE when the client has already gone; the
  // program ignores SIGPIPE process-wide, and so does a test process with a server in it.
  ::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    std::filesystem::path folder = options_.cert_folder;
    if (folder.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "zeva-test-tls-XXXXXX").string();
      // mkdtemp replaces the X's in place, so tmpl names the new folder afterwards.
      // own_cert_folder_ is set only on this path, which keeps the destructor from deleting a
      // folder the caller supplied.
      if (!mkdtemp(tmpl.data())) die_with_errno("mkdtemp");
      folder = own_cert_folder_ = tmpl;
    }
    auto certs = TestCertificates::make(folder, options_.extra_names);
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (!tls_->ctx || SSL_CTX_use_certificate_file(tls_->ctx, certs.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, certs.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      die_with_errno("SSL_CTX setup");
    tls_->ca_file = certs.ca_file.string();
  }
  int family = options_.ipv6 ? AF_INET6 : AF_INET;
  listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die_with_errno("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (options_.ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die_with_errno("bind ::1");
    // The port was left 0 in the zeroed address, so the kernel picked a free one at bind;
    // getsockname is how it becomes known.
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!options_.address.empty() && ::inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr) != 1) die_with_errno("address: not an IPv4 address");
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      die_with_errno(options_.address.empty() ? "bind 127.0.0.1" : "bind address");
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  if (::listen(listen_fd_, 64) != 0) die_with_errno("listen");
  if (::pipe2(wake_, O_CLOEXEC) != 0) die_with_errno("pipe2");
  // Started last, because the loop uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  stop();
  if (!own_cert_folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(own_cert_folder_, ec);
  }
}

void HttpServer::stop() {
  {
    std::lock_guard lk(mu_);
    // A repeated call returns here, so an explicit stop() followed by the destructor does not
    // close the descriptors twice.
    if (stopping_) return;
    stopping_ = true;
    // Shut down rather than closed: a worker blocked in a read or write returns, and the worker
    // itself still closes its descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  // The acceptor is joined before the workers are collected, as it is the one that adds them;
  // after this the list cannot grow.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> ws;
  {
    std::lock_guard lk(mu_);
    ws.swap(workers_);
  }
  // Joined without the lock, since each worker takes mu_ to deregister its socket before it ends.
  for (auto& t : ws) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void HttpServer::route(std::string path, Handler h) {
  std::lock_guard lk(mu_);
  // A second call for the same path replaces the handler; requests already holding a copy of the
  // old one finish with it.
  routes_[std::move(path)] = std::move(h);
}

void HttpServer::fallback(Handler h) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(h);
}

std::string HttpServer::host() const {
  if (options_.ipv6) return "[::1]";
  return options_.address.empty() ? "127.0.0.1" : options_.address;
}

std::string HttpServer::base_url() const {
  return std::string(options_.tls ? "https://" : "http://") + host() + ":" + std::to_string(port_);
}

std::string HttpServer::ca_file() const { return tls_ ? tls_->ca_file : std::string(); }

std::vector<SeenRequest> HttpServer::requests() const {
  std::lock_guard lk(mu_);
  // Returns a copy made under the lock, so the caller can walk it while workers go on recording.
  return seen_;
}

size_t HttpServer::request_count() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

bool HttpServer::nap(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // The wait releases mu_ while sleeping. The flag is tested first, so a nap begun after stop()
  // returns false at once.
  return !cv_.wait_for(lk, d, [this] { return stopping_; });
}

void HttpServer::accept_loop() {
  for (;;) {
    // Poll has no timeout; the byte stop() writes to the pipe is what ends an idle wait.
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The watchdog: no read waits longer than this.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard lk(mu_);
    // stop() may have set the flag after poll returned. Its pass over open_fds_ is then over, so
    // this socket must be closed here instead of being handed to a worker nobody would shut down.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    uint64_t n = ++connections_;
    // The lock is still held, so the new worker cannot deregister the socket before it is listed,
    // nor can stop() miss it.
    workers_.emplace_back([this, fd, n] { serve(fd, n); });
  }
}

void HttpServer::serve(int fd, uint64_t number) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    // The handshake runs in the worker, so a slow client does not hold up accepting others.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
      std::lock_guard lk(mu_);
      open_fds_.erase(fd);
      ::close(fd);
      return;
    }
  }
  {
    Conn conn(fd, ssl);
    // Lives across requests: bytes read beyond one request are the start of the next.
    std::string buf;
    for (;;) {
      if (!conn.fill_until(buf, "\r\n\r\n")) break;
      size_t head_end = buf.find("\r\n\r\n");
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);

      SeenRequest req;
      req.tls = tls_ != nullptr;
      req.connection = number;
      size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4. A line with fewer than two spaces ends the connection unanswered and unrecorded.
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) break;
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // A head without headers has no line break left, so pos starts at its end and the loop is
      // skipped.
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
          std::string v = h.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          req.headers.emplace_back(h.substr(0, colon), v);
        }
        pos = e + 2;
      }
      // The body: a length, or chunks.
      if (auto te = req.header("transfer-encoding"); te && iequals(*te, "chunked")) {
        for (;;) {
          if (!conn.fill_until(buf, "\r\n")) goto done;
          size_t e = buf.find("\r\n");
          // The size is hexadecimal, and strtoul stops at the first other character, so a chunk
          // extension after ';' is ignored. "1a" means 26 bytes, and 28 are awaited to include the
          // closing line break.
          size_t n = std::strtoul(buf.substr(0, e).c_str(), nullptr, 16);
          buf.erase(0, e + 2);
          if (!conn.fill_bytes(buf, n + 2)) goto done;
          req.body.append(buf, 0, n);
          req.body_bytes += n;
          buf.erase(0, n + 2);
          if (n == 0) break;
        }
      } else if (auto cl = req.header("content-length")) {
        size_t n = std::strtoul(cl->c_str(), nullptr, 10);
        if (options_.count_bodies_only) {
          // Reading the body off the connection is needed even when it is dropped, or its bytes
          // would be parsed as the next request.
          if (!conn.skip_bytes(buf, n)) break;
        } else {
          if (!conn.fill_bytes(buf, n)) break;
          req.body = buf.substr(0, n);
          buf.erase(0, n);
        }
        req.body_bytes = n;
      }

      Handler h;
      {
        std::lock_guard lk(mu_);
        // Recorded before the handler runs, so requests() shows it even while the reply is delayed
        // or when the connection is dropped.
        seen_.push_back(req);
        // Only the recorded copy loses its body; the handler still gets it through req.
        if (!options_.keep_bodies) seen_.back().body.clear();
        auto it = routes_.find(req.path());
        if (it != routes_.end()) h = it->second;
        else h = fallback_;
      }
      // Called on a copy and without the lock, so a handler may itself use the server's methods,
      // and a slow one does not block other connections.
      Reply r = h ? h(req) : Reply::status_only(404, "not found");
      if (r.delay.count() > 0 && !nap(r.delay)) break;
      if (r.hang_up) break;

      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                        (r.reason.empty() ? std::string(usual_reason(r.status)) : r.reason) + "\r\n";
      for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
      if (r.chunked) out += "Transfer-Encoding: chunked\r\n";
      else if (!r.stream || r.declared_length)
        out += "Content-Length: " + std::to_string(r.declared_length.value_or(r.body.size())) + "\r\n";
      // An unchunked stream has no end mark of its own, so closing the connection is what tells
      // the client the body is over.
      bool close = r.close || iequals(req.header("connection").value_or(""), "close") || (r.stream && !r.chunked);
      if (close) out += "Connection: close\r\n";
      out += "\r\n";
      if (!conn.write(out)) break;
      if (r.stream && req.method != "HEAD") {
        struct Writer final : StreamWriter {
          Conn& conn;
          HttpServer& srv;
          bool chunked;
          Writer(Conn& c, HttpServer& s, bool ch) : conn(c), srv(s), chunked(ch) {}
          bool write(std::string_view b) override {
            // An empty chunk would be read as the end of the body, so empty writes send nothing.
            if (b.empty()) return true;
            if (!chunked) return conn.write(b);
            char len[32];
            std::snprintf(len, sizeof len, "%zx\r\n", b.size());
            return conn.write(len) && conn.write(b) && conn.write("\r\n");
          }
          bool pause(std::chrono::milliseconds d) override { return srv.nap(d); }
        } writer(conn, *this, r.chunked);
        // Runs in this worker, and stop() waits for it: a stream function must return once write
        // or pause answers false.
        r.stream(writer);
        if (r.chunked && !conn.write("0\r\n\r\n")) break;
      } else if (req.method != "HEAD") {
        std::string_view body = r.body;
        // With a 10-byte body and piece 4, the parts are 4, 4 and 2 bytes, with a pause before the
        // second and third.
        size_t piece = r.piece ? r.piece : std::max<size_t>(body.size(), 1);
        bool first = true;
        while (!body.empty()) {
          if (!first && r.piece_delay.count() > 0 && !nap(r.piece_delay)) goto done;
          first = false;
          std::string_view part = body.substr(0, piece);
          body.remove_prefix(part.size());
          std::string w;
          if (r.chunked) {
            char len[32];
            std::snprintf(len, sizeof len, "%zx\r\n", part.size());
            w = std::string(len) + std::string(part) + "\r\n";
          } else {
            w = std::string(part);
          }
          if (!conn.write(w)) goto done;
        }
        if (r.chunked && !conn.write("0\r\n\r\n")) break;
      }
      // A declared length may differ from what was sent, so the client could not tell where
      // another reply starts; the connection ends instead.
      if (close || r.declared_length) break;
    }
  done:
    // Must come before the end of this block, where Conn frees the SSL object; the descriptor
    // outlives both.
    if (ssl) SSL_shutdown(ssl);
  }
  std::lock_guard lk(mu_);
  // Erased and closed under one lock: the kernel may reuse the number at once, and stop() must not
  // shut down a stranger's descriptor.
  open_fds_.erase(fd);
  ::close(fd);
}

}  // namespace zeva::test
