/*
 * Plays the recorder's side of an HTTP exchange. The server hands requests to answer, which checks
 * method and path and lets verifies compare the credentials with options_; only a request that
 * passes gets a stream number and a reply whose function writes the body. The static alert and
 * part build the bytes for such a function, framed with the boundary that answer announces. The
 * test may call on_stream while answer runs on a server thread, so stream_ is read and set under
 * mu_ and the counters are atomic.
 */
#include "peers/recorder/recorder_peer.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <map>

namespace zeva::test {
namespace {

constexpr std::string_view kBoundary = "limite-do-gravador";

// Lower-case hex, because Digest hashes text: ha1 and ha2 enter the outer hash as these 32
// characters, so upper-case digits would change the response.
std::string md5(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

std::string base64(std::string_view s) {
  // EVP_EncodeBlock ends its text with a NUL, hence the + 1; the length it returns leaves the NUL
  // out and the resize drops it. Five bytes give 4 * (7 / 3) + 1 = 9 bytes of room, of which 8
  // stay.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                                static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The parameters of a Digest authorization header (RFC 2617 auth-param list; quoted strings with
// backslash escapes).
std::optional<std::map<std::string, std::string>> digest_params(std::string_view h) {
  if (h.substr(0, 7) != "Digest ") return std::nullopt;
  h.remove_prefix(7);
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',')) ++i;
    const size_t eq = h.find('=', i);
    // A rest without '=' ends the list and keeps what was read so far; only a missing scheme or an
    // unclosed quote refuses the whole header.
    if (eq == std::string_view::npos) break;
    std::string name(h.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < h.size() && h[i] == '"') {
      ++i;
      while (i < h.size() && h[i] != '"') {
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // value.
        if (h[i] == '\\' && i + 1 < h.size()) ++i;
        value.push_back(h[i++]);
      }
      if (i >= h.size()) return std::nullopt;
      ++i;
    } else {
      const size_t end = h.find(',', i);
      // An unquoted value runs to the comma, spaces before it included. i stays on the comma,
      // which the next round skips.
      value = std::string(h.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end == std::string_view::npos ? h.size() : end;
    }
    out[name] = value;
  }
  return out;
}

// Compares whole items, not substrings: "auth-int, auth" lists it, "auth-int" alone does not.
bool lists_auth(std::string_view qop) {
  size_t i = 0;
  // With <= an empty list, or one that ends in a comma, still yields its empty item, since substr
  // accepts a start equal to the size. The last item leaves i at size + 1, which ends the loop.
  while (i <= qop.size()) {
    size_t end = qop.find(',', i);
    if (end == std::string_view::npos) end = qop.size();
    std::string_view item = qop.substr(i, end - i);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "auth") return true;
    i = end + 1;
  }
  return false;
}

}  // namespace

RecorderPeer::RecorderPeer() : RecorderPeer(Options{}) {}

namespace {
HttpServer::Options listening_at(const std::string& address) {
  HttpServer::Options o;
  o.address = address;
  return o;
}
}  // namespace

// Members are initialised in the order the class declares them: options_ comes before server_ and
// authorized_status_, so both read it and not o, which has been moved from.
RecorderPeer::RecorderPeer(Options o)
    : options_(std::move(o)), server_(listening_at(options_.address)), authorized_status_(options_.authorized_status) {
  server_.fallback([this](const SeenRequest& req) { return answer(req); });
}

// Takes effect from the next accepted request; a stream already answered keeps the function that
// answer copied for it.
void RecorderPeer::on_stream(std::function<void(StreamWriter&, int)> f) {
  std::lock_guard lk(mu_);
  stream_ = std::move(f);
}

std::string RecorderPeer::digest_response(std::string_view user, std::string_view realm, std::string_view password,
                                          std::string_view method, std::string_view uri, std::string_view nonce,
                                          std::optional<std::string_view> qop, std::string_view nc,
                                          std::string_view cnonce) {
  const std::string ha1 = md5(std::string(user) + ":" + std::string(realm) + ":" + std::string(password));
  const std::string ha2 = md5(std::string(method) + ":" + std::string(uri));
  // nc, cnonce and qop are hashed only when there is a qop; without one, the values passed for nc
  // and cnonce have no effect.
  if (qop) return md5(ha1 + ":" + std::string(nonce) + ":" + std::string(nc) + ":" + std::string(cnonce) + ":" + std::string(*qop) + ":" + ha2);
  return md5(ha1 + ":" + std::string(nonce) + ":" + ha2);
}

