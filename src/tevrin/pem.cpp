/*
 * Turns PEM text into labelled DER blocks and back. Lookups by label or position run on PemReader,
 * which walks the text line by line and hands out one decoded block per next(); a broken block
 * ends the lookup with an error text. pem_encode writes a fresh block, while ensure_pem leaves
 * text that already shows both boundaries alone and armours everything else. The reader works on
 * views into the caller's text, which must stay alive until the block is returned.
 */
#include "tevrin/pem.hpp"

#include <openssl/crypto.h>

#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zeva::tevrin {
namespace {

// Both prefixes stop before the space and the label, so one search finds a boundary of any label;
// boundary_label checks the rest of the line.
constexpr std::string_view kBegin = "-----BEGIN";
constexpr std::string_view kEnd = "-----END";
constexpr std::string_view kDashes = "-----";

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The label of a boundary line "{prefix} {label}-----", or nothing when the line is malformed.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  if (!line.starts_with(' ') || !line.ends_with(kDashes) || line.size() < 1 + kDashes.size()) return std::nullopt;
  line.remove_prefix(1);
  line.remove_suffix(kDashes.size());
  // For "-----BEGIN CERTIFICATE-----" the two cuts leave "CERTIFICATE". A sixth dash at the end
  // would leave "CERTIFICATE-", which is refused here; an empty label passes.
  if (line.find('-') == 0 || (!line.empty() && line.back() == '-')) return std::nullopt;
  return line;
}

// Reads the blocks of a text one by one.
class PemReader {
 public:
  explicit PemReader(std::string_view text) : rest_(text) {}

  // The next block, nothing at the end of the text, or the error of a broken block.
  Result<std::optional<PemBlock>, std::string> next() {
    std::optional<std::string_view> label;
    while (!label) {
      const auto line = next_line();
      if (!line) return std::optional<PemBlock>();
      if (!line->starts_with(kBegin)) continue;
      label = boundary_label(*line, kBegin);
      // The line itself stays out of the text: a key written on one line would be in it.
      if (!label) return fail("malformed PEM begin line");
    }
    std::string body;
    for (;;) {
      const auto line = next_line();
      // Running out of text inside a block is an error, unlike the plain end that next() reports
      // between blocks.
      if (!line) return fail(fmt::format("PEM section `{}` has no end line", utf8_lossy(*label)));
      if (line->starts_with(kEnd)) {
        const auto end_label = boundary_label(*line, kEnd);
        if (!end_label || *end_label != *label)
          return fail(fmt::format("PEM section `{}` has no matching end line", utf8_lossy(*label)));
        break;
      }
      for (char c : *line)
        if (!ascii_space(c)) body.push_back(c);
      // Tested after each line, so the collected body passes the limit by at most one line before
      // reading stops.
      if (body.size() > kMaxPemSectionBytes)
        return fail(fmt::format("PEM section `{}` is over {} bytes", utf8_lossy(*label), kMaxPemSectionBytes));
    }
    auto der = base64_decode(body);
    if (!der) return fail(fmt::format("PEM section `{}` holds invalid Base64: {}", utf8_lossy(*label), der.error()));
    return std::optional<PemBlock>(PemBlock{std::string(*label), std::move(*der)});
  }

 private:
  // The next line without its line end and surrounding ASCII white space.
  std::optional<std::string_view> next_line() {
    if (done_) return std::nullopt;
    const size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    // The last line needs no line feed: with npos, substr has taken the whole rest, and done_ ends
    // the next call. A text that ends in a line feed yields one more, empty line.
    if (nl == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(nl + 1);
    }
    return trim_ascii(line);
  }

  std::string_view rest_;
  bool done_ = false;
};

// Bare Base64 as people store it: ASCII letters and digits, '+', '/', '=' and characters with the
// Unicode White_Space property. The text is UTF-8.
bool is_bare_base64(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!(alnum || c == '+' || c == '/' || c == '=' || ascii_space(static_cast<char>(c)))) return false;
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence: 0xE2 starts three bytes. This holds only for
    // valid UTF-8, which ensure_pem checks before it calls.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (!trim_ws(text.substr(i, len)).empty()) return false;
    i += len;
  }
  return true;
}

}  // namespace

Result<PemBlock, std::string> pem_first_block(std::string_view text) {
  PemReader reader(text);
  auto block = TRY(reader.next());
  if (!block) return fail("no PEM section found");
  return std::move(*block);
}

Result<std::optional<PemBlock>, std::string> pem_find_first(std::string_view text,
                                                          const std::function<bool(std::string_view)>& wanted) {
  PemReader reader(text);
  for (;;) {
    // Blocks that are passed over are decoded too, so a broken block ahead of the wanted one fails
    // the whole search.
    auto block = TRY(reader.next());
    if (!block || wanted(block->label)) return block;
  }
}

Result<std::vector<uint8_t>, std::string> pem_find_block(std::string_view text, std::string_view label) {
  auto block = TRY(pem_find_first(text, [&](std::string_view l) { return l == label; }));
  if (!block) return fail(fmt::format("no PEM section labelled `{}` found", label));
  return std::move(block->der);
}

std::string pem_encode(std::string_view label, std::span<const uint8_t> der) {
  std::string b64 = base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  // Room for the body, its line feeds and the end line is taken at once, so the appends below do
  // not reallocate and leave part of a key in a freed buffer.
  out.reserve(out.size() + b64.size() + b64.size() / 64 + 2 + label.size() + 16);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", label);
  // The body may be a private key: the working copy goes with nothing left behind.
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

std::vector<uint8_t> ensure_pem(std::span<const uint8_t> bytes, std::string_view label) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const bool utf8 = is_utf8(text);
  // Neither the label nor the body is looked at here; a fault in such text shows only when it is
  // read as PEM.
  if (utf8 && text.find(kBegin) != std::string_view::npos && text.find(kEnd) != std::string_view::npos)
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  std::string body;
  if (utf8 && is_bare_base64(text)) {
    for (char c : text)
      if (c != '\n' && c != '\r' && c != ' ') body.push_back(c);
  } else {
    body = base64_encode(bytes);
  }
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  // The line feed goes before every line but the first, and the end line brings its own, so a body
  // of 128 characters gives two full lines and no empty one.
  for (size_t i = 0; i < body.size(); i += 64) {
    if (i > 0) out.push_back('\n');
    out.append(body, i, 64);
  }
  out += fmt::format("\n-----END {}-----", label);
  return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace zeva::tevrin
