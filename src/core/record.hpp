// Page records declared once. A record type lists its keys and members in one table, next to its
// struct, and the generic `to_json` writes them: keys in the table's order, every key always written,
// absent values and numbers that are not finite as null.
//
//   struct Contato { std::string telefone; std::optional<std::string> cargo; };
//   constexpr auto record_fields(std::type_identity<Contato>) {
//     return std::tuple{field("telefone", &Contato::telefone), field("cargo", &Contato::cargo)};
//   }
//   Json j = to_json(contato);  // {"telefone":"...","cargo":null}
//
// A field that needs its own shape takes a writer: `field("porcento", &P::porcento, as_float32)` maps the
// member, `computed("tipo", [](const P&) { return Json("etapa"); })` reads the whole record.
// `record_fields` is found by argument-dependent lookup in the record's own namespace.
//
// `json_text` writes the same records straight to text, byte for byte what json_dump(to_json(r))
// gives, without the tree: a list of a million records then takes its text's size, not many times
// that. `JsonArrayText` writes a list one element at a time, so that its records need not all be
// held at once. (A table names each key once; a key given twice would be written twice.)
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace zeva {

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <class T, class M, class W>
struct MappedField {
  std::string_view key;
  M T::*member;
  W writer;  // (const M&) -> Json
};

template <class T, class W>
struct ComputedField {
  std::string_view key;
  W writer;  // (const T&) -> Json
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}
template <class T, class M, class W>
constexpr MappedField<T, M, W> field(std::string_view key, M T::*member, W writer) {
  return {key, member, writer};
}
template <class T, class W>
constexpr ComputedField<T, W> computed(std::string_view key, W writer) {
  return {key, writer};
}

template <class T>
concept Record = requires { record_fields(std::type_identity<T>{}); };

template <Record T>
Json to_json(const T& r);

template <class V>
Json json_value(const V& v);

namespace record_detail {

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class>
struct IsVector : std::false_type {};
template <class V, class A>
struct IsVector<std::vector<V, A>> : std::true_type {};

template <class>
struct IsVariant : std::false_type {};
template <class... Vs>
struct IsVariant<std::variant<Vs...>> : std::true_type {};

template <class>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T, class M>
void put(Json& j, const T& r, const Field<T, M>& f) {
  j[std::string(f.key)] = json_value(r.*(f.member));
}
template <class T, class M, class W>
void put(Json& j, const T& r, const MappedField<T, M, W>& f) {
  j[std::string(f.key)] = Json(f.writer(r.*(f.member)));
}
template <class T, class W>
void put(Json& j, const T& r, const ComputedField<T, W>& f) {
  j[std::string(f.key)] = Json(f.writer(r));
}

}  // namespace record_detail

// One value of a record: strings, booleans, integers, reals (null unless finite), optionals (null when
// absent), vectors (arrays), maps keyed by text (objects), variants (the held alternative), records
// (objects) and Json as it is.
template <class V>
Json json_value(const V& v) {
  using namespace record_detail;
  if constexpr (std::is_same_v<V, Json>) {
    return v;
  } else if constexpr (std::is_same_v<V, bool>) {
    return Json(v);
  } else if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
    // Before the texts: nullptr_t converts to string_view, whose constructor would read through it.
    return Json(nullptr);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return Json(std::string(std::string_view(v)));
  } else if constexpr (std::is_integral_v<V>) {
    return Json(v);
  } else if constexpr (std::is_floating_point_v<V>) {
    return json_number(static_cast<double>(v));
  } else if constexpr (IsOptional<V>::value) {
    return v ? json_value(*v) : Json(nullptr);
  } else if constexpr (IsVector<V>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(json_value(e));
    return a;
  } else if constexpr (IsStringMap<V>::value) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = json_value(e);
    return o;
  } else if constexpr (IsVariant<V>::value) {
    return std::visit([](const auto& alt) { return json_value(alt); }, v);
  } else if constexpr (Record<V>) {
    return to_json(v);
  } else {
    static_assert(kAlwaysFalse<V>, "json_value: no JSON form for this type (declare record_fields)");
  }
}

template <Record T>
Json to_json(const T& r) {
  Json j = Json::object();
  std::apply([&](const auto&... f) { (record_detail::put(j, r, f), ...); }, record_fields(std::type_identity<T>{}));
  return j;
}

template <class V>
void append_json(std::string& out, const V& v);

