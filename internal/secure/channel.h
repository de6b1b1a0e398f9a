// The encrypted, authenticated channel between a viewer (initiator) and an agent (responder):
// a Noise XX handshake, then ChaCha20-Poly1305 segments with 2-byte length headers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/net/stream.h"
#include "internal/secure/identity.h"

namespace lv::secure {

// Plaintext bytes carried by one segment at most: a Noise message of 65,535 bytes less the tag.
inline constexpr std::size_t kMaxSegmentPlaintext = 65519;

// The two refusals of Client, created once so callers can compare against them.
// The machine reached is not the one whose identifier was asked for.
const Error& ErrIdentityMismatch();
// The machine's key differs from the one remembered from an earlier connection.
const Error& ErrKeyChanged();

class Conn final : public net::Stream {
 public:
  ~Conn() override;
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // Sends everything in segments of at most 65,519 plaintext bytes. On failure, `sent` (when
  // given) receives the plaintext count carried by the complete segments already written.
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return WriteCounted(data, nullptr); }
  Result<std::size_t> WriteCounted(std::span<const std::uint8_t> data, std::size_t* sent);
  Status Close() override;
  Status CloseWrite() override;
  std::string RemoteAddr() const override;
  Status SetDeadline(base::TimePoint t) override;
  Status SetReadDeadline(base::TimePoint t) override;
  // The channel has no write deadline of its own; this one is handed to the raw stream.
  Status SetWriteDeadline(base::TimePoint t) override;
  const Key& PeerStatic() const;

  // Made by Server and Client; the inside (channel_impl.h) is for this package and its tests.
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Responder side on a freshly accepted stream. Does not close `raw` on failure; on success
// the Conn owns it.
Result<std::unique_ptr<Conn>> Server(net::StreamPtr& raw, const Keypair& self);
// Initiator side; `expectedID` (normalized, or empty) and `expectedKey` (32 bytes, or empty)
// are checked before our static key is revealed.
Result<std::unique_ptr<Conn>> Client(net::StreamPtr& raw, const Keypair& self, std::string_view expectedID,
                                     std::span<const std::uint8_t> expectedKey);

}  // namespace lv::secure
