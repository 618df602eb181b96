/*
 * Puts each bad value where the caller's `@` stands, or else spoils the edges of a copy that is
 * valid, and returns the labelled texts.
 */
#include "support/hostile_json.hpp"

namespace zeva::test {

std::vector<HostileJson> hostile_json(std::string_view document) {
  // The document must contain `@`: without one, find answers npos and the replace in `with` throws
  // std::out_of_range.
  const size_t at = document.find('@');
  auto with = [&](std::string_view value) {
    std::string s(document);
    s.replace(at, 1, value);
    return s;
  };
  // The valid base for faults outside the value: `{"a": @}` becomes `{"a": 1}`, and the truncated
  // case then drops its last byte to leave `{"a": 1`.
  const std::string plain = with("1");
  std::vector<HostileJson> out = {
      {"huge exponent", with("1e400")},
      {"huge negative number", with("-1.5e309")},
      {"integer of 400 digits", with("1" + std::string(400, '0'))},
      {"exponent of 30 digits", with("2e999999999999999999999999999999")},
      {"nesting 129 deep", with(std::string(129, '[') + std::string(129, ']'))},
      {"objects nested 200 deep", with([] {
         // Openers and closers balance around the 1, so the depth is the only thing to refuse.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "{\"a\":";
         return s + "1" + std::string(200, '}');
       }())},
      {"nesting 100000 deep, unclosed", with(std::string(100000, '['))},
      {"invalid UTF-8 in a string", with("\"a\xff\xfe\"")},
      {"overlong UTF-8", with("\"\xc0\xaf\"")},
      {"surrogate written in UTF-8", with("\"\xed\xa0\x80\"")},
      {"lone escaped surrogate", with("\"\\ud800\"")},
      {"invalid UTF-8 outside strings", with("\xff")},
      {"NaN", with("NaN")},
      {"Infinity", with("Infinity")},
      {"leading zero", with("01")},
      {"control character in a string", with("\"a\tb\"")},
      {"trailing garbage", plain + " x"},
      {"second document", plain + " " + plain},
      {"NUL after the document", plain + std::string(1, '\0')},
      {"comment before the document", "/* c */" + plain},
      {"truncated", plain.substr(0, plain.size() - 1)},
      {"empty", ""},
  };
  return out;
}

}  // namespace zeva::test
