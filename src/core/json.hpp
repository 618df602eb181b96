// JSON for page records and settings files. Records are ordered_json objects whose keys go out in the
// order their writer inserts them; numbers that are absent or not finite are written as null.
#pragma once

#include <cmath>
#include <cstdint>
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
// Indented text (settings files people may read).
std::string json_dump_pretty(const Json& j);
// Parses text; the error is the parser's description.
Result<Json> json_parse(std::string_view text);

// Short description of a JSON value for error texts, in the reader's wording:
// "string \"abc\"", "integer `-1`", "floating point `2.5`", "boolean `true`", "null", "sequence", "map".
std::string json_describe(const Json& j);

}  // namespace zeva
