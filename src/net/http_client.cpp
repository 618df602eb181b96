#include "net/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zeva::net {
namespace {

using Clock = std::chrono::steady_clock;

// A followed redirect's body is read and dropped up to this many bytes, so that its connection can
// serve the next hop; a longer one is cut off and its connection closed.
constexpr uint64_t kRedirectBodyDrain = 64 * 1024;

bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that must not follow a redirect to another origin.
bool sensitive_header(std::string_view name) {
  return ascii_iequals(name, "authorization") || ascii_iequals(name, "cookie") ||
         ascii_iequals(name, "proxy-authorization");
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool add(const std::string& s) {
    curl_slist* n = curl_slist_append(list, s.c_str());
    if (!n) return false;
    list = n;
    return true;
  }
};

HttpError http_error(HttpErrorKind kind, std::string url, std::string cause) {
  HttpError e;
  e.kind = kind;
  e.url = std::move(url);
  e.cause = std::move(cause);
  return e;
}

Unexpected<HttpError> failure(HttpErrorKind kind, std::string url, std::string cause) {
  return unexpected(http_error(kind, std::move(url), std::move(cause)));
}

Unexpected<HttpError> timed_out(std::string url) {
  HttpError e = http_error(HttpErrorKind::Request, std::move(url), "operation timed out");
  e.timed_out = true;
  return unexpected(std::move(e));
}

// The code of a status line ("HTTP/1.1 302 Found", "HTTP/2 200"); 0 when it holds none.
long status_of(std::string_view line) {
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long v = 0;
  auto [end, ec] = std::from_chars(line.data() + sp + 1, line.data() + line.size(), v);
  (void)end;
  return ec == std::errc() ? v : 0;
}

// The state of one hop on the wire, reached from libcurl's callbacks.
struct Transfer {
  const HttpRequest* req = nullptr;
  const Url* url = nullptr;
  bool follows_redirects = false;
  uint64_t cap = 0;

  long status = 0;
  std::vector<Header> headers;
  bool head_done = false;
  // Set once the head of a redirect this client follows is in: its body is dropped, never streamed
  // and never counted against the cap.
  std::optional<Url> redirect_to;
  uint64_t drained = 0;

  std::string body;
  uint64_t body_bytes = 0;
  bool too_large = false;
  bool stopped_by_reader = false;
  bool stopped = false;  // by the request's stop token
  size_t upload_pos = 0;
  std::string upload_error;
  // The addresses a connection may go to; null means no restriction (unguarded client).
  const std::vector<IpAddress>* allowed = nullptr;
  bool connect_refused = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  void end_of_head() {
    head_done = true;
    if (!follows_redirects || !is_redirect(status)) return;
    for (const auto& h : headers) {
      if (!ascii_iequals(h.name, "location")) continue;
      // A Location that does not parse leaves the redirect answer as the response.
      if (auto target = url->join(h.value)) redirect_to = std::move(target).value();
      return;
    }
  }

  static size_t on_header(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (starts_with(line, "HTTP/")) {
      // A new response head (an interim 100 Continue came first, or this is the first).
      t->headers.clear();
      t->head_done = false;
      t->status = status_of(line);
      return size * n;
    }
    if (line.empty()) {
      // The blank line after a head; trailers after a chunked body end with one too.
      if (!t->head_done && t->status >= 200) t->end_of_head();
      return size * n;
    }
    auto colon = line.find(':');
    if (!t->head_done && colon != std::string_view::npos && colon > 0)
      t->headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ws(line.substr(colon + 1)))});
    return size * n;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    if (t->redirect_to) {
      t->drained += len;
      return t->drained > kRedirectBodyDrain ? 0 : len;
    }
    t->body_bytes += len;
    if (t->req->on_body) {
      if (!t->req->on_body(std::string_view(data, len))) {
        t->stopped_by_reader = true;
        return 0;
      }
      return len;
    }
    // Keep at most cap + 1 bytes: one byte past the cap is enough to know that it was passed.
    const uint64_t room = t->cap + 1 - t->body.size();
    if (len > room) {
      t->body.append(data, room);
      t->body_bytes = t->body.size();
      t->too_large = true;
      return 0;
    }
    t->body.append(data, len);
    if (t->body.size() > t->cap) {
      t->too_large = true;
      return 0;
    }
    return len;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t max = size * n;
    if (t->req->body_reader) {
      auto r = t->req->body_reader(buf, max);
      if (!r) {
        t->upload_error = r.error();
        return CURL_READFUNC_ABORT;
      }
      return *r;
    }
    const size_t take = std::min(t->req->body.size() - t->upload_pos, max);
    std::memcpy(buf, t->req->body.data() + t->upload_pos, take);
    t->upload_pos += take;
    return take;
  }

  static int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(ud);
    if (!t->req->stop.stop_requested()) return 0;
    t->stopped = true;
    return 1;
  }

  static curl_socket_t on_open_socket(void* ud, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->allowed) {
      auto a = IpAddress::from_sockaddr(&addr->addr);
      if (!a || std::find(t->allowed->begin(), t->allowed->end(), *a) == t->allowed->end()) {
        t->connect_refused = true;
        return CURL_SOCKET_BAD;
      }
    }
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }
};