namespace record_detail {

template <class T, class M>
void append_member(std::string& out, const T& r, const Field<T, M>& f) {
  append_json(out, r.*(f.member));
}
template <class T, class M, class W>
void append_member(std::string& out, const T& r, const MappedField<T, M, W>& f) {
  append_json(out, Json(f.writer(r.*(f.member))));
}
template <class T, class W>
void append_member(std::string& out, const T& r, const ComputedField<T, W>& f) {
  append_json(out, Json(f.writer(r)));
}

template <class T, class F>
void append_field(std::string& out, const T& r, const F& f, bool& first) {
  if (!first) out += ',';
  first = false;
  append_json_string(out, f.key);
  out += ':';
  append_member(out, r, f);
}

}  // namespace record_detail

// Appends the compact JSON text of what json_value(v) makes, the same bytes json_dump writes for it.
template <class V>
void append_json(std::string& out, const V& v) {
  using namespace record_detail;
  if constexpr (std::is_same_v<V, Json>) {
    out += json_dump(v);
  } else if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
    out += "null";  // before the texts, as in json_value
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    append_json_string(out, std::string_view(v));
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    append_json_number(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<V>) {
    append_json_number(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<V>) {
    append_json_number(out, static_cast<double>(v));
  } else if constexpr (IsOptional<V>::value) {
    if (v) append_json(out, *v);
    else out += "null";
  } else if constexpr (IsVector<V>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      append_json(out, v[i]);
    }
    out += ']';
  } else if constexpr (IsStringMap<V>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, k);
      out += ':';
      append_json(out, e);
    }
    out += '}';
  } else if constexpr (IsVariant<V>::value) {
    std::visit([&](const auto& alt) { append_json(out, alt); }, v);
  } else if constexpr (Record<V>) {
    out += '{';
    bool first = true;
    std::apply([&](const auto&... f) { (append_field(out, v, f, first), ...); }, record_fields(std::type_identity<V>{}));
    out += '}';
  } else {
    static_assert(kAlwaysFalse<V>, "append_json: no JSON form for this type (declare record_fields)");
  }
}

// The text of a JSON array written one element at a time. It grows in pieces that are never moved
// and are joined once, into a text of the exact size, by finish(), which gives each piece back to the
// system as soon as it is copied: a list of a million records is not copied over and over as it
// grows, and never takes much more than its own size, in the first call of a process as in any
// after it. A producer that fails part way takes back what it wrote since a mark.
class JsonArrayText {
 public:
  // Bytes of one piece (the first grows to it; a larger element makes its piece larger).
  static constexpr size_t kPieceBytes = size_t{1} << 20;

  JsonArrayText() : current_("[") {}

  template <class V>
  void push(const V& v) {
    if (count_++ > 0) current_ += ',';
    append_json(current_, v);
    if (current_.size() >= kPieceBytes) next_piece();
  }
  size_t size() const { return count_; }

  struct Mark {
    size_t pieces = 0;
    size_t bytes = 0;  // of the piece being filled then
    size_t count = 0;
  };
  Mark mark() const { return {done_.size(), current_.size(), count_}; }
  void back_to(Mark m);

  JsonText finish() &&;

 private:
  // A full piece, in memory mapped for it alone and unmapped when it is dropped. From the heap, the
  // pieces a process's later lists take (once malloc has freed a large block it serves blocks of this
  // size from the heap) would stay with the process when freed while finish() fills the text: twice
  // the text at the peak.
  class Piece {
   public:
    Piece() = default;
    explicit Piece(std::string_view bytes);
    Piece(Piece&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    Piece& operator=(Piece&& o) noexcept {  // what this held goes with `o`
      std::swap(data_, o.data_);
      std::swap(size_, o.size_);
      return *this;
    }
    ~Piece();
    std::string_view view() const { return {data_, size_}; }

   private:
    char* data_ = nullptr;
    size_t size_ = 0;
  };

  void next_piece();

  std::vector<Piece> done_;  // full pieces, in order
  std::string current_;      // the piece being filled; its buffer serves every piece
  size_t bytes_ = 0;         // of the full pieces
  size_t count_ = 0;
};

// The JSON text of any value json_value accepts (a list through JsonArrayText).
template <class V>
JsonText json_text(const V& v) {
  if constexpr (record_detail::IsVector<V>::value) {
    JsonArrayText t;
    for (const auto& e : v) t.push(e);
    return std::move(t).finish();
  } else {
    JsonText t;
    append_json(t.text, v);
    return t;
  }
}

// Writers for fields whose shape differs from the member's type.

// A 32-bit real written as the shortest text that reads back as the same float, taken as a double:
// the page sees 33.3, the number the float stands for, not its exact binary value 33.29999923706055.
// Locale-independent (to_chars/from_chars).
inline Json as_float32(float v) {
  if (!std::isfinite(v)) return Json(nullptr);
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  double d = static_cast<double>(v);
  std::from_chars(buf, end, d);
  return Json(d);
}

}  // namespace zeva
