#include "internal/relay/proof.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace lv::relay {
namespace {

base::Bytes Seq(std::uint8_t from, std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

base::Bytes Hex(std::string_view h) {
  base::Bytes b;
  EXPECT_TRUE(base::FromHex(h, b));
  return b;
}

TEST(Proof, MatchesAnIndependentComputation) {
  // Expected value computed outside this code base with the openssl command line:
  // key = sha512-256(label || shared), mac = HMAC-SHA256(key, nonce || pub).
  base::Bytes mac = proofMAC(Seq(0x01, 32), Seq(0x40, 24), Seq(0xA0, 32));
  EXPECT_EQ(base::Hex(mac), "9e4f2a9e6a564c9aa547040639de4d3890b3e5922d4c5b6e4942434cb4a64093");
  // Every input counts.
  EXPECT_NE(proofMAC(Seq(0x02, 32), Seq(0x40, 24), Seq(0xA0, 32)), mac);
  EXPECT_NE(proofMAC(Seq(0x01, 32), Seq(0x41, 24), Seq(0xA0, 32)), mac);
  EXPECT_NE(proofMAC(Seq(0x01, 32), Seq(0x40, 24), Seq(0xA1, 32)), mac);
}

TEST(Proof, X25519AgreesAndRefusesUnusableKeys) {
  // RFC 7748, section 6.1.
  auto shared = x25519(Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
                       Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  EXPECT_EQ(base::Hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  base::Bytes priv = Seq(1, 32);
  EXPECT_FALSE(x25519(priv, base::Bytes(32, 0)).has_value());  // low order: all-zero secret
  EXPECT_FALSE(x25519(priv, Seq(1, 31)).has_value());
  EXPECT_FALSE(x25519(Seq(1, 33), Seq(1, 32)).has_value());
}

}  // namespace
}  // namespace lv::relay
