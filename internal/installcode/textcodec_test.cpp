#include "internal/installcode/textcodec.h"

#include <gtest/gtest.h>

namespace lv::installcode {
namespace {

using base::AsBytes;
using base::AsText;

TEST(RawBase64, EncodesAndDecodesKnownValues) {
  struct Case {
    std::string_view plain, std64;
  };
  const Case cases[] = {
      {"", ""},          {"f", "Zg"},           {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeRawBase64(AsBytes(c.plain), Base64Alphabet::standard), c.std64) << c.plain;
    base::Bytes out;
    ASSERT_TRUE(DecodeRawBase64(c.std64, Base64Alphabet::standard, out)) << c.std64;
    EXPECT_EQ(AsText(out), c.plain);
  }
}

TEST(RawBase64, AlphabetsDifferOnlyInTwoSymbols) {
  const base::Bytes data = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(EncodeRawBase64(data, Base64Alphabet::standard), "+/+/");
  EXPECT_EQ(EncodeRawBase64(data, Base64Alphabet::url), "-_-_");
  base::Bytes out;
  EXPECT_TRUE(DecodeRawBase64("-_-_", Base64Alphabet::url, out));
  EXPECT_EQ(out, data);
  EXPECT_FALSE(DecodeRawBase64("-_-_", Base64Alphabet::standard, out));
  EXPECT_FALSE(DecodeRawBase64("+/+/", Base64Alphabet::url, out));
}

TEST(RawBase64, RejectsWhatNoEncoderWrites) {
  const std::string_view bad[] = {
      "Zg==",     // fill characters
      "Z",        // a lone character cannot hold a byte
      "Zm9vY",    // same, after whole groups
      "Zh",       // unused low bits set
      "Zm9",      // unused low bits set (two-byte tail)
      "Zm9v\n",   // line break
      "Zm 9v",    // space
      "Zm9v*",    // outside the alphabet
  };
  for (auto text : bad) {
    base::Bytes out = {1, 2, 3};
    EXPECT_FALSE(DecodeRawBase64(text, Base64Alphabet::standard, out)) << text;
    EXPECT_EQ(out, (base::Bytes{1, 2, 3})) << "output touched on failure: " << text;
  }
}

TEST(RawBase64, RoundTripsEveryLength) {
  base::Bytes data;
  for (int n = 0; n < 70; ++n) {
    for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url}) {
      std::string text = EncodeRawBase64(data, alphabet);
      EXPECT_EQ(text.size(), (data.size() * 4 + 2) / 3);
      base::Bytes back;
      ASSERT_TRUE(DecodeRawBase64(text, alphabet, back)) << text;
      EXPECT_EQ(back, data);
    }
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(UTF8, DecodeRuneReadsValidAndReplacesInvalid) {
  struct Case {
    std::string_view text;
    char32_t rune;
    std::size_t width;
  };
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
  EXPECT_EQ(RuneCount("a\xC3\xA9\xF0\x9F\x98\x80\xFF"), 4u);
  EXPECT_EQ(RuneCount("\xED\xA0\x80"), 3u);  // each byte of an encoded surrogate counts
  std::string s;
  for (char32_t r : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) AppendRune(s, r);
  EXPECT_EQ(s, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  std::string bad;
  AppendRune(bad, 0xD800);
  AppendRune(bad, 0x110000);
  EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lv::installcode
