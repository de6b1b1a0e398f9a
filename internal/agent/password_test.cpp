#include "internal/agent/password.h"

#include <argon2.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/installcode/textcodec.h"

namespace lv::agent {
namespace {

using installcode::Base64Alphabet;
using installcode::EncodeRawBase64;

// A stored hash built straight from libargon2 with the given parameters, so cheap parameters
// can stand in for the 64 MiB ones and the verifier is checked against an outside derivation.
std::string CheapHash(std::string_view password, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                      std::size_t saltLen = 16, std::size_t keyLen = 32) {
  base::Bytes salt(saltLen), key(keyLen);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 13 + 5);
  int rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(), key.data(),
                             key.size());
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  return fmt::format("argon2id$m={},t={},p={}${}${}", m, t, p, EncodeRawBase64(salt, Base64Alphabet::standard),
                     EncodeRawBase64(key, Base64Alphabet::standard));
}

// "argon2id$m=65536,t=3,p=4$" + 22 characters of salt + "$" + 43 characters of key.
bool HasNewHashFormat(std::string_view h) {
  constexpr std::string_view head = "argon2id$m=65536,t=3,p=4$";
  auto b64 = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
  };
  return h.size() == head.size() + 22 + 1 + 43 && h.substr(0, head.size()) == head &&
         b64(h.substr(head.size(), 22)) && h[head.size() + 22] == '$' && b64(h.substr(head.size() + 23));
}

TEST(HashPassword, RefusesShortPasswords) {
  for (std::string_view pw : {"", "1234567", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}) {
    auto h = HashPassword(pw);
    ASSERT_FALSE(h) << pw;
    EXPECT_EQ(h.error().Message(), "mot de passe trop court (8 caractères minimum)");
  }
}

// Two real 64 MiB hashes: enough to see the format, the salt and the verification.
// Other tests use cheap parameters; the code path is the same.
TEST(HashPassword, FormatAndVerification) {
  const std::string accented = "\xC3\xA9\xC3\xA8\xC3\xA0\xC3\xB9\xC3\xA7\xC3\xB4\xC3\xAE\xC3\xBB";  // 8 letters
  auto a = HashPassword(accented);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = HashPassword("12345678");
  ASSERT_TRUE(b) << b.error().Message();

  EXPECT_TRUE(HasNewHashFormat(*a)) << *a;
  EXPECT_TRUE(HasNewHashFormat(*b)) << *b;
  EXPECT_NE(a->substr(26, 22), b->substr(26, 22)) << "every hash gets its own salt";

  EXPECT_TRUE(VerifyPassword(*a, accented));
  EXPECT_FALSE(VerifyPassword(*b, "12345679"));
}

TEST(VerifyPassword, OneChangedCharacterOfTheKeyFails) {
  const std::string stored = CheapHash("12345678", 64, 3, 4);
  ASSERT_TRUE(VerifyPassword(stored, "12345678"));
  const std::size_t keyStart = stored.rfind('$') + 1;
  // Every position, the last one included: its unused low bits are part of what is checked.
  for (std::size_t i = keyStart; i < stored.size(); ++i) {
    std::string changed = stored;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(VerifyPassword(changed, "12345678")) << changed;
  }
}

TEST(VerifyPassword, AgreesWithLibargon2OverParameters) {
  struct Case {
    std::uint32_t m, t, p;
    std::size_t salt, key;
  };
  const Case cases[] = {
      {8, 1, 1, 16, 32},      // smallest memory for one lane
      {64, 2, 4, 16, 32},     // several lanes
      {32, 20, 1, 16, 32},    // the most passes allowed
      {2040, 1, 255, 16, 32}, // the most lanes
      {64, 1, 2, 8, 4},       // shortest salt and key we can derive
      {64, 1, 1, 64, 64},     // longer salt and key
  };
  for (const auto& c : cases) {
    std::string stored = CheapHash("correct horse", c.m, c.t, c.p, c.salt, c.key);
    EXPECT_TRUE(VerifyPassword(stored, "correct horse")) << stored;
    EXPECT_FALSE(VerifyPassword(stored, "correct hors")) << stored;
    EXPECT_FALSE(VerifyPassword(stored, "")) << stored;
  }
}

TEST(VerifyPassword, MalformedOrOutOfBoundsNeverMatches) {
  const std::string pw = "correct horse";
  const std::string good = CheapHash(pw, 64, 1, 2);
  ASSERT_TRUE(VerifyPassword(good, pw));
  const std::size_t p1 = good.find('$'), p2 = good.find('$', p1 + 1), p3 = good.find('$', p2 + 1);
  const std::string salt = good.substr(p2 + 1, p3 - p2 - 1), key = good.substr(p3 + 1);
  auto with = [&](std::string_view prefix, std::string_view params, std::string_view s, std::string_view k) {
    return fmt::format("{}${}${}${}", prefix, params, s, k);
  };
  const std::string longB64 = EncodeRawBase64(base::Bytes(1025, 7), Base64Alphabet::standard);

  const std::string cases[] = {
      "",
      "argon2id",
      with("argon2i", "m=64,t=1,p=2", salt, key),
      with("argon2d", "m=64,t=1,p=2", salt, key),
      with("ARGON2ID", "m=64,t=1,p=2", salt, key),
      good + "$extra",                                       // five fields
      fmt::format("argon2id$m=64,t=1,p=2${}", salt),         // three fields
      with("argon2id", "m=64,t=1", salt, key),
      with("argon2id", "m=64,t=1,p=2,x=1", salt, key),
      with("argon2id", "t=1,m=64,p=2", salt, key),
      with("argon2id", "m=64, t=1,p=2", salt, key),
      with("argon2id", "m=+64,t=1,p=2", salt, key),
      with("argon2id", "m=-64,t=1,p=2", salt, key),
      with("argon2id", "m=,t=1,p=2", salt, key),
      with("argon2id", "m=0x40,t=1,p=2", salt, key),
      with("argon2id", "m=4294967360,t=1,p=2", salt, key),  // wraps to 64 in 32 bits
      with("argon2id", "m=64,t=1,p=258", salt, key),        // wraps to 2 in 8 bits
      with("argon2id", "m=2097153,t=1,p=2", salt, key),     // more than 2 GiB
      with("argon2id", "m=64,t=21,p=2", salt, key),         // more than 20 passes
      with("argon2id", "m=64,t=0,p=2", salt, key),          // no pass at all
      with("argon2id", "m=64,t=1,p=0", salt, key),          // no lane
      with("argon2id", "m=15,t=1,p=2", salt, key),          // less than 8 KiB per lane
      with("argon2id", "m=64,t=1,p=2", salt + "==", key),   // padded
      with("argon2id", "m=64,t=1,p=2", salt, key + "="),
      with("argon2id", "m=64,t=1,p=2", "!!!!", key),
      with("argon2id", "m=64,t=1,p=2", salt, key.substr(1)),  // a lost character
      with("argon2id", "m=64,t=1,p=2", "", key),
      with("argon2id", "m=64,t=1,p=2", "AAAAAA", key),        // 4-byte salt
      with("argon2id", "m=64,t=1,p=2", salt, ""),             // no key
      with("argon2id", "m=64,t=1,p=2", salt, "AAA"),          // 2-byte key
      with("argon2id", "m=64,t=1,p=2", longB64, key),
      with("argon2id", "m=64,t=1,p=2", salt, longB64),
  };
  for (const auto& stored : cases) EXPECT_FALSE(VerifyPassword(stored, pw)) << stored;
}

}  // namespace
}  // namespace lv::agent
