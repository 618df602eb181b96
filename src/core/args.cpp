/*
 * Turns the JSON or bytes of a page call into typed values, or into the error text the page gets.
 * parse_call_message splits the message into a command and a body; an ArgReader then looks up keys
 * in that body and hands each value to a jsonread converter or to a RecordReader. Converters
 * describe only the mismatch, and ArgReader adds the key and command around it. Both readers keep
 * references to the JSON they read, so it must outlive them.
 */
#include "core/args.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace zeva {
namespace jsonread {
namespace {

Unexpected<std::string> bad_type(const Json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", json_describe(v), expected));
}
Unexpected<std::string> bad_value(const Json& v, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", json_describe(v), expected));
}

// Integers of any kind: the JSON number must be an integer (no fraction) within [lo, hi].
template <class T>
Result<T> integer(const Json& v, std::string_view name) {
  // Unsigned values are tested first so that those above the int64_t range are compared as they
  // are: 9223372036854775808 fits u64 and is a bad value for i64. A number out of range is a bad
  // value, such as 300 for u8, while 1.5 is a bad type.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return bad_value(v, name);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and let
      // it pass as a u64.
      if (i < 0) return bad_value(v, name);
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return bad_value(v, name);
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) || i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return bad_value(v, name);
    }
    return static_cast<T>(i);
  }
  return bad_type(v, name);
}

}  // namespace

Result<std::string> text(const Json& v) {
  if (!v.is_string()) return bad_type(v, "a string");
  return v.get<std::string>();
}
Result<bool> boolean(const Json& v) {
  if (!v.is_boolean()) return bad_type(v, "a boolean");
  return v.get<bool>();
}
Result<int64_t> i64(const Json& v) { return integer<int64_t>(v, "i64"); }
Result<int32_t> i32(const Json& v) { return integer<int32_t>(v, "i32"); }
Result<uint64_t> u64(const Json& v) { return integer<uint64_t>(v, "u64"); }
Result<uint32_t> u32(const Json& v) { return integer<uint32_t>(v, "u32"); }
Result<uint16_t> u16(const Json& v) { return integer<uint16_t>(v, "u16"); }
Result<uint8_t> u8(const Json& v) { return integer<uint8_t>(v, "u8"); }
Result<double> f64(const Json& v) {
  if (!v.is_number()) return bad_type(v, "f64");
  return v.get<double>();
}
Result<std::vector<std::string>> text_list(const Json& v) {
  return list<std::string>(v, [](const Json& e) { return text(e); });
}

}  // namespace jsonread

Result<CallMessage> parse_call_message(std::string_view text) {
  if (text.size() > kMaxCallArgumentBytes)
    return fail(fmt::format("invalid IPC message: the arguments are {} bytes, more than the {} MiB a call may carry",
                            text.size(), kMaxCallArgumentBytes >> 20));
  // A parse failure becomes a default Json, which the shape test below refuses with the same text.
  // That test checks for an array of two before it touches element 0.
  Json message = json_parse(text).value_or(Json());
  if (!message.is_array() || message.size() != 2 || !message[0].is_string())
    return fail(std::string("invalid IPC message: arguments are not JSON"));
  return CallMessage{message[0].get<std::string>(), InvokeBody::from_json(std::move(message[1]))};
}

// The field names are kept as views, so their text must live as long as the reader; the record
// name is copied.
RecordReader::RecordReader(const Json& v, std::string_view record_name, std::initializer_list<std::string_view> fields)
    : v_(v), record_(record_name), fields_(fields) {}

// Call this before reading fields: find returns nullptr for a number or a string, which would then
// be reported as a missing field.
Result<void> RecordReader::check() const {
  if (v_.is_object() || v_.is_array()) return {};
  return fail(fmt::format("invalid type: {}, expected struct {}", json_describe(v_), record_));
}

const Json* RecordReader::find(std::string_view field) const {
  if (v_.is_object()) {
    auto it = v_.find(std::string(field));
    return it == v_.end() ? nullptr : &*it;
  }
  if (v_.is_array()) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      // The field's place in the list is its index in the array. With fields a, b, c and the array
      // [1, 2], b gives 2 and c gives nullptr, which fmt_missing reports as length 2 against 3
      // elements. A name outside the list is absent too.
      if (fields_[i] == field) return i < v_.size() ? &v_[i] : nullptr;
    }
  }
  return nullptr;
}

std::string RecordReader::fmt_missing(std::string_view field) const {
  if (v_.is_array()) {
    return fmt::format("invalid length {}, expected struct {} with {} elements", v_.size(), record_, fields_.size());
  }
  return fmt::format("missing field `{}`", field);
}

ArgReader::ArgReader(std::string_view command, const InvokeBody& body) : command_(command), body_(body) {}

std::string ArgReader::frame(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string ArgReader::bytes_reason(std::string_view key) const {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key);
}

const Json* ArgReader::find(std::string_view key) const {
  // A JSON body that is not an object counts as having no keys: required reads report a missing
  // key and optional ones come back empty.
  if (body_.is_bytes || !body_.json.is_object()) return nullptr;
  auto it = body_.json.find(std::string(key));
  return it == body_.json.end() ? nullptr : &*it;
}

Result<const Json*> ArgReader::raw(std::string_view key) const {
  // Bytes are refused before the lookup, since find returns nullptr for them and the error would
  // wrongly speak of a missing key.
  if (body_.is_bytes) return fail(frame(key, bytes_reason(key)));
  const Json* v = find(key);
  if (!v) return fail(frame(key, fmt::format("command {} missing required key {}", command_, key)));
  return v;
}

Result<uint32_t> ArgReader::channel(std::string_view key) const {
  const Json* v = TRY(raw(key));
  if (!v->is_string()) return fail(frame(key, fmt::format("invalid type: {}, expected a string", json_describe(*v))));
  const std::string s = v->get<std::string>();
  auto bad = [&] {
    return fail(fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", s, kChannelPrefix));
  };
  // The length test also refuses the bare prefix, so at least one digit follows.
  if (s.size() <= kChannelPrefix.size() || s.compare(0, kChannelPrefix.size(), kChannelPrefix) != 0) return bad();
  uint64_t n = 0;
  for (size_t i = kChannelPrefix.size(); i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return bad();
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is. 4294967295 is accepted and 4294967296
    // refused.
    if (n > std::numeric_limits<uint32_t>::max()) return bad();
  }
  return static_cast<uint32_t>(n);
}

}  // namespace zeva
