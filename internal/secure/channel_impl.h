// The inside of Conn, shared by channel.cpp and the package's tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/net/stream.h"
#include "internal/secure/channel.h"
#include "internal/secure/noise.h"

namespace lv::secure {

// Both programs put exactly these bytes in front of the handshake transcript.
inline constexpr std::string_view kPrologue = "lumivantor/1 Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kMaxHandshakeMessage = 1024;
inline constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(20);
// Beyond this many segments sent, a channel refuses to send (far below the 2^64 nonce space).
inline constexpr std::uint64_t kNonceLimit = std::uint64_t{1} << 60;
// Read-ahead of a channel that carries large segments; small talk stays in a small buffer.
inline constexpr std::size_t kReadAhead = 256 * 1024;
inline constexpr std::size_t kSmallReadAhead = 16 * 1024;

struct Conn::Impl {
  net::StreamPtr raw;
  noise::CipherState enc;
  noise::CipherState dec;
  Key peer{};
  std::mutex wmu;
  std::mutex rmu;
  // Decrypted bytes of the last segment not yet handed out: rbuf[rpos, rend).
  std::unique_ptr<std::uint8_t[]> rbuf;
  std::size_t rcap = 0, rpos = 0, rend = 0;
  // Bytes received from raw but not yet taken apart into segments: in[ipos, iend). Reading
  // ahead lets one system call bring several segments, or a header with its segment.
  std::unique_ptr<std::uint8_t[]> in;
  std::size_t icap = 0, ipos = 0, iend = 0;
  // Segment buffer of Write, kept between calls: header, ciphertext, tag.
  std::unique_ptr<std::uint8_t[]> wbuf;
  std::size_t wcap = 0;
};

// Server and Client with another handshake time limit.
Result<std::unique_ptr<Conn>> serverWithin(net::StreamPtr& raw, const Keypair& self, base::Duration limit);
Result<std::unique_ptr<Conn>> clientWithin(net::StreamPtr& raw, const Keypair& self, std::string_view expectedID,
                                           std::span<const std::uint8_t> expectedKey, base::Duration limit);

// Handshake message framing: a 2-byte big-endian length, then the message.
Status writeHS(net::Stream& s, std::span<const std::uint8_t> msg);
Status readHS(net::Stream& s, Bytes& msg);

}  // namespace lv::secure
