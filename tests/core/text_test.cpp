/*
 * Checks the text helpers against fixed byte strings: UTF-8 validation and repair, trimming,
 * Base64 and hex. The tests share no state and can run in any order.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

using namespace zeva;

TEST(Utf8, StrictCheck) {
  EXPECT_TRUE(is_utf8("plain"));
  EXPECT_TRUE(is_utf8("ação \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_utf8("\xE2\x82"));          // truncated
}

TEST(Utf8, LossyReplacesEachMaximalBadSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  // The literal is split because b is a hex digit and would otherwise join the escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a" + r + "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), r + "x");  // one replacement for the truncated sequence
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), r);
  // C0 can start no valid sequence and AF is a lone continuation byte, so each gets its own
  // replacement.
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), r + r);
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

TEST(Trim, UnicodeWhiteSpaceOnBothEnds) {
  EXPECT_EQ(trim_ws(" \t\n\xC2\xA0x y\xE3\x80\x80\r"), "x y");
  EXPECT_EQ(trim_ws("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_ws("   "), "");
  EXPECT_EQ(trim_ws(""), "");
}

TEST(Base64, RoundTripAndStrictRefusals) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto d = base64_decode(base64_encode(s));
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(std::string(d->begin(), d->end()), s);
  }
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  // Zh== is padded like Zg== but leaves non-zero bits after its single byte; Zm-_ uses the URL
  // alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v YmFy", "Zh==", "Zm9=v", "Zg==Zg==", "Zm9v\n", "Zm-_"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

// The explicit length keeps the leading zero byte from ending the string.
TEST(Hex, LowerCase) { EXPECT_EQ(hex_lower(std::string_view("\x00\xAB\xff", 3)), "00abff"); }