// The request's headers with the client's defaults merged in (a name the request sets wins), so
// that every later rule (credentials dropped across origins, a dropped body's headers) treats both
// alike. A name or value that could end the line is refused.
Result<std::vector<Header>, HttpError> request_headers(const HttpClientConfig& config, const HttpRequest& req,
                                                       const std::string& href) {
  auto set_by_request = [&](std::string_view name) {
    return std::any_of(req.headers.begin(), req.headers.end(), [&](const Header& h) { return ascii_iequals(h.name, name); });
  };
  std::vector<Header> out;
  for (const auto& h : config.default_headers)
    if (!set_by_request(h.name)) out.push_back(h);
  out.insert(out.end(), req.headers.begin(), req.headers.end());
  for (const auto& h : out)
    if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
      return failure(HttpErrorKind::Builder, href, "invalid header");
  return out;
}

// The header lines libcurl sends. An empty value is written "Name;", libcurl's form for sending it.
Result<void, HttpError> header_lines(CurlSlist& lines, const HttpRequest& req, bool has_body, const std::string& href) {
  bool ok = true;
  for (const auto& h : req.headers) ok = ok && lines.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  if (has_body) ok = ok && lines.add("Expect:");
  if (!ok) return failure(HttpErrorKind::Builder, href, "out of memory");
  return {};
}

// Connect only to what the guard checked: the name is pinned to those addresses, the socket
// callback refuses any other, and no proxy of the environment stands in between.
Result<void, HttpError> pin_to_checked(CURL* c, CurlSlist& resolve, const Url& url, const DestinoVerificado& checked,
                                       const std::string& href) {
  if (url.host_kind() != HostKind::Domain) return {};
  std::string addrs;
  for (size_t i = 0; i < checked.enderecos.size(); ++i) {
    if (i) addrs.push_back(',');
    addrs += checked.enderecos[i].to_uri_host();
  }
  // libcurl looks a name up without its trailing dots: pin both spellings.
  const std::string name = url.hostname();
  std::string bare = name;
  while (!bare.empty() && bare.back() == '.') bare.pop_back();
  bool ok = resolve.add(fmt::format("{}:{}:{}", name, checked.port, addrs));
  if (bare != name && !bare.empty()) ok = ok && resolve.add(fmt::format("{}:{}:{}", bare, checked.port, addrs));
  if (!ok) return failure(HttpErrorKind::Builder, href, "out of memory");
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.list);
  return {};
}

void set_method(CURL* c, const HttpRequest& req, bool has_body, Transfer& t) {
  if (has_body) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    const auto size = static_cast<curl_off_t>(req.body_reader ? req.body_size : req.body.size());
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, size);
    if (req.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// A failed transfer in the client's words: a failure after the head is a body error.
HttpError transfer_error(CURLcode rc, long status, const Transfer& t, const std::string& href) {
  std::string cause = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  if (t.connect_refused) cause = "connection to an address the guard did not check was refused";
  if (!t.upload_error.empty()) cause = t.upload_error;
  if (t.stopped_by_reader) cause = "the body's reader stopped the transfer";
  if (t.stopped) cause = std::string(kStopped);
  const bool late = status != 0 && t.status != 0;
  HttpError e = http_error(late ? HttpErrorKind::Body : HttpErrorKind::Request, late ? "" : href, std::move(cause));
  e.stopped = t.stopped;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    e.timed_out = true;
    e.cause = "operation timed out";
  }
  return e;
}

}  // namespace

