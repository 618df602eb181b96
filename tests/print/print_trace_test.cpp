// What of an outside text the printing trace writes to the log: one line, no address's secrets, a
// bounded size.
#include "print/print_trace.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"

namespace zeva::print {
namespace {

TEST(PrintTraceText, OneLineWithoutTheSecretsOfAddresses) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"impressa ✓ (job #12) [[zeva:st=printed]]", "impressa ✓ (job #12) [[zeva:st=printed]]"},
      {"a\nb\r\tc\x01\x7f", "a\\nb\\r\\tc\\x01\\x7f"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"download falhou: error sending request for url (https://h.example/doc.pdf?X-Sig=abc#p): timed out",
       "download falhou: error sending request for url (https://h.example/doc.pdf?…): timed out"},
      {"https://ana:senha@h.example:8443/a/b", "https://…@h.example:8443/a/b"},
      {"https://h.example/a@b?x=1 and http://o.example#frag", "https://h.example/a@b?… and http://o.example?…"},
      {"'https://h.example/?t=1' \"http://u@o.example/x\"", "'https://h.example/?…' \"http://…@o.example/x\""},
      {"no address: a://", "no address: a://"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_for_log(c.in), c.out) << c.in;
}

TEST(PrintTraceText, ALongTextIsCutOnACharacter) {
  const std::string long_text = "x" + std::string(1000, '\x01');
  std::string escaped = "x";
  for (int i = 0; i < 1000; ++i) escaped += "\\x01";
  EXPECT_EQ(text_for_log(long_text), escaped.substr(0, kLoggedTextMax) + "… (1001 bytes)");

  // A cut that would fall inside "ç" falls before it.
  const std::string accents = std::string(kLoggedTextMax - 1, 'a') + "çç";
  EXPECT_EQ(text_for_log(accents),
            std::string(kLoggedTextMax - 1, 'a') + "… (" + std::to_string(accents.size()) + " bytes)");
  EXPECT_TRUE(is_utf8(text_for_log(accents)));
}

}  // namespace
}  // namespace zeva::print
