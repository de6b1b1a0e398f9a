/*
 * Checks install codes from both ends. The Encode tests open the code with PayloadOf and compare
 * the exact JSON; most of the Decode failure tests wrap hand-written JSON with CodeOf, which
 * reaches inputs Encode would not write. Round trips join the two, and separate tests cover
 * CleanOwner and EscapeJSONForHTML. Failures are compared by their full French message, because
 * that text tells which step of Decode refused the code.
 */
#include "internal/installcode/installcode.h"

#include <gtest/gtest.h>

#include "internal/installcode/textcodec.h"

namespace lv::relay {
// Readable failure output for endpoint lists.
void PrintTo(const Endpoint& e, std::ostream* os) { *os << "{" << e.Addr << " pin=" << e.Pin << " key=" << e.Key << "}"; }
}  // namespace lv::relay

namespace lv::installcode {
namespace {

// 64 characters after the slash, the length of a SHA-256 digest in hex.
const std::string kPin = "sha256/" + std::string(64, 'a');

// The first byte is the seed, so different seeds give different keys. The sum wraps at 256: with
// seed 200, byte 8 is 200 + 56 = 256, stored as 0.
secure::Key KeyOf(std::uint8_t seed) {
  secure::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// A code around any JSON text, as a hand-made or tampered payload.
std::string CodeOf(std::string_view json) {
  // Adds no checks or escapes of its own, so broken or oversized JSON reaches Decode as given.
  return "LVT1-" + EncodeRawBase64(base::AsBytes(json), Base64Alphabet::url);
}

// The JSON inside a code.
std::string PayloadOf(std::string_view code) {
  base::Bytes raw;
  // Skips the five characters of "LVT1-". EXPECT is used because gtest's ASSERT macros cannot
  // stand in a function that returns a value; after a failure the test goes on.
  EXPECT_TRUE(DecodeRawBase64(code.substr(5), Base64Alphabet::url, raw));
  return std::string(base::AsText(raw));
}

// Two items a and b give ["a","b"]. Items are not escaped, so they must not contain quotes or
// backslashes.
std::string Quoted(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

TEST(CleanOwner, Rules) {
  struct Case {
    std::string in, want;
  };
  // Literals are split after a hex escape because C++ lets the escape take all hex digits that
  // follow: "\x01b" would be the single character 0x1B, not 0x01 and then "b".
  const Case cases[] = {
      {"", ""},
      {"Jean Dupont", "Jean Dupont"},
      {"   Jean    Dupont  ", "Jean Dupont"},
      {"Jean\nDupont\tSA\r\n", "Jean Dupont SA"},
      {"a\x01" "b\x1F" "c\x7F" "d", "a b c d"},
      {"a\xC2\xA0" "b", "a b"},          // no-break space
      {"a\xE2\x80\x83" "b", "a b"},      // em space
      {"a\xC2\x85" "b", "a b"},          // next line
      {"a\xE2\x80\xA8" "b", "a b"},      // line separator
      {"\xC3\x89tienne & Fils <SARL>", "\xC3\x89tienne & Fils <SARL>"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},  // a stray byte reads as U+FFFD
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + "  y", std::string(79, 'x') + " "},  // the 80th code point is the space
  };
  for (const auto& c : cases) EXPECT_EQ(CleanOwner(c.in), c.want) << c.in;

  // 100 accents are 200 bytes and the expected 80 are 160. A limit in bytes would keep only 40 of
  // them.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  std::string want;
  for (int i = 0; i < 80; ++i) want += "\xC3\xA9";
  EXPECT_EQ(CleanOwner(accents), want) << "the limit counts code points, not bytes";
}

// Each call leaves out one list and fills the other, so the message can only come from the check
// under test.
TEST(Encode, RefusesMissingRelayOrKey) {
  auto noRelay = Encode({}, {KeyOf(1)}, "");
  ASSERT_FALSE(noRelay);
  EXPECT_EQ(noRelay.error().Message(),
            "aucun relais configuré : ajoutez d'abord la chaîne de connexion de votre relais");
  auto noKey = Encode({relay::Endpoint{"relay.example:443"}}, {}, "");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Message(), "aucune clé de visionneuse");
}

TEST(Encode, WritesCompactJSONWithHTMLEscapes) {
  // This endpoint has both a key and a pin, so its URI contains an "&" and the escape is tested
  // inside a relay string as well as in the owner.
  relay::Endpoint e{"tcp://relay.example:443", kPin, "k1"};
  auto code = Encode({e, relay::Endpoint{"r2.example:8443"}}, {KeyOf(1)}, " Dupont <&> Fils\n");
  ASSERT_TRUE(code) << code.error().Message();
  ASSERT_EQ(code->substr(0, 5), "LVT1-");
  // None of these may appear: "=" is padding, "+" and "/" belong to the standard alphabet, and
  // white space would break the single line.
  EXPECT_EQ(code->find_first_of("=+/ \n"), std::string::npos) << *code;

  std::string want = R"({"v":1,"r":["tcp://relay.example:443?key=k1\u0026pin=)" + kPin +
                     R"(","r2.example:8443"],"k":[")" + secure::EncodeKey(KeyOf(1)) +
                     R"("],"o":"Dupont \u003c\u0026\u003e Fils"})";
  EXPECT_EQ(PayloadOf(*code), want);
}