// A request on its way from hop to hop: what the next hop sends, and what the exchange has seen.
struct HttpClient::Exchange {
  HttpRequest req;  // its headers hold the client's defaults too
  std::vector<Url> requested;
  std::optional<DestinoVerificado> checked;  // the guard's answer for req.url
  std::optional<Clock::time_point> deadline;
  uint64_t cap = 0;
};

// What one hop brought back.
struct HttpClient::Hop {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
  uint64_t body_bytes = 0;
  std::optional<Url> redirect_to;  // a redirect this client follows
};

std::string HttpError::text() const {
  auto with_url = [&](std::string_view what) {
    return url.empty() ? std::string(what) : fmt::format("{} for url ({})", what, url);
  };
  switch (kind) {
    case HttpErrorKind::Builder: return "builder error";
    case HttpErrorKind::Refused: return cause;
    case HttpErrorKind::Request: return with_url("error sending request");
    case HttpErrorKind::Redirect: return with_url("error following redirect");
    case HttpErrorKind::Body: return "request or response body error";
    case HttpErrorKind::TooLarge: return fmt::format("response too large: {} bytes", bytes);
  }
  return "error";
}

std::string HttpError::describe() const {
  std::string t = text();
  if (cause.empty() || kind == HttpErrorKind::Refused) return t;
  return t + ": " + cause;
}

RedirectPolicy RedirectPolicy::politica_de_redirect(size_t limite) {
  return {limite, fmt::format("mais de {} redirects", limite)};
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::string HttpResponse::text() const { return utf8_lossy(body); }

Result<std::shared_ptr<HttpClient>, HttpError> HttpClient::build(HttpClientConfig config) {
  if (!curl_ready()) return failure(HttpErrorKind::Builder, "", "libcurl could not be initialised");
  if (config.redirects.max_requests == 0) config.redirects.max_requests = 1;
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(config)));
}

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::acquire() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      curl_easy_reset(static_cast<CURL*>(h));  // keeps the handle's live connections
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::release(void* h) {
  std::lock_guard lk(mu_);
  if (idle_.size() < 8) idle_.push_back(h);
  else curl_easy_cleanup(static_cast<CURL*>(h));
}

Result<HttpResponse, HttpError> HttpClient::send(HttpRequest request) {
  Exchange ex = TRY(start(std::move(request)));
  for (;;) {
    Hop hop = TRY(perform_hop(ex));
    if (!hop.redirect_to) return finish(std::move(ex), std::move(hop));
    TRY_VOID(next_hop(ex, hop.status, std::move(*hop.redirect_to)));
  }
}

Result<HttpClient::Exchange, HttpError> HttpClient::start(HttpRequest req) {
  Exchange ex;
  const std::string href = req.url.without_fragment().href();
  if (req.url.scheme() != "http" && req.url.scheme() != "https")
    return failure(HttpErrorKind::Builder, href, fmt::format("URL scheme is not allowed: {}", req.url.scheme()));
  req.headers = TRY(request_headers(config_, req, href));
  if (auto timeout = req.timeout ? req.timeout : config_.timeout) ex.deadline = Clock::now() + *timeout;
  ex.cap = std::min<uint64_t>(req.body_cap.value_or(config_.body_cap), uint64_t{1} << 62);
  // The caller's answer counts only for the address it was given for.
  ex.checked = std::move(req.checked);
  if (ex.checked && (ex.checked->host != req.url.hostname() || ex.checked->port != req.url.port_or_default().value_or(80)))
    ex.checked.reset();
  if (config_.guard && !ex.checked)
    ex.checked = TRY(config_.guard->validar(req.url).transform_error(
        [&](std::string why) { return http_error(HttpErrorKind::Refused, href, std::move(why)); }));
  ex.req = std::move(req);
  return ex;
}

