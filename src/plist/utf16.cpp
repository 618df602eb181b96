/*
 * Converts text between UTF-8 and big-endian UTF-16, one code point at a time, and gives nothing
 * as soon as the input is ill-formed. Decoding joins surrogate pairs before a code point goes to
 * the UTF-8 encoder; encoding checks a whole UTF-8 sequence before it writes one or two units.
 * Lengths are counted in 16-bit units, so a code point above U+FFFF counts as two.
 */
#include "plist/utf16.hpp"

namespace zeva::plist {

namespace {
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void put_unit(std::vector<uint8_t>& out, uint32_t u) {
  out.push_back(static_cast<uint8_t>(u >> 8));
  out.push_back(static_cast<uint8_t>(u & 0xFF));
}
}  // namespace

std::optional<std::string> utf16be_to_utf8(const uint8_t* p, uint64_t units) {
  std::string out;
  out.reserve(units);
  for (uint64_t i = 0; i < units; ++i) {
    uint32_t u = (static_cast<uint32_t>(p[2 * i]) << 8) | p[2 * i + 1];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      const uint32_t lo = (static_cast<uint32_t>(p[2 * i + 2]) << 8) | p[2 * i + 3];
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    put_utf8(out, u);
  }
  return out;
}

// When this fails midway, the units of earlier characters stay appended to out, so a caller that
// goes on using out must cut it back.
std::optional<uint64_t> utf8_to_utf16be(std::string_view s, std::vector<uint8_t>& out) {
  uint64_t units = 0;
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned c = b[i];
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    } else {
      return std::nullopt;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end never reads
    // past s.
    if (i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return std::nullopt;
    if (cp >= 0x10000) {
      put_unit(out, 0xD800 + ((cp - 0x10000) >> 10));
      put_unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      units += 2;
    } else {
      put_unit(out, cp);
      units += 1;
    }
    i += len;
  }
  return units;
}

}  // namespace zeva::plist
