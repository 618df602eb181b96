#include "core/json.hpp"

#include <clocale>
#include <locale.h>

#include <fmt/format.h>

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

}  // namespace

std::string json_dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<Json> json_parse(std::string_view text) {
  CLocaleOnThisThread c_locale;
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
