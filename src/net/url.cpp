/*
 * Turns a text address into normalized parts plus one canonical string, and derives views such as
 * the origin and the request path from those parts. Url::parse hands the text to UrlParser::run,
 * which trims it, looks for a scheme and picks the branch that reads an authority, a path or a
 * reference to the base. Path text then goes through rest_of, which splits off fragment and query
 * and resolves dot segments, while parse_host settles the kind of host. They all fill one Url
 * passed by reference, and rebuild runs last because href_ is composed from the finished parts.
 */
#include "net/url.hpp"

#include <idn2.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zeva::net {
namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kCannotBeBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadIdna = "invalid international domain name";

bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  unsigned char l = c | 0x20;
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// Percent-encode sets of the URL standard.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// The sets grow from one another: userinfo adds the characters that would otherwise end or split
// the authority, such as '/', ':' and '@', so an encoded user name cannot be read as a host when
// the address is parsed again.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

// Writes the bytes of `in` to `out`, replacing those in the set with %XX in upper-case hex. '%'
// belongs to none of the sets used here, so an escape already present passes through unchanged: "a
// b%20" becomes "a%20b%20".
void pct_encode(std::string& out, std::string_view in, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (in_set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}
std::string pct_encoded(std::string_view in, bool (*in_set)(unsigned char)) {
  std::string out;
  out.reserve(in.size());
  pct_encode(out, in, in_set);
  return out;
}

// Decodes one level only, since the output is not scanned again: "%2541" gives "%41". A '%'
// without two hex digits after it is kept as it stands.
std::string pct_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view raw) {
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string s;
  s.reserve(e - b);
  for (size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') s.push_back(raw[i]);
  return s;
}

// Position of the ':' that ends a scheme, if the input starts with one.
std::optional<size_t> scan_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == ':') return i;
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  return std::nullopt;
}

bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// WHATWG IPv4 number: "0x" hex, leading "0" octal, else decimal. Values above 2^32 are only flagged.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The hex prefix is tested before the octal rule because both begin with '0'. A bare "0x" leaves
  // no digits and counts as 0, and a lone "0" is too short for either prefix and reads as decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (unsigned char c : s) {
    int d = radix == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    // The cap below keeps this from wrapping: v is at most 2^40 before the step, and 2^40 * 16 +
    // 15 fits easily in 64 bits however many digits follow.
    v = v * radix + d;
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;  // large enough to fail every range test
  }
  return v;
}

// Decides whether a host must be an IPv4 address by its last label alone, ignoring one trailing
// dot. The test is wider than what parse_ipv4 accepts: "example.09" ends in digits, so it is
// handed over and then refused there instead of being taken as a name.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (size_t i = 2; i < last.size(); ++i)
      if (hex_value(last[i]) < 0) return false;
    return true;
  }
  return false;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// Up to three leading parts each give one byte and the last fills all that remain. For
// "192.168.257" the last part may be anything below 2^16, and 257 spreads over two bytes, giving
// 192.168.1.1. An empty part fails in ipv4_number, so nums is never empty below.
Result<uint32_t> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail(std::string(kBadIpv4));
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail(std::string(kBadIpv4));
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return fail(std::string(kBadIpv4));
  uint64_t last = nums.back();
  if (last >= (uint64_t{1} << (8 * (5 - nums.size())))) return fail(std::string(kBadIpv4));
  uint64_t v = last;
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