TEST(Encode, LeavesOutAnEmptyOwner) {
  // The second owner is not empty but cleans to nothing; in both cases the "o" key must be missing
  // rather than hold an empty string.
  for (std::string_view owner : {"", " \t\n "}) {
    auto code = Encode({relay::Endpoint{"relay.example:443"}}, {KeyOf(1), KeyOf(2)}, owner);
    ASSERT_TRUE(code);
    EXPECT_EQ(PayloadOf(*code), R"({"v":1,"r":["relay.example:443"],"k":[")" + secure::EncodeKey(KeyOf(1)) +
                                    R"(",")" + secure::EncodeKey(KeyOf(2)) + R"("]})");
  }
}

TEST(EscapeJSONForHTML, EscapesOnlyTheRiskyCharacters) {
  EXPECT_EQ(EscapeJSONForHTML(R"({"a":"<x>&\u00e9"})"), R"({"a":"\u003cx\u003e\u0026\u00e9"})");
  // U+202A shares its first two bytes, E2 80, with both separators, so it shows that the third
  // byte is checked too.
  EXPECT_EQ(EscapeJSONForHTML("\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA\""), "\"\\u2028\\u2029\xE2\x80\xAA\"");
}

TEST(Decode, RoundTripKeepsEverything) {
  struct Case {
    std::string name;
    std::vector<relay::Endpoint> relays;
    std::vector<secure::Key> keys;
    std::string owner, wantOwner;
  };
  // The first case mixes endpoints with pin and key, key only, pin only and neither. The second is
  // filled by the loop below through index 1, so its position matters.
  std::vector<Case> cases = {
      {"mixed relays",
       {{"tcp://relay.example:443", kPin, "s3cr3t-key_x"},
        {"[2001:db8::1]:8443", "", "only-key"},
        {"tls://r3.example:443", kPin, ""},
        {"r4.example:1", "", ""}},
       {KeyOf(1), KeyOf(200)},
       "Jean\nDupont\t&  Cie",
       "Jean Dupont & Cie"},
      {"sixteen of each", {}, {}, "", ""},
  };
  // Sixteen is the longest list Decode accepts, so this also pins the upper edge of the limit.
  for (int i = 0; i < 16; ++i) {
    cases[1].relays.push_back({"r" + std::to_string(i) + ".example:443", kPin, "key" + std::to_string(i)});
    cases[1].keys.push_back(KeyOf(static_cast<std::uint8_t>(i)));
  }
  for (const auto& c : cases) {
    auto code = Encode(c.relays, c.keys, c.owner);
    ASSERT_TRUE(code) << c.name;
    auto got = Decode(*code);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Relays, c.relays) << c.name;
    EXPECT_EQ(got->Viewers, c.keys) << c.name;
    EXPECT_EQ(got->Owner, c.wantOwner) << c.name;
  }
}

