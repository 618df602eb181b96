#include "core/json.hpp"

#include <fmt/format.h>

namespace zeva {

std::string json_dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<Json> json_parse(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Run again with exceptions only to get the parser's own description of the fault.
    try {
      Json again = Json::parse(text.begin(), text.end());
      (void)again;
    } catch (const Json::parse_error& e) {
      return fail(e.what());
    }
    return fail("invalid JSON");
  }
  return j;
}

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