// Fills pieces from the left and remembers in `compress` where "::" stood, then moves the pieces
// read after it to the right end. Without "::" exactly eight pieces are required.
Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  auto bad = [] { return fail(std::string(kBadIpv6)); };
  size_t p = 0, n = in.size();
  int piece = 0, compress = -1;
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    // piece counts the "::" itself as one zero piece, so compress holds the index of the first
    // piece after it.
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < n && hex_value(in[p]) >= 0) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    // A dot means the digits just read as hex open an embedded IPv4 tail, so the position goes
    // back to read them again as decimal. The tail fills two pieces, hence no more than six may
    // precede it.
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int seen = 0;
      while (p < n) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return bad();
        }
        if (p >= n || !is_digit(in[p])) return bad();
        while (p < n && is_digit(in[p])) {
          int d = in[p] - '0';
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return bad();
          else v4 = v4 * 10 + d;
          if (v4 > 255) return bad();
          ++p;
        }
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= n) return bad();
    } else if (p < n) {
      return bad();
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first. For "::1" compress is 1 and piece 2,
    // so one swap exchanges a[7] and a[1] and the zeros fall in between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return a;
}

std::string serialize_ipv4(uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the run has already written its own ':', so one more completes "::"; at
      // index 0 nothing precedes it and both are written.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  // libidn2 reads a zero-terminated text: a NUL inside the name would end the name there, and what
  // follows it would silently leave the host. The URL standard refuses such a host anyway (ToASCII
  // keeps U+0000, a forbidden domain code point), so it is refused before any hand-over.
  if (domain.find('\0') != std::string_view::npos) return fail(std::string(kBadDomainChar));
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string lower = ascii_lower(domain);
    // A name already in punycode goes through the same checks as one written in Unicode, so that a
    // malformed "xn--" label is refused as browsers refuse it.
    bool punycode = starts_with(lower, "xn--") || lower.find(".xn--") != std::string::npos;
    if (!punycode) return lower;
  }
  if (!is_utf8(domain)) return fail(std::string(kBadIdna));
  const std::string in(domain);
  char* out = nullptr;
  // Non-transitional processing keeps letters such as the German sharp s as they are instead of
  // rewriting them to "ss", and the NFC flag makes composed and decomposed spellings give the same
  // name.
  int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || !out) {
    if (out) idn2_free(out);
    return fail(std::string(kBadIdna));
  }
  std::string res = ascii_lower(out);
  idn2_free(out);
  return res;
}

