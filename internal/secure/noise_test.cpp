/*
 * Tests the handshake and the cipher state by replaying stored vectors, by damaging or misordering
 * messages, and by comparing against direct OpenSSL calls. The handshake tests build an initiator
 * and a responder in one process and hand each message from one to the other. Small helpers turn
 * hex text or private keys into the types the handshake takes.
 */
#include "internal/secure/noise.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace lv::secure::noise {
namespace {

// Uses EXPECT because ASSERT works only in functions returning void. Bad hex is recorded and the
// test carries on.
Bytes hex(const std::string& s) {
  Bytes b;
  EXPECT_TRUE(base::FromHex(s, b)) << s;
  return b;
}

Key key(const std::string& s) {
  Bytes b = hex(s);
  Key k{};
  EXPECT_EQ(b.size(), k.size());
  // The smaller of the two sizes keeps the copy in bounds when the text has the wrong length.
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

Keypair pairOf(const Key& priv) {
  auto pub = PublicFromPrivate(priv);
  EXPECT_TRUE(pub.has_value());
  // Falls back to a zero public key so the caller can go on after the recorded failure.
  return Keypair{priv, pub.value_or(Key{})};
}

nlohmann::json loadVectors() {
  std::ifstream in(std::string(LV_TESTDATA_DIR) + "/noise/xx_25519_chachapoly_blake2s.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // Exceptions are off, so a missing or malformed file yields a discarded value, which the
  // is_array check then rejects.
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

// Every published vector, replayed through both sides: each message is produced byte for
// byte by its sender and accepted by its receiver, handshake and transport alike.
TEST(NoiseVectors, ReplayEveryMessageOnBothSides) {
  const auto vectors = loadVectors();
  ASSERT_TRUE(vectors.is_array());
  // A fixed count keeps a shortened file from passing with fewer checks.
  ASSERT_EQ(vectors.size(), 3u);
  int hashesChecked = 0;
  for (std::size_t vi = 0; vi < vectors.size(); ++vi) {
    SCOPED_TRACE("vector " + std::to_string(vi));
    const auto& v = vectors[vi];
    const std::string name = v.contains("protocol_name") ? v["protocol_name"] : v["name"];
    ASSERT_EQ(name, "Noise_XX_25519_ChaChaPoly_BLAKE2s");

    const Bytes initPrologue = hex(v["init_prologue"]);
    const Bytes respPrologue = hex(v["resp_prologue"]);
    const Keypair initStatic = pairOf(key(v["init_static"]));
    const Keypair respStatic = pairOf(key(v["resp_static"]));

    // Fixed ephemeral keys make the output reproducible. Config holds the prologue as a span, so
    // the byte buffers above must outlive Create.
    HandshakeState::Config ic{true, initPrologue, initStatic, key(v["init_ephemeral"])};
    HandshakeState::Config rc{false, respPrologue, respStatic, key(v["resp_ephemeral"])};
    auto init = HandshakeState::Create(ic);
    auto resp = HandshakeState::Create(rc);
    ASSERT_TRUE(init && resp);

    const auto& messages = v["messages"];
    ASSERT_GE(messages.size(), 3u);
    Bytes out, payload;
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("handshake message " + std::to_string(i));
      HandshakeState& sender = i % 2 == 0 ? *init : *resp;
      HandshakeState& receiver = i % 2 == 0 ? *resp : *init;
      const Bytes want = hex(messages[i]["ciphertext"]);
      const Bytes plain = hex(messages[i]["payload"]);
      ASSERT_TRUE(sender.WriteMessage(plain, out));
      EXPECT_EQ(base::Hex(out), base::Hex(want));
      // The receiver gets the published bytes, not the sender's output, so each side is checked on
      // its own.
      ASSERT_TRUE(receiver.ReadMessage(want, payload));
      EXPECT_EQ(payload, plain);
    }
    ASSERT_TRUE(init->Finished() && resp->Finished());
    EXPECT_EQ(init->HandshakeHash(), resp->HandshakeHash());
    if (v.contains("handshake_hash")) {
      EXPECT_EQ(base::Hex(init->HandshakeHash()), v["handshake_hash"].get<std::string>());
      ++hashesChecked;
    }
    ASSERT_TRUE(init->RemoteStatic() && resp->RemoteStatic());
    EXPECT_EQ(*init->RemoteStatic(), respStatic.Public);
    EXPECT_EQ(*resp->RemoteStatic(), initStatic.Public);

    auto is = init->Split();
    auto rs = resp->Split();
    ASSERT_TRUE(is && rs);
    // Numbering continues from the handshake, so message 3 comes from the responder and uses the
    // second state, while message 4 uses the first.
    for (std::size_t i = 3; i < messages.size(); ++i) {
      SCOPED_TRACE("transport message " + std::to_string(i));
      // Initiator to responder with the first state, the other way with the second.
      CipherState& enc = i % 2 == 0 ? is->first : rs->second;
      CipherState& dec = i % 2 == 0 ? rs->first : is->second;
      const Bytes want = hex(messages[i]["ciphertext"]);
      const Bytes plain = hex(messages[i]["payload"]);
      Bytes ct(plain.size() + kTagLen);
      auto n = enc.EncryptWithAd({}, plain, ct.data());
      ASSERT_TRUE(n);
      EXPECT_EQ(base::Hex(ct), base::Hex(want));
      // Sized with room for the tag, then cut to the length actually decrypted.
      Bytes got(want.size());
      auto m = dec.DecryptWithAd({}, want, got.data());
      ASSERT_TRUE(m);
      got.resize(*m);
      EXPECT_EQ(got, plain);
    }
  }
  // Two of the three vectors carry a handshake hash. Counting them stops a missing field from
  // skipping the comparison unnoticed.
  EXPECT_EQ(hashesChecked, 2);
}

// A flipped bit anywhere in an encrypted handshake message is refused by its receiver.
TEST(NoiseHandshake, TamperedMessagesAreRefused) {
  // Each key has a distinct first byte and zeros after it, so every run produces the same
  // messages.
  const Key ie{1}, re{2};
  const Keypair is = pairOf(Key{3}), rs = pairOf(Key{4});
  const Bytes prologue = {'p'};
  for (int target : {1, 2}) {
    // In message 1, byte 0 is in the clear ephemeral key, and 40 and 63 are in the sealed static
    // key. In message 2, byte 0 is in the sealed static key, 40 in its tag and 63 in the payload's
    // tag.
    for (std::size_t pos : {std::size_t{0}, std::size_t{40}, std::size_t{63}}) {
      SCOPED_TRACE(::testing::Message() << "message " << target << " byte " << pos);
      auto init = HandshakeState::Create({true, prologue, is, ie});
      auto resp = HandshakeState::Create({false, prologue, rs, re});
      ASSERT_TRUE(init && resp);
      Bytes m, p;
      ASSERT_TRUE(init->WriteMessage({}, m));
      ASSERT_TRUE(resp->ReadMessage(m, p));
      ASSERT_TRUE(resp->WriteMessage({}, m));
      ASSERT_EQ(m.size(), 96u);
      if (target == 1) {
        m[pos] ^= 0x01;
        EXPECT_FALSE(init->ReadMessage(m, p));
        // The static key must stay unreported even when only part of the message was damaged.
        EXPECT_FALSE(init->RemoteStatic());
        continue;
      }
      ASSERT_TRUE(init->ReadMessage(m, p));
      ASSERT_TRUE(init->WriteMessage({}, m));
      ASSERT_EQ(m.size(), 64u);
      m[pos] ^= 0x80;
      EXPECT_FALSE(resp->ReadMessage(m, p));
      // The refused message must not count as the third step.
      EXPECT_FALSE(resp->Finished());
    }
  }
}

TEST(NoiseHandshake, DifferentProloguesDoNotAgree) {
  auto init = HandshakeState::Create({true, base::AsBytes("a"), pairOf(Key{5}), std::nullopt});
  auto resp = HandshakeState::Create({false, base::AsBytes("b"), pairOf(Key{6}), std::nullopt});
  ASSERT_TRUE(init && resp);
  Bytes m, p;
  ASSERT_TRUE(init->WriteMessage({}, m));
  // The first message is sent in clear, so the responder cannot notice the mismatch yet. It shows
  // when the initiator opens the sealed static key of the reply.
  ASSERT_TRUE(resp->ReadMessage(m, p));
  ASSERT_TRUE(resp->WriteMessage({}, m));
  EXPECT_FALSE(init->ReadMessage(m, p));
}

TEST(NoiseHandshake, MessagesOutOfTurnOrTooShortFail) {
  auto init = HandshakeState::Create({true, {}, pairOf(Key{7}), std::nullopt});
  auto resp = HandshakeState::Create({false, {}, pairOf(Key{8}), std::nullopt});
  ASSERT_TRUE(init && resp);
  Bytes m, p;
  EXPECT_FALSE(resp->WriteMessage({}, m));     // the initiator speaks first
  // 32 bytes is a valid length for a first message, so only the turn check can refuse this.
  EXPECT_FALSE(init->ReadMessage(Bytes(32), p));
  EXPECT_FALSE(resp->ReadMessage(Bytes(31), p));  // shorter than an ephemeral key
  EXPECT_FALSE(init->Split());
  // Succeeds because the refused calls above left the initiator at step 0. The 32 bytes are the
  // ephemeral key alone, as an empty payload has no tag before a key exists.
  ASSERT_TRUE(init->WriteMessage({}, m));
  ASSERT_EQ(m.size(), 32u);
  EXPECT_FALSE(init->WriteMessage({}, m));
}

// The nonce is 4 zero bytes then the counter in little-endian order; checked at a counter
// whose bytes are all different, against OpenSSL's AEAD called directly.
TEST(NoiseCipherState, NonceLayoutMatchesRawAead) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  CipherState cs;
  ASSERT_TRUE(cs.InitializeKey(k));
  cs.SetNonce(0x0102030405060708ULL);
  const Bytes plain = {'b', 'o', 'n', 'j', 'o', 'u', 'r'};
  Bytes ours(plain.size() + kTagLen);
  ASSERT_TRUE(cs.EncryptWithAd(base::AsBytes("ad"), plain, ours.data()));
  EXPECT_EQ(cs.Nonce(), 0x0102030405060709ULL);

  // Written by hand, not computed, so a byte-order mistake in the tested code cannot repeat itself
  // here.
  const std::uint8_t iv[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes ref(plain.size() + kTagLen);
  int len = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k.data(), iv), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>("ad"), 2), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, ref.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  // len holds the 7 text bytes going in. The final call adds none, so the tag belongs at
  // plain.size().
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, ref.data() + len, &len), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, ref.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(ours, ref);
}

