#include "net/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zeva::net {
namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

std::string_view reason_phrase(uint16_t s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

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

// The state of one request on the wire, reached from libcurl's callbacks.
struct HttpClient::Hop {
  const HttpRequest* req = nullptr;
  uint64_t cap = 0;
  std::string body;
  uint64_t body_bytes = 0;
  bool too_large = false;
  bool stopped_by_reader = false;
  std::vector<Header> headers;
  bool head_seen = false;
  // Upload state.
  size_t upload_pos = 0;
  std::string upload_error;
  // The addresses a connection may go to; empty means no restriction (unguarded client).
  const std::vector<IpAddress>* allowed = nullptr;
  bool connect_refused = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  static size_t on_write(char* data, size_t size, size_t n, void* ud) {
    auto* h = static_cast<Hop*>(ud);
    size_t len = size * n;
    h->body_bytes += len;
    if (h->req->on_body) {
      if (!h->req->on_body(std::string_view(data, len))) {
        h->stopped_by_reader = true;
        return 0;
      }
      return len;
    }
    // Keep at most cap + 1 bytes: one byte past the cap is enough to know that it was passed.
    uint64_t room = h->cap + 1 - h->body.size();
    if (len > room) {
      h->body.append(data, room);
      h->body_bytes = h->body.size();
      h->too_large = true;
      return 0;
    }
    h->body.append(data, len);
    if (h->body.size() > h->cap) {
      h->too_large = true;
      return 0;
    }
    return len;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* ud) {
    auto* h = static_cast<Hop*>(ud);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (starts_with(line, "HTTP/")) {
      // A new response head (an interim 100 Continue came first, or this is the first).
      h->headers.clear();
      h->head_seen = true;
      return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      h->headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ws(line.substr(colon + 1)))});
    }
    return size * n;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* ud) {
    auto* h = static_cast<Hop*>(ud);
    size_t max = size * n;
    if (h->req->body_reader) {
      auto r = h->req->body_reader(buf, max);
      if (!r) {
        h->upload_error = r.error();
        return CURL_READFUNC_ABORT;
      }
      return *r;
    }
    size_t left = h->req->body.size() - h->upload_pos;
    size_t take = std::min(left, max);
    std::memcpy(buf, h->req->body.data() + h->upload_pos, take);
    h->upload_pos += take;
    return take;
  }

  static curl_socket_t on_open_socket(void* ud, curlsocktype, curl_sockaddr* addr) {
    auto* h = static_cast<Hop*>(ud);
    if (h->allowed) {
      auto a = IpAddress::from_sockaddr(&addr->addr);
      bool ok = a && std::find(h->allowed->begin(), h->allowed->end(), *a) != h->allowed->end();
      if (!ok) {
        h->connect_refused = true;
        return CURL_SOCKET_BAD;
      }
    }
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }
};

