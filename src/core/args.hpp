// The one reader of IPC command arguments. Every command reads its values through an ArgReader so
// that every command answers the same texts:
//   "invalid args `{key}` for command `{command}`: {reason}"
// with the reasons "command {command} missing required key {key}", "command {command} expected a
// value for key {key} but the IPC call used a bytes payload", or the JSON reader's description of a
// type or range mismatch ("invalid type: string \"a\", expected u32").
//
// Records (PrintPayload, AlvoCamera, ...) are read by a RecordReader from a JSON object, or from a
// positional array whose elements follow the record's field order.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zeva {

// The prefix that the page library gives a channel sent as an argument: "__CHANNEL__:" + number.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// What the page sent with a call: a JSON value (normally an object) or raw bytes.
struct InvokeBody {
  bool is_bytes = false;
  Json json;                     // when !is_bytes
  std::vector<uint8_t> bytes;    // when is_bytes

  static InvokeBody from_json(Json j) { InvokeBody b; b.json = std::move(j); return b; }
  static InvokeBody from_bytes(std::vector<uint8_t> v) { InvokeBody b; b.is_bytes = true; b.bytes = std::move(v); return b; }
};

// The most JSON text the arguments of one page call may take, checked before the text is read: a
// page's text of many megabytes is, as a tree, many times that in memory. Larger data goes as bytes.
inline constexpr size_t kMaxCallArgumentBytes = size_t{16} << 20;

// A page call as its message carries it, the text "[command, arguments]".
struct CallMessage {
  std::string command;
  InvokeBody body;
};
// Reads a call's message; one over kMaxCallArgumentBytes is refused by its size alone. The errors are
// the page's texts: "invalid IPC message: ...".
Result<CallMessage> parse_call_message(std::string_view text);

// Converters from one JSON value; the error is the reader's description of the mismatch.
namespace jsonread {
Result<std::string> text(const Json& v);
Result<bool> boolean(const Json& v);
Result<int64_t> i64(const Json& v);
Result<int32_t> i32(const Json& v);
Result<uint64_t> u64(const Json& v);
Result<uint32_t> u32(const Json& v);
Result<uint16_t> u16(const Json& v);
Result<uint8_t> u8(const Json& v);
Result<double> f64(const Json& v);
Result<std::vector<std::string>> text_list(const Json& v);
// A list read element by element with `elem`; the first failing element ends the read.
template <class T>
Result<std::vector<T>> list(const Json& v, const std::function<Result<T>(const Json&)>& elem) {
  if (!v.is_array()) return fail("invalid type: " + json_describe(v) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(TRY(elem(e)));
  return out;
}
}  // namespace jsonread

// Reads the fields of one record, from an object by name or from an array by position. Field names
// are given once, in declaration order, so array positions follow them.
class RecordReader {
 public:
  RecordReader(const Json& v, std::string_view record_name, std::initializer_list<std::string_view> fields);

  // False (with error()) when the value is neither an object nor an array.
  Result<void> check() const;

  // The value of a field, or nullptr when absent (an explicit null counts as present here).
  const Json* find(std::string_view field) const;

  template <class T>
  Result<T> required(std::string_view field, Result<T> (*conv)(const Json&)) const {
    const Json* v = find(field);
    if (!v) return fail(fmt_missing(field));
    return conv(*v);
  }
  template <class T>
  Result<std::optional<T>> optional(std::string_view field, Result<T> (*conv)(const Json&)) const {
    const Json* v = find(field);
    if (!v || v->is_null()) return std::optional<T>{};
    return std::optional<T>(TRY(conv(*v)));
  }

