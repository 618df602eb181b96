/*
 * Checks and repairs UTF-8, trims white space, folds ASCII case, and converts bytes to and from
 * base64 and hex, keeping no state beyond constant tables. The rules of well-formed UTF-8 live in
 * utf8_seq: is_utf8 and utf8_lossy call it directly and the trims reach it through decode_at, so
 * they agree on where a sequence ends. Their loops advance by the length it reports, which is at
 * least 1 even for ill-formed bytes, so bad input cannot stall them. The trims return views into
 * the caller's text, which must outlive them.
 */
#include "core/text.hpp"

#include <array>

namespace zeva {
namespace {

// Length of the well-formed sequence at s[i], or 0 when ill-formed; `bad` receives the length of the
// maximal ill-formed subpart to replace (at least 1).
size_t utf8_seq(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fall through to the last branch together
  // with stray continuation bytes and F5 to FF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Only the second byte has a narrowed range: after E0 and F0 it shuts out overlong forms,
    // after ED the surrogates, after F4 anything above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // The offending byte is not counted in `bad`, so it is examined again as a possible start. For
    // E2 82 41 the check fails at k = 2, two bytes are replaced and the 'A' survives.
    if (i + k >= s.size()) { bad = k; return 0; }
    const uint8_t x = b(i + k);
    const uint8_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (x < l || x > h) { bad = k; return 0; }
  }
  return need + 1;
}

bool is_ws(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the code point at i of well-formed text; returns its length.
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
  size_t bad;
  size_t n = utf8_seq(s, i, bad);
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[k])); };
  // U+FFFD is not white space, so the trims treat ill-formed bytes as content and keep them.
  if (n == 0) { cp = 0xFFFD; return bad; }
  if (n == 1) cp = b(i);
  else if (n == 2) cp = ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
  else if (n == 3) cp = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  else cp = ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  return n;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool is_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) { ++i; continue; }
    size_t bad;
    size_t n = utf8_seq(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t bad;
    size_t n = utf8_seq(s, i, bad);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_ws_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = decode_at(s, i, cp);
    if (!is_ws(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_ws_end(std::string_view s) {
  // Walk forward, remembering where the last non-space character ended.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decode_at(s, i, cp);
    i += n;
    if (!is_ws(cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size check must come first: without it the unsigned subtraction would wrap and substr would
// throw.
bool ends_with(std::string_view s, std::string_view x) { return s.size() >= x.size() && s.substr(s.size() - x.size()) == x; }

std::string base64_encode(std::span<const uint8_t> d) {
  std::string out;
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8) | d[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // The leftover bytes are placed at the top of the 24-bit group. A lone 0x4D gives v = 0x4D0000,
  // so indexes 19 and 16, and the output "TQ==".
  if (size_t rest = d.size() - i; rest == 1) {
    uint32_t v = uint32_t(d[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view s) {
  // Inverse of kB64, built once on the first call; -1 marks a byte outside the alphabet.
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // Empty input passes this test and decodes to no bytes.
  if (s.size() % 4 != 0) return fail("Invalid input length");
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only in the last two places, and nothing after it.
        if (i + 4 != s.size() || k < 2) return fail("Invalid padding");
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad) return fail("Invalid padding");
      v[k] = table[static_cast<uint8_t>(c)];
      if (v[k] < 0) return fail("Invalid symbol " + std::to_string(static_cast<uint8_t>(c)) + ", offset " + std::to_string(i + k) + ".");
    }
    uint32_t x = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(x >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(x >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(x));
    // Bits that padding leaves unused must be zero, so that each byte string has one spelling.
    // "TQ==" gives x = 0x4D0000 and passes; "TR==" gives 0x4D1000 and is refused.
    if ((pad == 1 && (x & 0xFF)) || (pad == 2 && (x & 0xFFFF))) return fail("Invalid last symbol");
  }
  return out;
}

std::string hex_lower(std::span<const uint8_t> d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(d.size() * 2);
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

}  // namespace zeva
