#include "core/json.hpp"

#include <sys/mman.h>

#include <array>
#include <charconv>
#include <clocale>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <locale.h>
#include <functional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace zeva {
namespace {

// The JSON lexer reads a number with strtod after writing the locale's decimal point in place of
// '.': under a desktop locale whose decimal point is more than one byte (U+066B of ps_AF) that
// reads a wrong number, or stops on an assertion. Parsing runs under the C locale, on this thread
// only (GTK sets LC_NUMERIC from the user's settings for the whole process).
class CLocaleOnThisThread {
 public:
  CLocaleOnThisThread() : previous_(c_locale() ? ::uselocale(c_locale()) : nullptr) {}
  ~CLocaleOnThisThread() {
    if (previous_) ::uselocale(previous_);
  }
  CLocaleOnThisThread(const CLocaleOnThisThread&) = delete;
  CLocaleOnThisThread& operator=(const CLocaleOnThisThread&) = delete;

 private:
  static locale_t c_locale() {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
  }
  locale_t previous_;
};

// The text handed to the parser one character at a time, noting how far the parser has read, so
// that a fault found by a watch or by the depth cap can be placed.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char* base, size_t* read) : p_(p), base_(base), read_(read) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *read_ = static_cast<size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator c = *this;
    ++*this;
    return c;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char* base_;
  size_t* read_;
};

using Members = Json::object_t::Container;

// The key index's hash: SipHash under a key drawn once per process. The standard library's string
// hash has a seed fixed when it is built: keys that all fall on one slot under it are easy to write,
// and would make every lookup walk all the keys before it.
uint64_t key_hash(std::string_view k) {
  static const auto secret = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> key{};
    if (sodium_init() < 0) invariant_failed("sodium_init failed");
    randombytes_buf(key.data(), key.size());
    return key;
  }();
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(k.data()), k.size(), secret.data());
  uint64_t h = 0;
  static_assert(sizeof h <= sizeof out);
  std::memcpy(&h, out, sizeof h);
  return h;
}

// Where each key of an object being read stands among its members: an open-addressing table of their
// places, made once the object has a few members (below that, walking them is quicker), and kept at
// most half full. The keys themselves stay in the members only.
class KeyIndex {
 public:
  // The place of `k` among `members`; members.size() when it is not there, and then it is taken to be
  // appended there next.
  size_t find_or_add(const Members& members, std::string_view k) {
    const size_t n = members.size();
    if (slots_.empty()) {
      if (n < kIndexedFrom) {
        for (size_t i = 0; i < n; ++i)
          if (members[i].first == k) return i;
        return n;
      }
      grow(members, 4 * kIndexedFrom);
    }
    size_t slot = probe(members, k);
    if (slots_[slot] != 0) return slots_[slot] - 1;
    if (2 * (n + 1) > slots_.size()) {
      grow(members, 2 * slots_.size());
      slot = probe(members, k);
    }
    slots_[slot] = n + 1;
    return n;
  }

 private:
  static constexpr size_t kIndexedFrom = 16;

  // The slot that holds `k`, or the empty one where it would go.
  size_t probe(const Members& members, std::string_view k) const {
    const size_t mask = slots_.size() - 1;
    for (size_t slot = static_cast<size_t>(key_hash(k)) & mask;; slot = (slot + 1) & mask)
      if (slots_[slot] == 0 || members[slots_[slot] - 1].first == k) return slot;
  }
  // Makes room for `size` slots (a power of two) and places the members already there.
  void grow(const Members& members, size_t size) {
    slots_.assign(size, 0);
    for (size_t i = 0; i < members.size(); ++i) slots_[probe(members, members[i].first)] = i + 1;
  }

  std::vector<size_t> slots_;  // a member's place + 1; 0 for an empty slot
};

