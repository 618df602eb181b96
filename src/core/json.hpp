// JSON for page records and settings files. Records are ordered_json objects whose keys go out in the
// order their writer inserts them; numbers that are absent or not finite are written as null.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace zeva {

using Json = nlohmann::ordered_json;

// A finite number, or null.
inline Json json_number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
inline Json json_number(std::optional<double> v) { return v ? json_number(*v) : Json(nullptr); }

// Any optional value: null when absent.
template <class T>
Json json_opt(const std::optional<T>& v) {
  if (!v) return Json(nullptr);
  if constexpr (std::is_floating_point_v<T>) {
    return json_number(static_cast<double>(*v));
  } else {
    return Json(*v);
  }
}

// Compact text, invalid UTF-8 replaced by U+FFFD rather than throwing.
std::string json_dump(const Json& j);

// A value's compact JSON text, byte for byte what json_dump gives for the same value, written by the
// program's own writer (json_text in record.hpp) from the program's own values, never taken from
// outside. An answer carries it as it is: it is never parsed, nor built as a tree first.
struct JsonText {
  std::string text;
};

// The pieces of that writer, each appending exactly what json_dump writes for the same value: a
// string (escapes, and invalid UTF-8 replaced as json_dump replaces it), a real (its shortest form
// that reads back, null when not finite) and an integer.
void append_json_string(std::string& out, std::string_view s);
void append_json_number(std::string& out, double v);
void append_json_number(std::string& out, int64_t v);
void append_json_number(std::string& out, uint64_t v);
// Indented text (settings files people may read).
std::string json_dump_pretty(const Json& j);
// The one reader of JSON text, for every text from outside (messages, stored files, answers of
// servers, the page). It never throws: malformed text, invalid UTF-8, trailing bytes after the value,
// a number beyond a double's range (1e400) and nesting deeper than kJsonMaxDepth are all errors. A
// number too small for a double (1e-400) reads as 0, as JSON readers everywhere read it. Nothing else
// in the program hands outside text to the JSON library.
//
// The depth cap keeps a parsed value within what the recursive walks over it (writing, comparing)
// can do on any thread's stack. A page argument one level below it still fits the store's file.
inline constexpr size_t kJsonMaxDepth = 128;

// Why a text did not parse, and how many bytes had been read when that was found.
struct JsonFault {
  std::string message;
  size_t offset = 0;
};

// The steps of a parse, for a reader that checks more than the JSON grammar while the text is read.
enum class JsonEvent { object_start, object_end, array_start, array_end, key, value };
// Called at each step with the key's text (key), the finished scalar (value) or null, and the bytes
// read so far. A text it answers ends the parse with that fault at that place.
using JsonWatch = std::function<std::optional<std::string>(JsonEvent, const Json&, size_t read)>;

// Parses text; the error is the parser's description.
Result<Json> json_parse(std::string_view text);
// The same reader with a watch over its steps; the fault keeps its place in the text.
Result<Json, JsonFault> json_parse_watched(std::string_view text, const JsonWatch& watch);

// Short description of a JSON value for error texts, in the reader's wording:
// "string \"abc\"", "integer `-1`", "floating point `2.5`", "boolean `true`", "null", "sequence", "map".
std::string json_describe(const Json& j);

}  // namespace zeva