Result<HttpClient::Hop, HttpError> HttpClient::perform_hop(Exchange& ex) {
  const HttpRequest& req = ex.req;
  const std::string href = req.url.without_fragment().href();
  ex.requested.push_back(req.url);

  long remaining_ms = 0;
  if (ex.deadline) {
    remaining_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*ex.deadline - Clock::now()).count());
    if (remaining_ms <= 0) return timed_out(href);
  }

  if (req.stop.stop_requested()) {
    HttpError e = http_error(HttpErrorKind::Request, href, std::string(kStopped));
    e.stopped = true;
    return unexpected(std::move(e));
  }
  CURL* c = static_cast<CURL*>(acquire());
  if (!c) return failure(HttpErrorKind::Builder, href, "curl_easy_init failed");
  struct Releaser {
    HttpClient* self;
    CURL* c;
    ~Releaser() { self->release(c); }
  } releaser{this, c};

  Transfer t;
  t.req = &req;
  t.url = &req.url;
  t.follows_redirects = config_.redirects.max_requests > 1;
  t.cap = ex.cap;

  const bool has_body = req.body_reader || !req.body.empty();
  CurlSlist headers, resolve;
  TRY_VOID(header_lines(headers, req, has_body, href));

  curl_easy_setopt(c, CURLOPT_URL, href.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  if (config_.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, config_.user_agent->c_str());
  if (ex.deadline) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, remaining_ms);
  if (config_.connect_timeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout->count()));
  if (config_.stall_timeout) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.stall_timeout->count()));
  }
  if (config_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, config_.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  if (req.stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  if (config_.guard || config_.no_proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (config_.guard) {
    t.allowed = &ex.checked->enderecos;
    TRY_VOID(pin_to_checked(c, resolve, req.url, *ex.checked, href));
  }
  set_method(c, req, has_body, t);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  Hop hop;
  hop.status = status;
  // Once a followed redirect's head is in, nothing that happens to its body matters.
  if (t.redirect_to) {
    hop.redirect_to = std::move(t.redirect_to);
    return hop;
  }
  if (t.too_large) {
    HttpError e = http_error(HttpErrorKind::TooLarge, href, "");
    e.bytes = t.body.size();
    return unexpected(std::move(e));
  }
  if (rc != CURLE_OK) return unexpected(transfer_error(rc, status, t, href));
  hop.headers = std::move(t.headers);
  hop.body = std::move(t.body);
  hop.body_bytes = t.body_bytes;
  return hop;
}

Result<void, HttpError> HttpClient::next_hop(Exchange& ex, long status, Url target) {
  HttpRequest& req = ex.req;
  const std::string href = req.url.without_fragment().href();
  auto refused = [&](std::string cause) { return http_error(HttpErrorKind::Redirect, href, std::move(cause)); };
  auto blocked = [&](std::string why) { return refused("redirect bloqueado: " + why); };

  // The hop limit before the target: past the limit every redirect reads the same.
  if (ex.requested.size() >= config_.redirects.max_requests) return unexpected(refused(config_.redirects.too_many));
  ex.checked.reset();
  if (config_.guard) ex.checked = TRY(config_.guard->validar(target).transform_error(blocked));
  else TRY_VOID(rede_segura::validar_esquema(target).transform_error(blocked));

  const bool keep_method = status == 307 || status == 308;
  if (keep_method && req.body_reader) return unexpected(refused("a streamed body cannot be sent again"));
  // 303 turns any method but HEAD into GET; 301 and 302 turn POST into GET, as browsers do.
  if ((status == 303 && req.method != "HEAD") || (!keep_method && req.method == "POST")) {
    // The body goes, and with it the headers that described it.
    std::erase_if(req.headers, [](const Header& h) { return starts_with(ascii_lower(h.name), "content-"); });
    req.method = "GET";
    req.body.clear();
    req.body_reader = nullptr;
    req.body_size = 0;
  }
  if (!target.same_origin(req.url)) std::erase_if(req.headers, [](const Header& h) { return sensitive_header(h.name); });
  req.url = std::move(target);
  return {};
}

HttpResponse HttpClient::finish(Exchange ex, Hop hop) {
  HttpResponse r;
  r.status = static_cast<uint16_t>(hop.status);
  r.reason = std::string(reason_phrase(r.status));
  r.url = std::move(ex.req.url);
  r.headers = std::move(hop.headers);
  r.body = std::move(hop.body);
  r.body_bytes = hop.body_bytes;
  r.requested = std::move(ex.requested);
  return r;
}

Result<std::shared_ptr<HttpClient>> ClientCell::get(const Builder& build) {
  std::call_once(once_, [&] {
    auto r = build();
    if (r) client_ = std::move(r).value();
    else error_ = std::move(r).error();
  });
  if (client_) return client_;
  return fail(error_);
}

}  // namespace zeva::net
