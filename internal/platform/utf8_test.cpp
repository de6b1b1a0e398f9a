/*
 * Checks the UTF-8 helpers against literal strings: decoding, sanitizing, appending, cutting to a
 * length and the Latin-1 conversions. Bad input is written in hex escapes, so each expected U+FFFD
 * can be matched to the byte behind it.
 */
#include "internal/platform/utf8.h"

#include <gtest/gtest.h>

namespace lv::platform {
namespace {

TEST(UTF8Test, Decode) {
  const char32_t R = kReplacementChar;
  struct Case {
    std::string in;
    std::u32string want;
  };
  const Case cases[] = {
      {"", U""},
      {"aé€🙂", U"aé€🙂"},
      {"\xC0\xAF", {R, R}},                  // overlong '/'
      {"\xED\xA0\x80x", {R, R, R, U'x'}},    // a UTF-16 surrogate
      {"\xE2\x82", {R, R}},                  // cut short
      {"\xF4\x90\x80\x80", {R, R, R, R}},    // past U+10FFFF
      {"a\x80" "b", {U'a', R, U'b'}},        // stray continuation byte
      {std::string("a\0b", 3), {U'a', 0, U'b'}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeUTF8(c.in), c.want) << c.in;
}

TEST(UTF8Test, SanitizeAndAppend) {
  EXPECT_EQ(SanitizeUTF8("déjà vu 🙂"), "déjà vu 🙂");
  EXPECT_EQ(SanitizeUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  std::string s;
  // The last two values have no UTF-8 form, so each must come out as EF BF BD, the bytes of
  // U+FFFD.
  for (char32_t cp : {U'A', U'é', U'€', U'🙂', char32_t(0xD800), char32_t(0x110000)}) AppendUTF8(s, cp);
  EXPECT_EQ(s, "Aé€🙂\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UTF8Test, Prefix) {
  struct Case {
    std::string s;
    std::size_t n, want;
  };
  // 🙂 is four bytes: a limit of 3 steps back over three continuation bytes to 0, while 4 keeps it
  // whole.
  const Case cases[] = {
      {"abc", 10, 3}, {"abc", 2, 2}, {"aé", 2, 1}, {"aé", 3, 3}, {"€", 1, 0}, {"€", 2, 0},
      {"🙂x", 3, 0},  {"🙂x", 4, 4}, {"", 0, 0},   {"ab", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(UTF8Prefix(c.s, c.n), c.want) << c.s << " " << c.n;
}

TEST(UTF8Test, Latin1) {
  EXPECT_EQ(Latin1ToUTF8("caf\xE9 \xFF"), "café ÿ");
  EXPECT_EQ(UTF8ToLatin1("café € ÿ"), "caf\xE9 ? \xFF");
  EXPECT_EQ(UTF8ToLatin1("🙂", '_'), "_");
}

}  // namespace
}  // namespace lv::platform