TEST(Decode, ToleratesPastingDamage) {
  std::vector<relay::Endpoint> relays = {{"relay.example:443", kPin, "k"}};
  auto code = Encode(relays, {KeyOf(9)}, "Owner");
  ASSERT_TRUE(code);
  std::string lower = *code;
  // Only "LVT1" is lowered. Doing the same to the payload would change the base64 values and
  // damage the code.
  for (int i = 0; i < 4; ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
  std::string split;
  // Puts a line break after every ten characters, so the first one falls five characters into the
  // payload.
  for (std::size_t i = 0; i < code->size(); i += 10) split += code->substr(i, 10) + "\r\n";
  const std::string variants[] = {
      *code + "\n",
      "\xC2\xAB\xC2\xA0" + *code + "\xC2\xA0\xC2\xBB",
      "\"" + *code + "\"",
      "'" + *code + "'",
      "  \t" + *code + "  ",
      split,
      lower,
      "Lvt1-" + code->substr(5),
  };
  for (const auto& v : variants) {
    auto got = Decode(v);
    ASSERT_TRUE(got) << v << ": " << got.error().Message();
    EXPECT_EQ(got->Relays, relays);
    EXPECT_EQ(got->Viewers, std::vector<secure::Key>{KeyOf(9)});
    EXPECT_EQ(got->Owner, "Owner");
  }
}

TEST(Decode, Failures) {
  const std::string key = secure::EncodeKey(KeyOf(3));
  const std::string ok = CodeOf(R"({"v":1,"r":["relay.example:443"],"k":[")" + key + R"("]})");
  // Several cases below are cut or altered copies of this code; they prove something only if the
  // untouched one decodes.
  ASSERT_TRUE(Decode(ok));

  // One more than the limit of sixteen, with entries that are valid on their own, so only the
  // count can be refused.
  std::vector<std::string> seventeen(17, "relay.example:443");
  std::vector<std::string> seventeenKeys(17, key);

  const std::string notACode = "ce n'est pas un code d'installation Lumivantor (il commence par LVT1-)";
  const std::string damaged = "code d'installation incomplet ou mal copié : recopiez-le en entier";
  const std::string invalid = "code d'installation invalide";
  struct Case {
    std::string name, text, want;
  };
  // The cases follow the steps of Decode: prefix, base64, JSON types, version, list sizes, then
  // single entries. In "standard alphabet", the 7 bytes of JSON make 10 characters and the "+"
  // makes 11, a length base64 allows, so the refusal comes from the character itself.
  const Case cases[] = {
      {"empty", "", notACode},
      {"other prefix", "LVT2-" + ok.substr(5), notACode},
      {"prefix only partly there", "LVT1", notACode},
      {"prose", "bonjour", notACode},
      {"cut by one", ok.substr(0, ok.size() - 1), damaged},
      {"cut by two", ok.substr(0, ok.size() - 2), damaged},
      {"cut by three", ok.substr(0, ok.size() - 3), damaged},
      {"prefix alone", "LVT1-", damaged},
      {"foreign character", ok.substr(0, 10) + "*" + ok.substr(11), damaged},
      {"padded", ok + "==", damaged},
      {"standard alphabet", CodeOf("{\"v\":1}") + "+", damaged},
      {"not an object", CodeOf("[1]"), damaged},
      {"version as text", CodeOf(R"({"v":"1","r":["a:1"],"k":[")" + key + R"("]})"), damaged},
      {"version as fraction", CodeOf(R"({"v":1.0,"r":["a:1"],"k":[")" + key + R"("]})"), damaged},
      {"relay as number", CodeOf(R"({"v":1,"r":[5],"k":[")" + key + R"("]})"), damaged},
      {"owner as list", CodeOf(R"({"v":1,"r":["a:1"],"k":[")" + key + R"("],"o":[]})"), damaged},
      {"trailing garbage", CodeOf(R"({"v":1,"r":["a:1"],"k":[")" + key + R"("]}x)"), damaged},
      {"version 2", CodeOf(R"({"v":2,"r":["a:1"],"k":[")" + key + R"("]})"),
       "code d'installation de version 2 : mettez à jour l'agent"},
      {"version missing", CodeOf(R"({"r":["a:1"],"k":[")" + key + R"("]})"),
       "code d'installation de version 0 : mettez à jour l'agent"},
      {"null payload", CodeOf("null"), "code d'installation de version 0 : mettez à jour l'agent"},
      {"no relay", CodeOf(R"({"v":1,"r":[],"k":[")" + key + R"("]})"), invalid},
      {"relays null", CodeOf(R"({"v":1,"r":null,"k":[")" + key + R"("]})"), invalid},
      {"no key", CodeOf(R"({"v":1,"r":["a:1"],"k":[]})"), invalid},
      {"keys missing", CodeOf(R"({"v":1,"r":["a:1"]})"), invalid},
      {"17 relays", CodeOf(R"({"v":1,"r":)" + Quoted(seventeen) + R"(,"k":[")" + key + R"("]})"), invalid},
      {"17 keys", CodeOf(R"({"v":1,"r":["a:1"],"k":)" + Quoted(seventeenKeys) + "}"), invalid},
      {"relay without port", CodeOf(R"({"v":1,"r":["nohost"],"k":[")" + key + R"("]})"),
       "code d'installation : adresse de relais invalide \"nohost\" (attendu hôte:port)"},
      {"relay with unknown parameter", CodeOf(R"({"v":1,"r":["a:1?Key=x"],"k":[")" + key + R"("]})"),
       "code d'installation : paramètre de relais inconnu \"Key\""},
      {"empty relay", CodeOf(R"({"v":1,"r":[""],"k":[")" + key + R"("]})"),
       "code d'installation : adresse de relais vide"},
      {"short key", CodeOf(R"({"v":1,"r":["a:1"],"k":["AAAA"]})"),
       "code d'installation : clé invalide : 32 octets en base64 attendus"},
      {"second key bad", CodeOf(R"({"v":1,"r":["a:1"],"k":[")" + key + R"(","?"]})"),
       "code d'installation : clé invalide : 32 octets en base64 attendus"},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(Decode, IgnoresUnknownKeysAndCleansOwner) {
  const std::string key = secure::EncodeKey(KeyOf(4));
  auto got = Decode(CodeOf(R"({"x":{"y":[1,2]},"v":1,"r":["tcp://a:1?pin=p\u0026key=q"],"k":[")" + key +
                           R"("],"o":"  Jean\n\u0007Dupont  "})"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Relays, (std::vector<relay::Endpoint>{{"tcp://a:1", "p", "q"}}));
  EXPECT_EQ(got->Owner, "Jean Dupont");

  // The code is built without Encode, so the cut from 100 to 80 has to happen in Decode.
  std::string longOwner(100, 'z');
  got = Decode(CodeOf(R"({"v":1,"r":["a:1"],"k":[")" + key + R"("],"o":")" + longOwner + "\"}"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Owner, std::string(80, 'z'));
}

}  // namespace
}  // namespace lv::installcode
