/*
 * Checks the codec with known pairs, malformed texts and round trips, for both the filled and the
 * unfilled form. Decoding is tested together with encoding, so that a fault common to both would
 * still show against the fixed values.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace lv::base {
namespace {

TEST(Base64, FilledStandard) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},          {"QQ==", true, "A"},     {"QUI=", true, "AB"},  {"QUJD", true, "ABC"},
      {"QQ", false, ""},       {"Q===", false, ""},     {"QU=I", false, ""},   {"QUJ-", false, ""},
      {"QU I", false, ""},     {"+/+/", true, "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(DecodeBase64(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(AsText(out), c.bytes) << c.text;
      // Holds because the accepted texts all have zero leftover bits; a text such as "QR==" would
      // decode to "A" too but encode back as "QQ==".
      EXPECT_EQ(EncodeBase64(AsBytes(c.bytes)), c.text);
    }
  }
}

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
    Bytes out;
    ASSERT_TRUE(DecodeRawBase64(c.std64, Base64Alphabet::standard, out)) << c.std64;
    EXPECT_EQ(AsText(out), c.plain);
  }
}

TEST(RawBase64, AlphabetsDifferOnlyInTwoSymbols) {
  // These 24 bits split into 62, 63, 62, 63, the two values whose symbols differ, so each text
  // must fail under the other alphabet.
  const Bytes data = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(EncodeRawBase64(data, Base64Alphabet::standard), "+/+/");
  EXPECT_EQ(EncodeRawBase64(data, Base64Alphabet::url), "-_-_");
  Bytes out;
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
    // Filled beforehand, so that a decoder writing or clearing its output before it fails is
    // caught.
    Bytes out = {1, 2, 3};
    EXPECT_FALSE(DecodeRawBase64(text, Base64Alphabet::standard, out)) << text;
    EXPECT_EQ(out, (Bytes{1, 2, 3})) << "output touched on failure: " << text;
  }
}

TEST(RawBase64, RoundTripsEveryLength) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url}) {
      std::string text = EncodeRawBase64(data, alphabet);
      // Four characters per three bytes, rounded up: 1 byte gives 6 / 3 = 2, 2 bytes give 10 / 3 =
      // 3, and 3 bytes give 14 / 3 = 4.
      EXPECT_EQ(text.size(), (data.size() * 4 + 2) / 3);
      Bytes back;
      ASSERT_TRUE(DecodeRawBase64(text, alphabet, back)) << text;
      EXPECT_EQ(back, data);
    }
    // Added after the checks, so the first pass tests empty input and the last one 69 bytes.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace lv::base