// Builds the value from the parser's events. Every fault, the parser's own included, becomes the
// first JsonFault and stops the parse: the parser is asked for no exception anywhere.
class Builder {
 public:
  Builder(Json& root, const JsonWatch* watch, const size_t& read) : root_(root), watch_(watch), read_(read) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(Json(v)); }
  bool string(Json::string_t& v) { return scalar(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return scalar(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object(), JsonEvent::object_start); }
  bool start_array(std::size_t) { return open(Json::array(), JsonEvent::array_start); }
  bool end_object() { return close(JsonEvent::object_end); }
  bool end_array() { return close(JsonEvent::array_end); }
  bool key(Json::string_t& k) {
    // A key given twice keeps its first place and its last value. The ordered object finds a key by
    // walking its members, which makes an object of many keys quadratic to build: past a few members
    // the keys of the object being filled are found through an index of its own.
    auto& members = static_cast<Members&>(open_.back()->get_ref<Json::object_t&>());
    const size_t at = indexes_.back().find_or_add(members, k);
    if (at == members.size()) members.emplace_back(k, Json());
    member_ = &members[at].second;
    return tell(JsonEvent::key, Json(k));
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    return stop(e.what(), position);
  }

  std::optional<JsonFault> fault() && { return std::move(fault_); }

 private:
  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool scalar(Json v) {
    const Json* at = place(std::move(v));
    return tell(JsonEvent::value, *at);
  }
  bool open(Json container, JsonEvent event) {
    if (open_.size() >= kJsonMaxDepth) return stop(fmt::format("nesting deeper than {} levels", kJsonMaxDepth), read_);
    open_.push_back(place(std::move(container)));
    indexes_.emplace_back();
    return tell(event, Json());
  }
  bool close(JsonEvent event) {
    open_.pop_back();
    indexes_.pop_back();
    return tell(event, Json());
  }
  bool tell(JsonEvent event, const Json& v) {
    if (!watch_ || !*watch_) return true;
    if (auto refused = (*watch_)(event, v, read_)) return stop(std::move(*refused), read_);
    return true;
  }
  bool stop(std::string message, size_t at) {
    if (!fault_) fault_ = JsonFault{std::move(message), at};
    return false;
  }

  Json& root_;
  const JsonWatch* watch_;
  const size_t& read_;
  std::vector<Json*> open_;  // the containers being filled, outermost first
  std::vector<KeyIndex> indexes_;  // beside each of them, the index of its keys (unused for arrays)
  Json* member_ = nullptr;   // where the value of the last key goes
  std::optional<JsonFault> fault_;
};

Result<Json, JsonFault> parse(std::string_view text, const JsonWatch* watch) {
  CLocaleOnThisThread c_locale;
  size_t read = 0;
  Json root;
  Builder builder(root, watch, read);
  CountingIterator first(text.data(), text.data(), &read), last(text.data() + text.size(), text.data(), &read);
  const bool ok = Json::sax_parse(first, last, &builder, Json::input_format_t::json, /*strict=*/true);
  auto fault = std::move(builder).fault();
  if (fault) return unexpected(std::move(*fault));
  if (!ok) return unexpected(JsonFault{"invalid JSON", read});
  // The parser takes a NUL byte for the end of the text; no JSON text holds one (a string must
  // escape it), so one here came after the value.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    return unexpected(JsonFault{fmt::format("syntax error at byte {}: NUL after the value", nul + 1), nul});
  return root;
}

}  // namespace

std::string json_dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void append_json_string(std::string& out, std::string_view s) {
  // Text that is not UTF-8 (which the readers never let through) takes the library's own path, so
  // that what replaces its bytes is exactly what json_dump writes.
  if (!is_utf8(s)) {
    out += json_dump(Json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // the start of the bytes not yet appended
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

void append_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The library's own shortest form, as its writer calls it.
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(end - buf));
}

JsonArrayText::Piece::Piece(std::string_view bytes) : size_(bytes.size()) {
  void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(m);
  std::memcpy(data_, bytes.data(), size_);
}

JsonArrayText::Piece::~Piece() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

void JsonArrayText::next_piece() {
  bytes_ += current_.size();
  done_.emplace_back(current_);
  // The buffer stays for the next piece, unless one large element made it much larger than a piece.
  if (current_.capacity() > 2 * kPieceBytes) std::string().swap(current_);
  current_.clear();
}

void JsonArrayText::back_to(Mark m) {
  if (done_.size() > m.pieces) {  // the piece of the mark and those after it are full since
    current_.assign(done_[m.pieces].view());
    for (size_t i = m.pieces; i < done_.size(); ++i) bytes_ -= done_[i].view().size();
    done_.erase(done_.begin() + static_cast<std::ptrdiff_t>(m.pieces), done_.end());
  }
  current_.resize(m.bytes);
  count_ = m.count;
}

JsonText JsonArrayText::finish() && {
  JsonText t;
  t.text.reserve(bytes_ + current_.size() + 1);
  for (Piece& piece : done_) {
    t.text += piece.view();
    piece = Piece();  // unmapped as soon as it is copied
  }
  t.text += current_;
  t.text += ']';
  return t;
}

void append_json_number(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_json_number(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string json_dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<Json> json_parse(std::string_view text) {
  auto j = parse(text, nullptr);
  if (!j) return fail(std::move(j.error().message));
  return std::move(j).value();
}

Result<Json, JsonFault> json_parse_watched(std::string_view text, const JsonWatch& watch) { return parse(text, &watch); }

std::string json_describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", j.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
    case Json::value_t::string: return fmt::format("string {}", json_dump(j));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
  }
  return "value";
}

}  // namespace zeva