// The parser proper: the URL standard's state machine, written as the few shapes an address can
// take after its scheme.
class UrlParser {
 public:
  // u starts empty, and each branch sets the parts it reads. An error returns at once, so a
  // half-filled Url never reaches the caller.
  static Result<Url> run(std::string_view raw, const Url* base) {
    std::string s = preprocess(raw);
    Url u;
    auto colon = scan_scheme(s);
    if (colon) {
      u.scheme_ = ascii_lower(std::string_view(s).substr(0, *colon));
      std::string_view rest = std::string_view(s).substr(*colon + 1);
      if (u.scheme_ == "file") {
        TRY_VOID(file(u, rest, base && base->scheme_ == "file" ? base : nullptr));
      } else if (is_special_scheme(u.scheme_)) {
        // A base of the same scheme makes the rest a reference to it: only two slashes (of either
        // kind) start an authority; "http:/x" is the path "/x" on the base's host.
        if (base && base->scheme_ == u.scheme_ && !base->opaque_path_) {
          TRY_VOID(relative(u, rest, *base));
        } else {
          while (!rest.empty() && slash(rest[0], true)) rest.remove_prefix(1);
          TRY_VOID(authority_then_rest(u, rest, true));
        }
      } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        TRY_VOID(authority_then_rest(u, rest.substr(2), false));
      } else if (!rest.empty() && rest[0] == '/') {
        TRY_VOID(rest_of(u, rest, false, Mode::Absolute));
      } else {
        TRY_VOID(rest_of(u, rest, false, Mode::Opaque));
      }
    } else {
      if (!base) return fail(std::string(kNoBase));
      if (base->opaque_path_) {
        // An opaque path has no segments to merge with, so a fragment is the sole reference it
        // accepts; the base's path and query are kept.
        if (s.empty() || s[0] != '#') return fail(std::string(kCannotBeBase));
        u = *base;
        u.fragment_ = pct_encoded(std::string_view(s).substr(1), in_fragment_set);
        u.rebuild();
        return u;
      }
      u.scheme_ = base->scheme_;
      if (u.scheme_ == "file") TRY_VOID(file(u, s, base));
      else TRY_VOID(relative(u, s, *base));
    }
    u.rebuild();
    return u;
  }

 private:
  // Absolute: a path after an authority or starting with a slash. Merge: a reference's path added to
  // the base's (a bare "?q" or "#f" keeps the base's path). Fresh: a path state from the first
  // character, with nothing to keep. Opaque: "about:blank" and the like.
  enum class Mode { Absolute, Merge, Fresh, Opaque };

  static bool slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

  // Copies host, credentials and port but not scheme, path, query or fragment, which are set
  // separately. The host text and its numeric forms go together because ipv4() and ipv6() would
  // otherwise disagree with host().
  static void copy_authority(Url& u, const Url& b) {
    u.username_ = b.username_;
    u.password_ = b.password_;
    u.host_kind_ = b.host_kind_;
    u.host_ = b.host_;
    u.ipv4_ = b.ipv4_;
    u.ipv6_ = b.ipv6_;
    u.port_ = b.port_;
  }

  static Result<void> relative(Url& u, std::string_view s, const Url& b) {
    bool special = is_special_scheme(u.scheme_);
    // Two slashes replace the base's authority; with one slash or none it is kept. For special
    // schemes further slashes are skipped, so "///h/p" also names host h.
    if (s.size() >= 2 && slash(s[0], special) && slash(s[1], special)) {
      s.remove_prefix(2);
      if (special)
        while (!s.empty() && slash(s[0], true)) s.remove_prefix(1);
      return authority_then_rest(u, s, special);
    }
    copy_authority(u, b);
    if (!s.empty() && slash(s[0], special)) return rest_of(u, s, special, Mode::Absolute);
    return relative_path(u, s, b, special);
  }

  // A reference without a leading slash: "", "?q", "#f" or a path merged with the base's.
  static Result<void> relative_path(Url& u, std::string_view s, const Url& b, bool special) {
    u.path_ = b.path_;
    if (s.empty() || s[0] == '?' || s[0] == '#') {
      // A bare fragment or an empty reference keeps the base's query, while "?q" replaces it. The
      // base's fragment is not copied in either case.
      if (s.empty() || s[0] == '#') u.query_ = b.query_;
      if (s.empty()) return {};
      return rest_of(u, s, special, Mode::Merge);  // the path part is empty: only query/fragment
    }
    // The base's last segment is its file name and gives way to the reference: "c" against "/a/b"
    // gives "/a/c", and against "/a/b/", whose last segment is empty, "/a/b/c".
    if (!u.path_.empty()) u.path_.pop_back();
    return rest_of(u, s, special, Mode::Merge);
  }

  static Result<void> file(Url& u, std::string_view s, const Url* base) {
    if (s.size() >= 2 && slash(s[0], true) && slash(s[1], true)) {
      s.remove_prefix(2);
      size_t end = 0;
      while (end < s.size() && !slash(s[end], true) && s[end] != '?' && s[end] != '#') ++end;
      std::string_view host = s.substr(0, end);
      if (host.empty()) {
        u.host_kind_ = HostKind::Empty;
      } else {
        TRY_VOID(parse_host(u, host, true));
        if (u.host_kind_ == HostKind::Domain && u.host_ == "localhost") {
          u.host_kind_ = HostKind::Empty;
          u.host_.clear();
        }
      }
      return rest_of(u, s.substr(end), true, Mode::Absolute);
    }
    if (!s.empty() && slash(s[0], true)) {
      if (base) copy_authority(u, *base);
      else u.host_kind_ = HostKind::Empty;
      return rest_of(u, s, true, Mode::Absolute);
    }
    if (base) {
      copy_authority(u, *base);
      return relative_path(u, s, *base, true);
    }
    u.host_kind_ = HostKind::Empty;
    return rest_of(u, s, true, Mode::Fresh);
  }

  static Result<void> authority_then_rest(Url& u, std::string_view s, bool special) {
    size_t end = 0;
    while (end < s.size() && !slash(s[end], special) && s[end] != '?' && s[end] != '#') ++end;
    std::string_view auth = s.substr(0, end);
    std::string_view hostport = auth;
    bool had_userinfo = false;
    // The last '@' ends the user information, so the host is whatever follows it: in "a@b@c" the
    // user name is "a%40b" and the host "c".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      had_userinfo = true;
      std::string_view info = auth.substr(0, at);
      hostport = auth.substr(at + 1);
      auto c = info.find(':');
      u.username_ = pct_encoded(info.substr(0, c), in_userinfo_set);
      if (c != std::string_view::npos) u.password_ = pct_encoded(info.substr(c + 1), in_userinfo_set);
    }
    // The port starts at the first ':' outside brackets.
    size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (size_t i = 0; i < hostport.size(); ++i) {
      if (hostport[i] == '[') in_brackets = true;
      else if (hostport[i] == ']') in_brackets = false;
      else if (hostport[i] == ':' && !in_brackets) { colon = i; break; }
    }
    std::string_view host = hostport.substr(0, colon);
    if (host.empty()) {
      if (special || had_userinfo || colon != std::string_view::npos) return fail(std::string(kEmptyHost));
      u.host_kind_ = HostKind::Empty;
    } else {
      TRY_VOID(parse_host(u, host, special));
    }
    if (colon != std::string_view::npos) {
      std::string_view port = hostport.substr(colon + 1);
      if (!port.empty()) {
        uint32_t v = 0;
        for (unsigned char c : port) {
          if (!is_digit(c)) return fail(std::string(kBadPort));
          v = v * 10 + (c - '0');
          if (v > 65535) return fail(std::string(kBadPort));
        }
        if (default_port(u.scheme_) != std::optional<uint16_t>(static_cast<uint16_t>(v)))
          u.port_ = static_cast<uint16_t>(v);
      }
    }
    return rest_of(u, s.substr(end), special, Mode::Absolute);
  }

  static Result<void> parse_host(Url& u, std::string_view in, bool special) {
    if (in.front() == '[') {
      if (in.size() < 2 || in.back() != ']') return fail(std::string(kBadIpv6));
      u.ipv6_ = TRY(parse_ipv6(in.substr(1, in.size() - 2)));
      u.host_kind_ = HostKind::Ipv6;
      u.host_ = '[' + serialize_ipv6(u.ipv6_) + ']';
      return {};
    }
    if (!special) {
      for (unsigned char c : in)
        if (forbidden_host_char(c)) return fail(std::string(kBadDomainChar));
      u.host_kind_ = HostKind::Opaque;
      u.host_ = pct_encoded(in, in_c0_set);
      return {};
    }
    // Order matters here: decoding and the ASCII conversion come before the character and number
    // tests, so these see the final name. "%3127.1" decodes to "127.1" and becomes 127.0.0.1.
    std::string ascii = TRY(domain_to_ascii(pct_decode(in)));
    if (ascii.empty()) return fail(std::string(kEmptyHost));
    for (unsigned char c : ascii)
      if (forbidden_domain_char(c)) return fail(std::string(kBadDomainChar));
    if (ends_in_number(ascii)) {
      u.ipv4_ = TRY(parse_ipv4(ascii));
      u.host_kind_ = HostKind::Ipv4;
      u.host_ = serialize_ipv4(u.ipv4_);
      return {};
    }
    u.host_kind_ = HostKind::Domain;
    u.host_ = std::move(ascii);
    return {};
  }

  // Path, query and fragment of `s`, which starts where the path starts.
  static Result<void> rest_of(Url& u, std::string_view s, bool special, Mode mode) {
    // '#' is cut off before '?' is looked for, so a '?' inside the fragment stays there: "/a#b?c"
    // has no query.
    size_t hash = s.find('#');
    if (hash != std::string_view::npos) {
      u.fragment_ = pct_encoded(s.substr(hash + 1), in_fragment_set);
      s = s.substr(0, hash);
    } else {
      u.fragment_.reset();
    }
    size_t q = s.find('?');
    if (q != std::string_view::npos) {
      u.query_ = pct_encoded(s.substr(q + 1), special ? in_special_query_set : in_query_set);
      s = s.substr(0, q);
    } else if (mode != Mode::Merge || !s.empty()) {
      // In Merge mode an empty path means a lone fragment, which keeps the base's query; otherwise
      // a missing '?' means there is no query.
      u.query_.reset();
    }
    if (mode == Mode::Opaque) {
      u.opaque_path_ = pct_encoded(s, in_c0_set);
      return {};
    }
    if (mode == Mode::Merge && s.empty() && (hash != std::string_view::npos || q != std::string_view::npos))
      return {};  // "?q" or "#f": the base's path stays
    if (mode == Mode::Absolute) {
      u.path_.clear();
      if (!s.empty() && slash(s[0], special)) s.remove_prefix(1);
      else if (!special) {
        // A non-special address with an authority and nothing after it has an empty path.
        if (s.empty()) return {};
      }
    }
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i < s.size() && !slash(s[i], special)) continue;
      std::string_view seg = s.substr(start, i - start);
      bool last = i == s.size();
      // ".." removes the segment before it and stops at the root. As the last segment it leaves an
      // empty one, so the path still ends in a slash: "/a/b/.." gives "/a/".
      if (double_dot(seg)) {
        if (!u.path_.empty()) u.path_.pop_back();
        if (last) u.path_.emplace_back();
      } else if (single_dot(seg)) {
        if (last) u.path_.emplace_back();
      } else {
        u.path_.push_back(pct_encoded(seg, in_path_set));
      }
      start = i + 1;
    }
    return {};
  }
};