Result<std::shared_ptr<HttpClient>, HttpError> HttpClient::build(HttpClientConfig config) {
  HttpError err;
  err.kind = HttpErrorKind::Builder;
  if (!curl_ready()) {
    err.cause = "libcurl could not be initialised";
    return unexpected(err);
  }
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

Result<HttpResponse, HttpError> HttpClient::send(HttpRequest req) {
  auto failure = [](HttpErrorKind kind, std::string url, std::string cause) {
    HttpError e;
    e.kind = kind;
    e.url = std::move(url);
    e.cause = std::move(cause);
    return unexpected(std::move(e));
  };

  const auto timeout = req.timeout ? req.timeout : config_.timeout;
  const bool has_deadline = timeout.has_value();
  const Clock::time_point deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  const uint64_t cap = std::min<uint64_t>(req.body_cap.value_or(config_.body_cap), uint64_t{1} << 62);

  std::vector<Url> requested;
  std::optional<DestinoVerificado> checked = std::move(req.checked);
  // The caller's answer counts only for the address it was given for.
  if (checked && config_.guard && (checked->host != req.url.hostname() ||
                                   checked->port != req.url.port_or_default().value_or(80)))
    checked.reset();

  for (;;) {
    const Url current = req.url;
    const std::string href = current.without_fragment().href();
    requested.push_back(current);

    if (current.scheme() != "http" && current.scheme() != "https")
      return failure(HttpErrorKind::Builder, href, fmt::format("URL scheme is not allowed: {}", current.scheme()));

    if (config_.guard && !checked) {
      auto g = config_.guard->validar(current);
      if (!g) return failure(HttpErrorKind::Refused, href, g.error());
      checked = std::move(g).value();
    }

    long remaining_ms = 0;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        HttpError e;
        e.kind = HttpErrorKind::Request;
        e.url = href;
        e.cause = "operation timed out";
        e.timed_out = true;
        return unexpected(std::move(e));
      }
      remaining_ms = static_cast<long>(left);
    }

    CURL* c = static_cast<CURL*>(acquire());
    if (!c) return failure(HttpErrorKind::Builder, href, "curl_easy_init failed");
    struct Releaser {
      HttpClient* self;
      CURL* c;
      ~Releaser() { self->release(c); }
    } releaser{this, c};

    Hop hop;
    hop.req = &req;
    hop.cap = cap;

    CurlSlist headers, resolve;
    bool built = true;
    auto has_header = [&](std::string_view name) {
      for (const auto& h : req.headers)
        if (ascii_iequals(h.name, name)) return true;
      return false;
    };
    for (const auto& h : config_.default_headers)
      if (!has_header(h.name)) built = built && headers.add(h.name + ": " + h.value);
    for (const auto& h : req.headers) {
      if (h.name.find_first_of(":\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
        return failure(HttpErrorKind::Builder, href, "invalid header");
      built = built && headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    const bool has_body = req.body_reader || !req.body.empty();
    if (has_body) built = built && headers.add("Expect:");
    if (!built) return failure(HttpErrorKind::Builder, href, "out of memory");

    curl_easy_setopt(c, CURLOPT_URL, href.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, hop.errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    if (config_.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, config_.user_agent->c_str());
    if (has_deadline) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, remaining_ms);
    if (config_.connect_timeout)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout->count()));
    if (config_.stall_timeout) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.stall_timeout->count()));
    }
    if (config_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, config_.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Hop::on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Hop::on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hop);

    if (config_.guard || config_.no_proxy) {
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    }
    if (config_.guard) {
      // Connect only to what the guard checked: the name is pinned to those addresses, the socket
      // callback refuses any other, and no proxy of the environment stands in between.
      hop.allowed = &checked->enderecos;
      if (current.host_kind() == HostKind::Domain) {
        std::string addrs;
        for (size_t i = 0; i < checked->enderecos.size(); ++i) {
          if (i) addrs.push_back(',');
          addrs += checked->enderecos[i].to_uri_host();
        }
        // libcurl looks a name up without its trailing dots: pin both spellings.
        std::string name = current.hostname();
        std::string bare = name;
        while (!bare.empty() && bare.back() == '.') bare.pop_back();
        bool ok = resolve.add(fmt::format("{}:{}:{}", name, checked->port, addrs));
        if (bare != name && !bare.empty()) ok = ok && resolve.add(fmt::format("{}:{}:{}", bare, checked->port, addrs));
        if (!ok) return failure(HttpErrorKind::Builder, href, "out of memory");
        curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.list);
      }
    }

    if (has_body) {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &Hop::on_read);
      curl_easy_setopt(c, CURLOPT_READDATA, &hop);
      curl_off_t size = req.body_reader ? static_cast<curl_off_t>(req.body_size) : static_cast<curl_off_t>(req.body.size());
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

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    if (hop.too_large) {
      HttpError e;
      e.kind = HttpErrorKind::TooLarge;
      e.url = href;
      e.bytes = hop.body.size();
      return unexpected(std::move(e));
    }
    if (rc != CURLE_OK) {
      std::string cause = hop.errbuf[0] ? std::string(hop.errbuf) : std::string(curl_easy_strerror(rc));
      if (hop.connect_refused) cause = "connection to an address the guard did not check was refused";
      if (!hop.upload_error.empty()) cause = hop.upload_error;
      if (hop.stopped_by_reader) cause = "the body's reader stopped the transfer";
      HttpError e;
      e.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      if (e.timed_out) cause = "operation timed out";
      e.cause = std::move(cause);
      if (status != 0 && hop.head_seen) {
        e.kind = HttpErrorKind::Body;
      } else {
        e.kind = HttpErrorKind::Request;
        e.url = href;
      }
      return unexpected(std::move(e));
    }

    auto location = [&]() -> std::optional<std::string> {
      for (const auto& h : hop.headers)
        if (ascii_iequals(h.name, "location")) return h.value;
      return std::nullopt;
    }();
    if (is_redirect(status) && location && config_.redirects.max_requests > 1) {
      auto target = current.join(*location);
      if (target) {
        if (target->scheme() != "http" && target->scheme() != "https")
          return failure(HttpErrorKind::Redirect, href, fmt::format("URL scheme is not allowed: {}", target->scheme()));
        if (requested.size() >= config_.redirects.max_requests)
          return failure(HttpErrorKind::Redirect, href, config_.redirects.too_many);
        checked.reset();
        if (config_.guard) {
          auto g = config_.guard->validar(*target);
          if (!g) return failure(HttpErrorKind::Redirect, href, "redirect bloqueado: " + g.error());
          checked = std::move(g).value();
        }
        bool keep_method = status == 307 || status == 308;
        if (keep_method && req.body_reader)
          return failure(HttpErrorKind::Redirect, href, "a streamed body cannot be sent again");
        // 303 turns any method but HEAD into GET; 301 and 302 turn POST into GET, as browsers do.
        bool to_get = (status == 303 && req.method != "HEAD") || (!keep_method && req.method == "POST");
        if (to_get) {
          // The body goes, and with it the headers that described it.
          std::erase_if(req.headers, [](const Header& h) { return starts_with(ascii_lower(h.name), "content-"); });
          req.method = "GET";
          req.body.clear();
          req.body_reader = nullptr;
          req.body_size = 0;
        }
        if (!target->same_origin(current)) {
          std::erase_if(req.headers, [](const Header& h) { return sensitive_header(h.name); });
        }
        req.url = std::move(target).value();
        continue;
      }
      // A Location that does not parse leaves the redirect answer as the response.
    }

    HttpResponse r;
    r.status = static_cast<uint16_t>(status);
    r.reason = std::string(reason_phrase(r.status));
    r.url = current;
    r.headers = std::move(hop.headers);
    r.body = std::move(hop.body);
    r.body_bytes = hop.body_bytes;
    r.requested = std::move(requested);
    return r;
  }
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