bool RecorderPeer::verifies(const std::string& authorization, const SeenRequest& req) const {
  const bool basic_ok = options_.auth != Auth::Digest;
  const bool digest_ok = options_.auth != Auth::Basic;
  // When both schemes are allowed, a Basic header that does not match falls through to
  // digest_params, which refuses it for its scheme name.
  if (basic_ok && authorization == "Basic " + base64(options_.user + ":" + options_.password)) return true;
  if (!digest_ok) return false;
  auto p = digest_params(authorization);
  if (!p) return false;
  auto get = [&](const char* k) { auto it = p->find(k); return it == p->end() ? std::optional<std::string>() : it->second; };
  // A missing parameter is an empty optional and never equals a string, so leaving one out refuses
  // the request. opaque is itself optional: if the challenge offered none, the client must send
  // none.
  if (get("username") != options_.user || get("realm") != options_.realm || get("nonce") != options_.nonce ||
      get("uri") != req.target || get("opaque") != options_.opaque)
    return false;
  std::optional<std::string_view> qop;
  const auto q = get("qop");
  // The challenge decides, not the client: once it lists auth, a response without qop, nc and
  // cnonce is refused, and when it does not, sending one of them is refused too.
  if (lists_auth(options_.qop)) {
    if (q != "auth" || !get("nc") || !get("cnonce")) return false;
    qop = "auth";
  } else if (q || get("nc") || get("cnonce")) {
    return false;
  }
  // Only nc and cnonce come from the client's header; the rest comes from the options and the
  // request itself, so a response made for another method or target fails.
  return get("response") == digest_response(options_.user, options_.realm, options_.password, req.method, req.target,
                                             options_.nonce, qop, get("nc").value_or(""), get("cnonce").value_or(""));
}

Reply RecorderPeer::answer(const SeenRequest& req) {
  if (req.method != "GET" || req.path() != "/ISAPI/Event/notification/alertStream") return Reply::status_only(404);
  const auto authorization = req.header("authorization");
  if (!authorization || !verifies(*authorization, req)) {
    if (authorization) ++refused_;
    Reply r = Reply::status_only(401, "<html>401 Unauthorized</html>");
    const std::string basic = "Basic realm=\"" + options_.realm + "\"";
    std::string digest = "Digest realm=\"" + options_.realm + "\", ";
    if (!options_.qop.empty()) digest += "qop=\"" + options_.qop + "\", ";
    digest += "nonce=\"" + options_.nonce + "\"";
    if (options_.opaque) digest += ", opaque=\"" + *options_.opaque + "\"";
    // With BasicAndDigest both conditions hold, and the reply carries two WWW-Authenticate
    // headers, Basic first.
    if (options_.auth != Auth::Digest) r.headers.emplace_back("WWW-Authenticate", basic);
    if (options_.auth != Auth::Basic) r.headers.emplace_back("WWW-Authenticate", digest);
    return r;
  }
  // Looked at only after the credentials verify, so wrong ones still get 401 whatever status is
  // set. Replies other than 200 do not count as streams.
  if (const int status = authorized_status_.load(); status != 200) return Reply::status_only(status);
  const int n = ++streams_;
  Reply r;
  r.headers.emplace_back("Content-Type", "multipart/mixed; boundary=" + std::string(kBoundary));
  std::function<void(StreamWriter&, int)> f;
  {
    // Copied under the lock but called outside it, because a stream can last long and on_stream
    // would wait for it to end.
    std::lock_guard lk(mu_);
    f = stream_;
  }
  r.stream = [f, n](StreamWriter& w) {
    if (f) return f(w, n);
    while (w.pause(std::chrono::milliseconds(5))) {
    }
  };
  return r;
}

std::string RecorderPeer::alert(std::string_view type, std::optional<std::string_view> state,
                                std::optional<std::string_view> channel, std::string_view channel_tag) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<EventNotificationAlert version=\"2.0\">\r\n";
  x += "<ipAddress>192.168.0.64</ipAddress>\r\n<portNo>80</portNo>\r\n";
  // Values go into the XML unescaped, so callers pass text that is already valid there.
  if (channel) x += "<" + std::string(channel_tag) + ">" + std::string(*channel) + "</" + std::string(channel_tag) + ">\r\n";
  x += "<dateTime>2024-05-10T14:03:22-03:00</dateTime>\r\n<activePostCount>1</activePostCount>\r\n";
  x += "<eventType>" + std::string(type) + "</eventType>\r\n";
  if (state) x += "<eventState>" + std::string(*state) + "</eventState>\r\n";
  x += "<eventDescription>Motion alarm</eventDescription>\r\n</EventNotificationAlert>";
  return x;
}

// Content-Length counts the XML alone; the line break after it belongs to the boundary that
// follows. No closing boundary is written, so parts can be sent one after another.
std::string RecorderPeer::part(std::string_view xml) {
  return "--" + std::string(kBoundary) + "\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: " +
         std::to_string(xml.size()) + "\r\n\r\n" + std::string(xml) + "\r\n";
}

}  // namespace zeva::test