Result<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser::run(input, base); }

// Must follow any change to the parts, since href() and operator== read only href_.
void Url::rebuild() {
  href_ = scheme_;
  href_.push_back(':');
  if (host_kind_ != HostKind::None) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_.push_back(':');
        href_ += password_;
      }
      href_.push_back('@');
    }
    href_ += host_;
    if (port_) {
      href_.push_back(':');
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    href_ += "/.";
  }
  href_ += path();
  if (query_) {
    href_.push_back('?');
    href_ += *query_;
  }
  if (fragment_) {
    href_.push_back('#');
    href_ += *fragment_;
  }
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string p;
  for (const auto& s : path_) {
    p.push_back('/');
    p += s;
  }
  return p;
}

std::string Url::path_and_query() const {
  std::string p = path();
  if (p.empty()) p.push_back('/');
  if (query_) {
    p.push_back('?');
    p += *query_;
  }
  return p;
}

std::string Url::hostname() const {
  if (host_kind_ == HostKind::Ipv6) return host_.substr(1, host_.size() - 2);
  return host_;
}

std::optional<uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

Origin Url::origin() const {
  Origin o;
  // file and non-special schemes keep the opaque default, so such an address is not the same
  // origin even as itself.
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    o.opaque = false;
    o.scheme = scheme_;
    o.host = host_;
    o.port = port_;
  }
  return o;
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string s = scheme;
  s += "://";
  s += host;
  if (port) {
    s.push_back(':');
    s += std::to_string(*port);
  }
  return s;
}

Url Url::without_fragment() const {
  Url u = *this;
  u.fragment_.reset();
  u.rebuild();
  return u;
}

bool under_invalid_domain(std::string_view address) {
  auto u = Url::parse(address);
  if (!u || !u->has_host()) return false;
  // Opaque hosts keep their case in the parser, so the name is lowered here.
  std::string host = ascii_lower(u->host());
  if (ends_with(host, ".")) host.pop_back();
  // The leading dot keeps names such as "notinvalid" from matching.
  return host == "invalid" || ends_with(host, ".invalid");
}

}  // namespace zeva::net
