// Noise XX handshake messages from a peer. The first byte of the input picks the case:
//   0  the bytes are message 1, read by a responder;
//   1  the bytes are message 2, read by an initiator that has sent message 1;
//   2  the bytes are message 3, read by a responder that has answered a real message 1;
//   3  a complete handshake between two honest sides whose payloads come from the input, then
//      one bit of message 2 or 3 flipped: the honest run must give every payload, the same
//      hash and working transport keys on both sides, and the altered message must be refused.
#include <array>
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "internal/secure/channel_impl.h"
#include "internal/secure/noise.h"

namespace {

using lv::secure::Bytes;
using lv::secure::Key;
using lv::secure::Keypair;
using lv::secure::noise::HandshakeState;

Key fixedKey(std::uint8_t seed) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

const Keypair& pairOf(std::uint8_t seed) {
  static std::array<Keypair, 2> pairs = [] {
    std::array<Keypair, 2> out;
    for (std::uint8_t i = 0; i < 2; ++i) {
      out[i].Private = fixedKey(static_cast<std::uint8_t>(0x40 + i));
      auto pub = lv::secure::noise::PublicFromPrivate(out[i].Private);
      if (!pub) std::abort();
      out[i].Public = *pub;
    }
    return out;
  }();
  return pairs[seed & 1];
}

HandshakeState make(bool initiator) {
  HandshakeState::Config cfg;
  cfg.initiator = initiator;
  cfg.prologue = lv::base::AsBytes(lv::secure::kPrologue);
  cfg.s = pairOf(initiator ? 0 : 1);
  cfg.ephemeral = fixedKey(initiator ? 0x10 : 0x20);
  auto hs = HandshakeState::Create(cfg);
  if (!hs) std::abort();
  return std::move(*hs);
}

void honestRun(lv::fuzz::Input& in) {
  HandshakeState init = make(true), resp = make(false);
  std::array<Bytes, 3> payloads;
  for (auto& p : payloads) {
    auto s = in.Take(in.Byte() % 200);
    p.assign(s.begin(), s.end());
  }
  const std::uint8_t flipMsg = in.Byte() % 3;  // 0: none, 1: message 2, 2: message 3
  const std::uint16_t flipAt = in.U16();

  Bytes msg, got;
  LV_FUZZ_CHECK(init.WriteMessage(payloads[0], msg));
  LV_FUZZ_CHECK(resp.ReadMessage(msg, got));
  LV_FUZZ_CHECK(got == payloads[0]);

  LV_FUZZ_CHECK(resp.WriteMessage(payloads[1], msg));
  if (flipMsg == 1) {
    msg[flipAt % msg.size()] ^= static_cast<std::uint8_t>(1u << (flipAt % 8));
    LV_FUZZ_CHECK(!init.ReadMessage(msg, got));
    return;
  }
  LV_FUZZ_CHECK(init.ReadMessage(msg, got));
  LV_FUZZ_CHECK(got == payloads[1]);
  LV_FUZZ_CHECK(init.RemoteStatic() == pairOf(1).Public);

  LV_FUZZ_CHECK(init.WriteMessage(payloads[2], msg));
  if (flipMsg == 2) {
    msg[flipAt % msg.size()] ^= static_cast<std::uint8_t>(1u << (flipAt % 8));
    LV_FUZZ_CHECK(!resp.ReadMessage(msg, got));
    return;
  }
  LV_FUZZ_CHECK(resp.ReadMessage(msg, got));
  LV_FUZZ_CHECK(got == payloads[2]);
  LV_FUZZ_CHECK(resp.RemoteStatic() == pairOf(0).Public);
  LV_FUZZ_CHECK(init.Finished() && resp.Finished());
  LV_FUZZ_CHECK(init.HandshakeHash() == resp.HandshakeHash());

  auto is = init.Split();
  auto rs = resp.Split();
  LV_FUZZ_CHECK(is && rs);
  // Initiator to responder on the first state, back on the second.
  const std::array<std::uint8_t, 5> hello{'h', 'e', 'l', 'l', 'o'};
  std::array<std::uint8_t, hello.size() + 16> ct{};
  std::array<std::uint8_t, hello.size()> pt{};
  auto n = is->first.EncryptWithAd({}, hello, ct.data());
  LV_FUZZ_CHECK(n && *n == ct.size());
  auto m = rs->first.DecryptWithAd({}, ct, pt.data());
  LV_FUZZ_CHECK(m && *m == pt.size() && pt == hello);
  n = rs->second.EncryptWithAd({}, hello, ct.data());
  LV_FUZZ_CHECK(n);
  m = is->second.DecryptWithAd({}, ct, pt.data());
  LV_FUZZ_CHECK(m && pt == hello);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lv::fuzz::Input in(data, size);
  const std::uint8_t mode = in.Byte() % 4;
  Bytes out, payload;
  switch (mode) {
    case 0: {
      HandshakeState resp = make(false);
      if (resp.ReadMessage(in.Rest(), payload)) {
        // Message 1 carries no authentication: a responder that took it answers.
        (void)resp.WriteMessage({}, out);
      }
      break;
    }
    case 1: {
      HandshakeState init = make(true);
      LV_FUZZ_CHECK(init.WriteMessage({}, out));
      if (init.ReadMessage(in.Rest(), payload)) LV_FUZZ_CHECK(init.RemoteStatic().has_value());
      break;
    }
    case 2: {
      HandshakeState init = make(true), resp = make(false);
      LV_FUZZ_CHECK(init.WriteMessage({}, out));
      LV_FUZZ_CHECK(resp.ReadMessage(out, payload));
      LV_FUZZ_CHECK(resp.WriteMessage({}, out));
      if (resp.ReadMessage(in.Rest(), payload)) LV_FUZZ_CHECK(resp.Finished() && resp.RemoteStatic().has_value());
      break;
    }
    default:
      honestRun(in);
      break;
  }
  return 0;
}
