// The program's one URL type. A Url exists only once parsed, so an address that did not parse cannot
// travel further. The parser follows the WHATWG URL rules as browsers apply them, as far as this
// program needs them:
//   - special schemes (http, https, ws, wss, ftp, file): scheme and host lower-cased, default ports
//     dropped, "\" read as "/", "." and ".." path segments resolved;
//   - hosts: domain names (international names turned into punycode), IPv4 addresses in every
//     numeric form a browser accepts (0x7f.1, 2130706433, 0177.0.0.1), IPv6 addresses in brackets
//     (serialized compressed, lower-case);
//   - non-special schemes keep an opaque host or an opaque path ("about:blank", "mailto:x@y");
//   - relative references resolved against a base (Location headers).
// What it leaves out: Windows drive-letter quirks of file URLs, and the validation of punycode that
// an ASCII name already carries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zeva::net {

enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;  // serialized host
  std::optional<uint16_t> port;
  // Two opaque origins are never the same origin.
  bool same_as(const Origin& o) const {
    return !opaque && !o.opaque && scheme == o.scheme && host == o.host && port == o.port;
  }
  // "https://example.com:8443", or "null" for an opaque origin.
  std::string serialize() const;
};

class Url {
 public:
  // Parses an absolute address, or a reference relative to `base`. The error is a short English
  // description: "relative URL without a base", "invalid IPv4 address", "invalid port number", ...
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);
  // Resolves a reference (a Location header's value) against this address.
  Result<Url> join(std::string_view reference) const { return parse(reference, this); }

  // The whole address in serialized form.
  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::None; }
  // The serialized host: "example.com", "127.0.0.1", "[::1]"; empty when there is none.
  const std::string& host() const { return host_; }
  // The host without brackets, as name resolution and TLS need it.
  std::string hostname() const;
  std::optional<uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default port.
  std::optional<uint16_t> port_or_default() const;
  // The path as serialized ("/a/b", or the opaque path of "about:blank").
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // Path and query, as an HTTP request line carries them ("/" at least).
  std::string path_and_query() const;

  bool is_special() const;
  // The address of an IPv4 host in host byte order, or the eight pieces of an IPv6 host.
  uint32_t ipv4() const { return ipv4_; }
  const std::array<uint16_t, 8>& ipv6() const { return ipv6_; }

  Origin origin() const;
  bool same_origin(const Url& other) const { return origin().same_as(other.origin()); }

  // The same address without its fragment.
  Url without_fragment() const;

  bool operator==(const Url& o) const { return href_ == o.href_; }

 private:
  friend class UrlParser;
  void rebuild();

  std::string scheme_;
  std::string username_, password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  uint32_t ipv4_ = 0;
  std::array<uint16_t, 8> ipv6_{};
  std::optional<uint16_t> port_;
  std::vector<std::string> path_;            // segments of a hierarchical path
  std::optional<std::string> opaque_path_;   // set for "about:blank" and the like
  std::optional<std::string> query_, fragment_;
  std::string href_;
};

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Host parsers, shared with the address guard and the fuzz target.
// WHATWG IPv4 ("ends in a number" hosts): decimal, octal (leading 0), hex (0x), one to four parts.
Result<uint32_t> parse_ipv4(std::string_view host);
Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view text);
std::string serialize_ipv4(uint32_t addr);
// Compressed lower-case form without brackets, as URLs write it ("::ffff:7f00:1").
std::string serialize_ipv6(const std::array<uint16_t, 8>& pieces);
// A domain name to its ASCII form (lower case, punycode labels for international ones). The error
// is the URL parser's "invalid international domain name" text, or "invalid domain character" for a
// name that holds a NUL.
Result<std::string> domain_to_ascii(std::string_view domain);

// Whether the address's host lies under the reserved ".invalid" domain (RFC 2606: it never
// resolves). Not an address: false.
bool under_invalid_domain(std::string_view address);

}  // namespace zeva::net