  Result<std::string> text(std::string_view f) const { return required<std::string>(f, jsonread::text); }
  Result<bool> boolean(std::string_view f) const { return required<bool>(f, jsonread::boolean); }
  Result<int64_t> i64(std::string_view f) const { return required<int64_t>(f, jsonread::i64); }
  Result<uint32_t> u32(std::string_view f) const { return required<uint32_t>(f, jsonread::u32); }
  Result<uint64_t> u64(std::string_view f) const { return required<uint64_t>(f, jsonread::u64); }
  Result<uint16_t> u16(std::string_view f) const { return required<uint16_t>(f, jsonread::u16); }
  Result<double> f64(std::string_view f) const { return required<double>(f, jsonread::f64); }
  Result<std::optional<std::string>> opt_text(std::string_view f) const { return optional<std::string>(f, jsonread::text); }
  Result<std::optional<bool>> opt_bool(std::string_view f) const { return optional<bool>(f, jsonread::boolean); }
  Result<std::optional<int64_t>> opt_i64(std::string_view f) const { return optional<int64_t>(f, jsonread::i64); }
  Result<std::optional<uint32_t>> opt_u32(std::string_view f) const { return optional<uint32_t>(f, jsonread::u32); }
  Result<std::optional<uint64_t>> opt_u64(std::string_view f) const { return optional<uint64_t>(f, jsonread::u64); }
  Result<std::optional<uint16_t>> opt_u16(std::string_view f) const { return optional<uint16_t>(f, jsonread::u16); }
  Result<std::optional<double>> opt_f64(std::string_view f) const { return optional<double>(f, jsonread::f64); }

 private:
  std::string fmt_missing(std::string_view field) const;
  const Json& v_;
  std::string record_;
  std::vector<std::string_view> fields_;
};

// Reads the values of one command call. Each accessor returns the full page error text on failure.
class ArgReader {
 public:
  ArgReader(std::string_view command, const InvokeBody& body);

  const std::string& command() const { return command_; }

  Result<std::string> text(std::string_view key) const { return read<std::string>(key, jsonread::text); }
  Result<bool> boolean(std::string_view key) const { return read<bool>(key, jsonread::boolean); }
  Result<int64_t> i64(std::string_view key) const { return read<int64_t>(key, jsonread::i64); }
  Result<uint32_t> u32(std::string_view key) const { return read<uint32_t>(key, jsonread::u32); }
  Result<uint64_t> u64(std::string_view key) const { return read<uint64_t>(key, jsonread::u64); }
  Result<double> f64(std::string_view key) const { return read<double>(key, jsonread::f64); }
  Result<std::vector<std::string>> text_list(std::string_view key) const {
    return read<std::vector<std::string>>(key, jsonread::text_list);
  }

  Result<std::optional<std::string>> opt_text(std::string_view key) const { return read_opt<std::string>(key, jsonread::text); }
  Result<std::optional<bool>> opt_bool(std::string_view key) const { return read_opt<bool>(key, jsonread::boolean); }
  Result<std::optional<uint32_t>> opt_u32(std::string_view key) const { return read_opt<uint32_t>(key, jsonread::u32); }
  Result<std::optional<uint64_t>> opt_u64(std::string_view key) const { return read_opt<uint64_t>(key, jsonread::u64); }
  Result<std::optional<std::vector<std::string>>> opt_text_list(std::string_view key) const {
    return read_opt<std::vector<std::string>>(key, jsonread::text_list);
  }

  // A record or list with its own reader (the reader's error text is framed here).
  template <class T, class F>
  Result<T> with(std::string_view key, F&& conv) const {
    const Json* v = TRY(raw(key));
    return T(TRY(conv(*v).transform_error([&](std::string e) { return frame(key, e); })));
  }
  template <class T, class F>
  Result<std::optional<T>> opt_with(std::string_view key, F&& conv) const {
    if (body_.is_bytes) return fail(frame(key, bytes_reason(key)));
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    return std::optional<T>(TRY(conv(*v).transform_error([&](std::string e) { return frame(key, e); })));
  }

  // A channel argument: its number. A text of the wrong form is answered without the frame:
  // "invalid channel value `{}`, expected a string in the `{}ID` format".
  Result<uint32_t> channel(std::string_view key) const;

  // "invalid args `{key}` for command `{command}`: {reason}"
  std::string frame(std::string_view key, std::string_view reason) const;

 private:
  template <class T>
  Result<T> read(std::string_view key, Result<T> (*conv)(const Json&)) const {
    return with<T>(key, conv);
  }
  template <class T>
  Result<std::optional<T>> read_opt(std::string_view key, Result<T> (*conv)(const Json&)) const {
    return opt_with<T>(key, conv);
  }
  // The value under key, or the framed error for a missing key or a bytes payload.
  Result<const Json*> raw(std::string_view key) const;
  const Json* find(std::string_view key) const;
  std::string bytes_reason(std::string_view key) const;

  std::string command_;
  const InvokeBody& body_;
};

}  // namespace zeva
