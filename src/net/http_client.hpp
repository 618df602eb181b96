// The one HTTP client of the program, over libcurl. Every module that speaks HTTP builds one client
// (usually once, in a ClientCell) and sends its requests through it.
//
// What it guarantees:
//   - one deadline for the whole exchange, across every redirect hop;
//   - redirects followed by this code, hop by hop (never by libcurl): each target resolved against
//     the address that answered, only http and https, under the client's RedirectPolicy;
//   - with a UrlGuard: every hop is checked before any connection, the connection goes only to the
//     addresses the guard checked (no second resolution), and proxy variables of the environment
//     are ignored;
//   - bodies kept in memory stop at their cap plus one byte; larger ones are streamed to a callback;
//   - the body of a redirect that the client follows is dropped: never streamed, never counted;
//   - credentials (Authorization, Cookie, Proxy-Authorization), the request's own or the client's
//     defaults, never follow a redirect to another origin;
//   - reason phrases are the standard ones, whatever the server wrote.
// A client is safe to share between threads; it keeps a few idle handles so that connections are
// reused between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "net/rede_segura.hpp"
#include "net/url.hpp"

namespace zeva::net {

struct Header {
  std::string name;
  std::string value;
};

// The cause of an exchange that its request's stop token ended.
inline constexpr std::string_view kStopped = "the request was stopped";

// "OK", "Not Found", ...; the empty text for a code without a standard phrase.
std::string_view reason_phrase(uint16_t status);

enum class HttpErrorKind {
  Builder,   // the client or the request could not be built
  Refused,   // the guard refused the first address (the cause is its text)
  Request,   // connecting, TLS, sending or waiting for the head, the time limit included
  Redirect,  // a redirect that the policy or the guard stopped
  Body,      // reading the body failed (the time limit included)
  TooLarge,  // the body passed its cap
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  std::string url;      // the address of the failing request, when the failure concerns one
  std::string cause;    // what went wrong underneath ("Connection refused", the guard's text, ...)
  bool timed_out = false;
  bool stopped = false;  // the request's stop token ended it
  uint64_t bytes = 0;   // TooLarge: the bytes read, which is the cap plus one

  // The client's own text: "error sending request for url (http://h/)", "error following redirect
  // for url (...)", "request or response body error", "builder error", "response too large: {}
  // bytes"; a refusal is the guard's text unchanged.
  std::string text() const;
  // text() followed by ": " and the cause, when there is one that text() does not already carry.
  std::string describe() const;
};

// When redirects are followed. A redirect is followed while fewer than max_requests requests have
// been made in the exchange; past that the exchange fails with `too_many` as its cause. Below the
// limit the target must pass the guard (a client without one: be http or https), else the cause is
// "redirect bloqueado: " and the refusal.
struct RedirectPolicy {
  size_t max_requests = 11;
  std::string too_many = "too many redirects";

