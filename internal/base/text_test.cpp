#include "internal/base/text.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace lv::base {
namespace {

using namespace std::chrono;

TEST(FormatDuration, UnitLetters) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1s, "1s"},
      {60s, "1m0s"},
      {4min + 32s, "4m32s"},
      {1h, "1h0m0s"},
      {2h + 3s, "2h0m3s"},
      {nanoseconds(33'333'333), "33.333333ms"},
      {1500ms, "1.5s"},
      {1ms, "1ms"},
      {1500ns, "1.5µs"},
      {999ns, "999ns"},
      {-5s, "-5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // The INT64_MIN case guards the unsigned magnitude in FormatDuration, because that value has no
  // positive counterpart in 64 signed bits.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Quote, EscapesLikeAProgrammer) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\t\r", R"("l1\nl2\t\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"Clé é", "\"Clé é\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},           // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},   // overlong form
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u200b", R"("\u200b")"},
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Hex, RoundTripAndRejects) {
  Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(Hex(b), "00abff");
  Bytes back;
  // Mixed case is accepted on the way in, though Hex writes lowercase only.
  ASSERT_TRUE(FromHex("00ABff", back));
  EXPECT_EQ(back, b);
  EXPECT_FALSE(FromHex("abc", back));
  EXPECT_FALSE(FromHex("zz", back));
}

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0x\u3000"), "x");
  // The last byte of "é" is a continuation byte; trimming has to step back to its lead byte and
  // find a letter there.
  EXPECT_EQ(TrimSpace("é"), "é");
  EXPECT_EQ(TrimSpace(" \n "), "");
}

TEST(Error, WrapKeepsKindAndCode) {
  // The {} in the format receives the message of the error being wrapped.
  Error e = TimeoutError().Wrapf("poignée de main : {}");
  EXPECT_EQ(e.Message(), "poignée de main : délai d'attente dépassé");
  EXPECT_TRUE(e.Is(ErrorKind::timeout));
  Error r = Error("mot de passe incorrect", ErrorKind::refused, "auth").Wrap("connexion : ");
  EXPECT_EQ(r.Code(), "auth");
  EXPECT_TRUE(r.Is(ErrorKind::refused));
}

TEST(Log, LineFormat) {
  auto line = FormatLogLine(system_clock::now(), "bonjour");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} bonjour\n)"))) << line;
  // A message that already ends in a line feed must not get a second one.
  EXPECT_EQ(FormatLogLine(system_clock::now(), "x\n").back(), '\n');
  EXPECT_EQ(FormatLogLine(system_clock::now(), "x\n").find("\n\n"), std::string::npos);
}

// Text from outside inside a log message never starts an entry of its own, nor rewrites the
// line on a terminal; what a reader needs (accents, tabs, the message's own lines) stays.
TEST(Log, OutsideTextCannotForgeAnEntry) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"session ouverte vers PC\n2027/01/01 00:00:00 session terminée",
       "session ouverte vers PC\n\t2027/01/01 00:00:00 session terminée"},
      {"a\rb", R"(a\rb)"},
      {"\x1b[2Kvide", R"(\x1b[2Kvide)"},
      {std::string("nul\0", 4), R"(nul\x00)"},
      {"\xc2\x85NEL", R"(\x85NEL)"},
      {"ligne\u2028sép", R"(ligne\u2028sép)"},
      {"\u202egnp.exe", R"(\u202egnp.exe)"},
      {"\xff", R"(\xff)"},
      {"Clé\tvaleur", "Clé\tvaleur"},
      {"fin\n", "fin\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.want) << c.want;

  auto line = FormatLogLine(system_clock::now(), "nom\n2027/01/01 00:00:00 faux");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 2);
  EXPECT_FALSE(std::regex_search(line, std::regex(R"(\n\d{4}/)"))) << line;
}

}  // namespace
}  // namespace lv::base
