/*
 * Pins how UTF-8 is read and written through the names textcodec.h brings in. Bad input is not an
 * error: it becomes the replacement character, both when reading bytes and when appending a code
 * point.
 */
#include "internal/installcode/textcodec.h"

#include <gtest/gtest.h>

namespace lv::installcode {
namespace {

using base::AsBytes;
using base::AsText;

TEST(UTF8, DecodeRuneReadsValidAndReplacesInvalid) {
  struct Case {
    std::string_view text;
    char32_t rune;
    std::size_t width;
  };
  // `width` is how far the index must move. Invalid input moves it by one byte, so in the last
  // case the "(" after the bad C3 is still there for the next call.
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC3", kReplacementChar, 1},              // cut short
      {"\xE2\x82", kReplacementChar, 1},          // cut short
      {"\xC0\xAF", kReplacementChar, 1},          // overlong
      {"\xE0\x80\xAF", kReplacementChar, 1},      // overlong
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // beyond U+10FFFF
      {"\x80", kReplacementChar, 1},              // lone continuation byte
      {"\xFF", kReplacementChar, 1},
      {"\xC3\x28", kReplacementChar, 1},          // second byte is not a continuation
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    EXPECT_EQ(DecodeRune(c.text, i), c.rune) << base::Hex(AsBytes(c.text));
    EXPECT_EQ(i, c.width) << base::Hex(AsBytes(c.text));
  }
}

TEST(UTF8, RuneCountAndAppend) {
  EXPECT_EQ(RuneCount(""), 0u);
  // Eight bytes: one, two and four for the valid characters, and one stray byte that counts as a
  // character.
  EXPECT_EQ(RuneCount("a\xC3\xA9\xF0\x9F\x98\x80\xFF"), 4u);
  EXPECT_EQ(RuneCount("\xED\xA0\x80"), 3u);  // each byte of an encoded surrogate counts
  std::string s;
  for (char32_t r : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) AppendRune(s, r);
  EXPECT_EQ(s, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  std::string bad;
  // A surrogate and a value just past U+10FFFF have no valid UTF-8 form, so each is written as
  // U+FFFD.
  AppendRune(bad, 0xD800);
  AppendRune(bad, 0x110000);
  EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lv::installcode