  // Redirect answers are returned as they are.
  static RedirectPolicy none() { return {1, "redirects are not followed"}; }
  // At most `redirects` redirects followed (the usual client default is 10).
  static RedirectPolicy follow(size_t redirects = 10) { return {redirects + 1, "too many redirects"}; }
  // The guarded fetch's rule: with the limit n, at most n - 1 redirects, then "mais de n redirects".
  static RedirectPolicy politica_de_redirect(size_t limite);
};

struct HttpClientConfig {
  std::optional<std::string> user_agent;  // none: no User-Agent header
  std::vector<Header> default_headers;    // sent with every request unless the request sets the name
  std::optional<std::chrono::milliseconds> timeout;          // whole exchange, every hop
  std::optional<std::chrono::milliseconds> connect_timeout;  // each connection
  // A transfer that moves less than one byte a second for this long fails as timed out, so that a
  // stalled server cannot hold a request that has no overall time limit (a download) for ever.
  std::optional<std::chrono::seconds> stall_timeout;
  RedirectPolicy redirects = RedirectPolicy::follow();
  // Set: every hop passes the guard and connects only to the addresses it checked; no proxy.
  std::shared_ptr<UrlGuard> guard;
  // Never use a proxy, not even one named by the environment (guarded clients never do; a client of
  // a service on 127.0.0.1 should not either).
  bool no_proxy = false;
  // A file of trusted CA certificates in place of the system's (tests trust their own CA).
  std::optional<std::string> ca_file;
  // Cap of a body kept in memory.
  uint64_t body_cap = 16 * 1024 * 1024;
};

struct HttpRequest {
  std::string method = "GET";
  Url url;
  std::vector<Header> headers;
  std::string body;
  // A body read in pieces instead of `body` (uploads of file parts): fills the buffer, answers the
  // bytes written (0 at the end) or an error text. `body_size` is its exact length.
  std::function<Result<size_t>(char* buf, size_t max)> body_reader;
  uint64_t body_size = 0;
  std::optional<std::chrono::milliseconds> timeout;  // in place of the client's
  std::optional<uint64_t> body_cap;                  // in place of the client's
  // Streams the body here instead of keeping it; false stops the transfer (a Body error).
  std::function<bool(std::string_view chunk)> on_body;
  // The guard's answer for the first address when the caller already ran the guard on it.
  std::optional<DestinoVerificado> checked;
  // Once a stop is requested the exchange ends, whether it is connecting, sending, waiting for the
  // head or reading the body (libcurl looks at it at least once a second): an error with `stopped`
  // set and the cause kStopped.
  std::stop_token stop;

  HttpRequest() : url(*Url::parse("about:blank")) {}
  explicit HttpRequest(Url u, std::string m = "GET") : method(std::move(m)), url(std::move(u)) {}
};

struct HttpResponse {
  uint16_t status = 0;
  std::string reason;          // the standard phrase of `status`
  Url url;                     // the address that gave this response, after redirects
  std::vector<Header> headers; // in the order received, names as sent
  std::string body;            // empty when the request streamed it
  uint64_t body_bytes = 0;     // bytes of the body as delivered
  std::vector<Url> requested;  // every address requested in the exchange, the first first

  HttpResponse() : url(*Url::parse("about:blank")) {}
  bool success() const { return status >= 200 && status < 300; }
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8, each invalid sequence replaced by U+FFFD.
  std::string text() const;
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>, HttpError> build(HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and follows redirects; blocks until the body is read or the exchange fails.
  Result<HttpResponse, HttpError> send(HttpRequest request);
  Result<HttpResponse, HttpError> get(const Url& url) { return send(HttpRequest(url)); }

  const HttpClientConfig& config() const { return config_; }

 private:
  explicit HttpClient(HttpClientConfig c) : config_(std::move(c)) {}
  struct Exchange;
  struct Hop;
  // The steps of send(): the exchange set up (headers, deadline, the first address guarded), one
  // hop on the wire (pinned to the checked addresses), the next hop decided (limit, guard, method,
  // credentials), the last answer turned into the response.
  Result<Exchange, HttpError> start(HttpRequest req);
  Result<Hop, HttpError> perform_hop(Exchange& ex);
  Result<void, HttpError> next_hop(Exchange& ex, long status, Url target);
  static HttpResponse finish(Exchange ex, Hop hop);
  void* acquire();
  void release(void* handle);

  HttpClientConfig config_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

// A module's one client: built on the first get(), kept for the life of the process. A failed build
// is kept too and answered by every later get() without trying again. Concurrent first calls wait
// for the one build.
class ClientCell {
 public:
  using Builder = std::function<Result<std::shared_ptr<HttpClient>>()>;
  Result<std::shared_ptr<HttpClient>> get(const Builder& build);

 private:
  std::once_flag once_;
  std::shared_ptr<HttpClient> client_;
  std::string error_;
};

}  // namespace zeva::net
