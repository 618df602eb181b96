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
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return Json(std::string(std::string_view(v)));
  } else if constexpr (std::is_integral_v<V>) {
    return Json(v);
  } else if constexpr (std::is_floating_point_v<V>) {
    return json_number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
    return Json(nullptr);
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