// One state encrypts and decrypts in place, keeps the counter only on success, and refuses
// a tampered or truncated message.
TEST(NoiseCipherState, InPlaceRoundTripAndFailures) {
  Key k{9};
  CipherState a, b;
  ASSERT_TRUE(a.InitializeKey(k));
  ASSERT_TRUE(b.InitializeKey(k));
  // Covers an empty text, a single byte, an ordinary size and the largest allowed, 65535 - 16 =
  // 65519.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{65519}}) {
    Bytes buf(size + kTagLen);
    for (std::size_t i = 0; i < size; ++i) buf[i] = static_cast<std::uint8_t>(i * 7);
    auto n = a.EncryptWithAd({}, std::span(buf).first(size), buf.data());
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, size + kTagLen);
    Bytes bad = buf;
    // The middle byte falls in the tag for the two small sizes (index 8) and in the text for the
    // larger ones, such as index 508 for 1000 bytes.
    bad[bad.size() / 2] ^= 4;
    const auto before = b.Nonce();
    EXPECT_FALSE(b.DecryptWithAd({}, bad, bad.data()));
    EXPECT_EQ(b.Nonce(), before);
    // 15 bytes cannot even hold a tag.
    EXPECT_FALSE(b.DecryptWithAd({}, std::span(buf).first(kTagLen - 1), bad.data()));
    // Works after two refusals only because neither moved the counter.
    auto m = b.DecryptWithAd({}, buf, buf.data());
    ASSERT_TRUE(m);
    ASSERT_EQ(*m, size);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(buf[i], static_cast<std::uint8_t>(i * 7));
  }
  // One success for each of the four sizes; the refused attempts add nothing.
  EXPECT_EQ(a.Nonce(), 4u);
  EXPECT_EQ(b.Nonce(), 4u);
}

}  // namespace
}  // namespace lv::secure::noise
