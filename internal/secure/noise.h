// Noise_XX_25519_ChaChaPoly_BLAKE2s on OpenSSL's EVP primitives: the cipher state used by the
// channel's transport and the handshake state behind Server and Client. Only the XX pattern
// exists here; nothing is negotiated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <openssl/types.h>

#include "internal/secure/identity.h"

namespace lv::secure::noise {

inline constexpr std::size_t kDHLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kTagLen = 16;
// The largest Noise message, handshake or transport.
inline constexpr std::size_t kMaxMessageLen = 65535;

using Hash = std::array<std::uint8_t, kHashLen>;

// The primitives every handshake and channel shares, fetched from OpenSSL once.
struct Suite {
  EVP_CIPHER* aead = nullptr;  // ChaCha20-Poly1305
  EVP_MD* hash = nullptr;      // BLAKE2s-256
};
// Fails with a message when the OpenSSL build lacks one of the primitives.
Result<const Suite*> GetSuite();

// BLAKE2s-256 of the concatenation of `parts`.
Status HashParts(std::span<const std::span<const std::uint8_t>> parts, Hash& out);
// HMAC-BLAKE2s (block length 64) of `data` under `key` (at most 64 bytes).
Status HMAC(std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> data, Hash& out);

// X25519 public key of a private key (the private key is clamped by the function itself).
Result<Key> PublicFromPrivate(std::span<const std::uint8_t, 32> priv);

// A key and a 64-bit nonce counter for ChaCha20-Poly1305 (nonce = 4 zero bytes, then the
// counter little-endian). One EVP context is kept for the state's whole life.
class CipherState {
 public:
  CipherState() = default;
  ~CipherState();
  CipherState(CipherState&& o) noexcept { swap(o); }
  CipherState& operator=(CipherState&& o) noexcept {
    CipherState tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  Status InitializeKey(std::span<const std::uint8_t, 32> key);
  bool HasKey() const { return has_key_; }
  std::uint64_t Nonce() const { return n_; }
  void SetNonce(std::uint64_t n) { n_ = n; }

  // Encrypts `plaintext` into `out`, which must have room for plaintext.size() + 16 bytes (or
  // plaintext.size() without a key, which copies). `out` may start at plaintext.data().
  // Returns the number of bytes written.
  Result<std::size_t> EncryptWithAd(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                    std::uint8_t* out);
  // Decrypts and authenticates `ciphertext` into `out` (room for ciphertext.size() - 16; may be
  // ciphertext.data()). The nonce advances only on success.
  Result<std::size_t> DecryptWithAd(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                    std::uint8_t* out);

 private:
  void swap(CipherState& o) noexcept;
  Status prepare(int enc);

  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::array<std::uint8_t, 32> k_{};
  std::uint64_t n_ = 0;
  bool has_key_ = false;
  int loaded_ = -1;  // direction the context holds the key for: 1 encrypt, 0 decrypt, -1 none
};

// One side of an XX handshake. Messages alternate: initiator writes 1 and 3, responder
// writes 2. After the third message, Split gives the two transport cipher states.
class HandshakeState {
 public:
  struct Config {
    bool initiator = false;
    std::span<const std::uint8_t> prologue;
    Keypair s;
    // The ephemeral private key; drawn from the random source when absent (tests fix it).
    std::optional<Key> ephemeral;
  };

  static Result<HandshakeState> Create(const Config& cfg);
  ~HandshakeState();
  HandshakeState(HandshakeState&& o) noexcept;
  HandshakeState& operator=(HandshakeState&&) = delete;
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;

  // Appends the next message carrying `payload` to `out` (cleared first).
  Status WriteMessage(std::span<const std::uint8_t> payload, Bytes& out);
  // Processes the peer's next message; its payload goes to `payload` (cleared first).
  Status ReadMessage(std::span<const std::uint8_t> message, Bytes& payload);

  // True once all three messages went through.
  bool Finished() const { return step_ >= 3; }
  // The peer's static key, known after message 2 (initiator) or 3 (responder).
  std::optional<Key> RemoteStatic() const { return rs_known_ ? std::optional<Key>(rs_) : std::nullopt; }
  const Hash& HandshakeHash() const { return h_; }
  // The transport states: first encrypts initiator to responder, second the other way.
  Result<std::pair<CipherState, CipherState>> Split();

 private:
  HandshakeState() = default;
  Status mixHash(std::span<const std::uint8_t> data);
  Status mixKey(std::span<const std::uint8_t> ikm);
  Status dh(EVP_PKEY_CTX*& ctx, EVP_PKEY* priv, EVP_PKEY* pub);
  Status encryptAndHash(std::span<const std::uint8_t> plaintext, Bytes& out);
  Status decryptAndHash(std::span<const std::uint8_t> ciphertext, Bytes& out);
  Status readRemote(std::span<const std::uint8_t>& msg, bool encrypted, Key& into, EVP_PKEY*& pkey);

  bool initiator_ = false;
  int step_ = 0;  // messages processed so far
  Hash h_{};
  Hash ck_{};
  CipherState cs_;
  EVP_PKEY_CTX* factory_ = nullptr;
  EVP_PKEY_CTX* s_derive_ = nullptr;
  EVP_PKEY_CTX* e_derive_ = nullptr;
  EVP_PKEY* s_ = nullptr;
  EVP_PKEY* e_ = nullptr;
  EVP_PKEY* re_pkey_ = nullptr;
  EVP_PKEY* rs_pkey_ = nullptr;
  Key s_pub_{};
  Key e_pub_{};
  Key re_{};
  Key rs_{};
  bool rs_known_ = false;
};

}  // namespace lv::secure::noise
