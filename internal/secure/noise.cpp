/*
 * Runs a three-message XX handshake over X25519 and yields the two ChaCha20-Poly1305 states used
 * afterwards. HandshakeState folds each handshake field into h_ and each X25519 secret into ck_;
 * every agreement also rekeys cs_, which then seals later fields with h_ as associated data.
 * Create comes first, WriteMessage and ReadMessage then alternate under step_, and Split works
 * only after the third message. HMAC is built on HashParts, and key derivation on HMAC. A step
 * that fails midway is not rolled back, so such a handshake cannot be continued.
 */
#include "internal/secure/noise.h"

#include <climits>
#include <cstring>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace lv::secure::noise {
namespace {

// Hashed byte for byte into the starting state, so both peers must spell it identically. It has 33
// characters, one more than a 32-byte hash.
constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
constexpr std::size_t kBlockLen = 64;  // BLAKE2s block length, the HMAC block size

Error cryptoError(std::string_view what) { return Error(fmt::format("cryptographie : {}", what)); }

// A digest context for one hash. On POSIX systems one context per thread is reused by every
// hash of every handshake on that thread. MinGW frees a thread's thread_local storage before
// running the destructors of what it holds, so there each hash gets a context of its own.
#ifdef _WIN32
struct DigestContext {
  // May be null when allocation fails; HashParts checks the pointer before using it.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* get() const { return ctx; }
};
#else
// Owns the thread's context so that it is freed when the thread ends.
struct ThreadDigest {
  EVP_MD_CTX* ctx = nullptr;
  ~ThreadDigest() { EVP_MD_CTX_free(ctx); }
};

// Every instance on a thread hands out the same context, so two hashes must never be in progress
// together there. HashParts respects this by finishing one hash before it returns.
struct DigestContext {
  EVP_MD_CTX* get() const {
    thread_local ThreadDigest td;
    // Created on first use. A failed allocation leaves null, so the next hash tries again.
    if (td.ctx == nullptr) td.ctx = EVP_MD_CTX_new();
    return td.ctx;
  }
};
#endif

// OPENSSL_cleanse is used because a compiler may drop a plain memset on an array that is about to
// go out of scope.
template <std::size_t N>
void cleanse(std::array<std::uint8_t, N>& a) {
  OPENSSL_cleanse(a.data(), a.size());
}

// A context that turns raw X25519 keys into EVP_PKEYs. One serves a whole handshake: creating
// it looks the key type up by name, which costs more than building a key from it.
EVP_PKEY_CTX* newKeyFactory() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
  if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) != 1) {
    EVP_PKEY_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

// A key from its raw halves: a public key alone, a private key alone (OpenSSL derives the public
// half, one scalar multiplication) or both (taken as they are).
EVP_PKEY* keyFromRaw(EVP_PKEY_CTX* factory, const std::uint8_t* priv, const std::uint8_t* pub) {
  // Lets callers pass the result of newKeyFactory straight in and check only the key they get
  // back.
  if (factory == nullptr) return nullptr;
  // Room for both halves plus the end marker.
  OSSL_PARAM params[3];
  int i = 0;
  if (priv != nullptr)
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<std::uint8_t*>(priv), 32);
  if (pub != nullptr)
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(pub), 32);
  params[i] = OSSL_PARAM_construct_end();
  EVP_PKEY* pkey = nullptr;
  // Any call with a private key selects a key pair, even when the public half is absent and has to
  // be derived.
  if (EVP_PKEY_fromdata(factory, &pkey, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

Status publicOf(EVP_PKEY* pkey, Key& out) {
  // Goes in as the capacity and comes back as the number of bytes written.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) != 1 || len != out.size())
    return base::Fail(cryptoError("clé publique X25519 illisible"));
  return {};
}

}  // namespace

Result<const Suite*> GetSuite() {
  // Fetched once for the whole program: fetching is the slow part of OpenSSL's lookups, and
  // the objects are immutable and safe to share between threads.
  static const Suite suite = [] {
    // Initialisation of a function-local static runs once even when threads race for it. A failed
    // fetch is kept too, so later calls report the same error instead of retrying. The objects are
    // never freed, which keeps the returned pointer valid.
    Suite s;
    s.aead = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    s.hash = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    return s;
  }();
  if (suite.aead == nullptr || suite.hash == nullptr)
    return base::Fail(cryptoError("ChaCha20-Poly1305 ou BLAKE2s indisponible dans OpenSSL"));
  return &suite;
}

// `out` may also be one of the parts, because it is written only after all of them have been
// absorbed. mixHash relies on this.
Status HashParts(std::span<const std::span<const std::uint8_t>> parts, Hash& out) {
  auto suite = GetSuite();
  if (!suite) return base::Fail(suite.error());
  DigestContext digest;
  EVP_MD_CTX* ctx = digest.get();
  // Initialising restarts the context, which discards anything left by an earlier hash that failed
  // halfway.
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, (*suite)->hash, nullptr) != 1)
    return base::Fail(cryptoError("BLAKE2s"));
  // Empty parts are skipped because an empty span may carry a null pointer.
  for (auto p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) return base::Fail(cryptoError("BLAKE2s"));
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) return base::Fail(cryptoError("BLAKE2s"));
  return {};
}

// Computes H((key ^ 0x5c) || H((key ^ 0x36) || data)), with the key zero-padded to 64 bytes.
// Longer keys are refused, not hashed down first; hkdf2 passes 32-byte keys only.
Status HMAC(std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> data, Hash& out) {
  if (key.size() > kBlockLen) return base::Fail(cryptoError("clé HMAC trop longue"));
  std::array<std::uint8_t, kBlockLen> pad{};
  std::memcpy(pad.data(), key.data(), key.size());
  for (auto& b : pad) b ^= 0x36;

  // Inner hash: ipad || data.
  std::array<std::span<const std::uint8_t>, 8> parts;
  // Slot 0 is taken by the pad, so at most seven pieces of data fit.
  if (data.size() + 1 > parts.size()) return base::Fail(cryptoError("HMAC : trop de morceaux"));
  parts[0] = pad;
  for (std::size_t i = 0; i < data.size(); ++i) parts[i + 1] = data[i];
  Hash inner;
  Status st = HashParts(std::span(parts.data(), data.size() + 1), inner);
  if (st) {
    // Turns the inner pad into the outer one without going back to the key: a zero key byte is
    // 0x36 here, and 0x36 ^ 0x6a gives 0x5c.
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    const std::span<const std::uint8_t> outer[] = {pad, inner};
    st = HashParts(outer, out);
  }
  // Reached on failure too. The pad is the key XORed with a constant, so it is as secret as the
  // key.
  cleanse(pad);
  cleanse(inner);
  return st;
}

Result<Key> PublicFromPrivate(std::span<const std::uint8_t, 32> priv) {
  EVP_PKEY_CTX* factory = newKeyFactory();
  EVP_PKEY* pkey = keyFromRaw(factory, priv.data(), nullptr);
  // The key does not need the factory once built, and freeing null is allowed, so one call covers
  // every outcome.
  EVP_PKEY_CTX_free(factory);
  if (pkey == nullptr) return base::Fail(cryptoError("clé privée X25519 refusée"));
  Key pub;
  Status st = publicOf(pkey, pub);
  EVP_PKEY_free(pkey);
  if (!st) return base::Fail(st.error());
  return pub;
}

// ---- CipherState ----

CipherState::~CipherState() {
  // A moved-from state also ends here with a null context, which the free call accepts.
  EVP_CIPHER_CTX_free(ctx_);
  cleanse(k_);
}

// All members must travel together, since loaded_ describes the key held inside ctx_. In move
// assignment the old key ends up in the temporary, whose destructor wipes it.
void CipherState::swap(CipherState& o) noexcept {
  std::swap(ctx_, o.ctx_);
  std::swap(k_, o.k_);
  std::swap(n_, o.n_);
  std::swap(has_key_, o.has_key_);
  std::swap(loaded_, o.loaded_);
}

// Restarting the counter at zero is right only with a fresh key: the same key and nonce must never
// seal two different messages.
Status CipherState::InitializeKey(std::span<const std::uint8_t, 32> key) {
  std::memcpy(k_.data(), key.data(), k_.size());
  n_ = 0;
  has_key_ = true;
  // Forces prepare to load the new key; otherwise the context would go on using the previous one.
  loaded_ = -1;
  // The context survives rekeying, so the three agreements of a handshake share one.
  if (ctx_ == nullptr) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) return base::Fail(cryptoError("contexte de chiffrement"));
  }
  return {};
}

// Loads the key for the wanted direction once, then only the nonce changes per message.
Status CipherState::prepare(int enc) {
  auto suite = GetSuite();
  if (!suite) return base::Fail(suite.error());
  if (loaded_ != enc) {
    if (EVP_CipherInit_ex2(ctx_, (*suite)->aead, k_.data(), nullptr, enc, nullptr) != 1)
      return base::Fail(cryptoError("initialisation de ChaCha20-Poly1305"));
    loaded_ = enc;
  }
  // The counter fills bytes 4 to 11, lowest byte first: n_ = 258 gives 0 0 0 0 2 1 0 0 0 0 0 0.
  std::uint8_t iv[12] = {0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n_ >> (8 * i));
  // Null cipher and key arguments keep what is already loaded and set only the nonce.
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv, enc, nullptr) != 1)
    return base::Fail(cryptoError("nonce de ChaCha20-Poly1305"));
  return {};
}

// Writes the ciphertext followed directly by its tag, so 7 bytes of text become 23. Without a key
// the text is copied unchanged, which is how the first handshake message carries its payload.
Result<std::size_t> CipherState::EncryptWithAd(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                               std::uint8_t* out) {
  if (!has_key_) {
    if (!plaintext.empty() && out != plaintext.data()) std::memmove(out, plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  // The top counter value is never used, and stopping there keeps the increment from wrapping to
  // zero and repeating nonces.
  if (n_ == UINT64_MAX) return base::Fail(cryptoError("nonce épuisé"));
  // Limits the text to 65535 - 16 = 65519 bytes. Both checks also keep the int casts below in
  // range.
  if (plaintext.size() > kMaxMessageLen - kTagLen || ad.size() > INT_MAX)
    return base::Fail(cryptoError("message trop long"));
  if (Status st = prepare(1); !st) return base::Fail(st.error());
  int len = 0;
  // A null output pointer makes OpenSSL take the input as associated data.
  if (!ad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return base::Fail(cryptoError("chiffrement"));
  std::size_t done = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx_, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return base::Fail(cryptoError("chiffrement"));
    done = static_cast<std::size_t>(len);
  }
  // The tag can be read only after this call.
  if (EVP_EncryptFinal_ex(ctx_, out + done, &len) != 1) return base::Fail(cryptoError("chiffrement"));
  done += static_cast<std::size_t>(len);
  if (done != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), out + done) != 1)
    return base::Fail(cryptoError("chiffrement"));
  ++n_;
  return done + kTagLen;
}

// `out` can receive text before the tag is checked, so callers must ignore it on failure. A failed
// in-place call has also overwritten the ciphertext.
Result<std::size_t> CipherState::DecryptWithAd(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                               std::uint8_t* out) {
  if (!has_key_) {
    if (!ciphertext.empty() && out != ciphertext.data()) std::memmove(out, ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is valid and stands for an
  // authenticated empty text.
  if (ciphertext.size() < kTagLen) return base::Fail(cryptoError("message chiffré trop court"));
  if (n_ == UINT64_MAX) return base::Fail(cryptoError("nonce épuisé"));
  if (ciphertext.size() > kMaxMessageLen || ad.size() > INT_MAX)
    return base::Fail(cryptoError("message trop long"));
  if (Status st = prepare(0); !st) return base::Fail(st.error());
  const std::size_t plen = ciphertext.size() - kTagLen;
  // The tag is copied out first: decrypting in place must not depend on bytes past the text.
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + plen, kTagLen);
  int len = 0;
  // The expected tag must be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag) != 1)
    return base::Fail(cryptoError("déchiffrement"));
  if (!ad.empty() && EVP_DecryptUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return base::Fail(cryptoError("déchiffrement"));
  std::size_t done = 0;
  if (plen > 0) {
    if (EVP_DecryptUpdate(ctx_, out, &len, ciphertext.data(), static_cast<int>(plen)) != 1)
      return base::Fail(cryptoError("déchiffrement"));
    done = static_cast<std::size_t>(len);
  }
  if (EVP_DecryptFinal_ex(ctx_, out + done, &len) != 1) return base::Fail(Error("échec d'authentification"));
  done += static_cast<std::size_t>(len);
  if (done != plen) return base::Fail(cryptoError("déchiffrement"));
  // Leaving the counter alone on failure means a forged message does not put the state out of step
  // with the sender's next genuine one.
  ++n_;
  return done;
}

// ---- HandshakeState ----

Result<HandshakeState> HandshakeState::Create(const Config& cfg) {
  auto suite = GetSuite();
  if (!suite) return base::Fail(suite.error());
  // Each early return below destroys this object, which releases whatever was built so far.
  HandshakeState hs;
  hs.initiator_ = cfg.initiator;
  // The protocol name is longer than a hash, so the chaining key starts as its hash.
  const std::span<const std::uint8_t> name[] = {base::AsBytes(kProtocolName)};
  if (Status st = HashParts(name, hs.h_); !st) return base::Fail(st.error());
  // h_ and ck_ start equal; the prologue then changes h_ alone.
  hs.ck_ = hs.h_;
  // Done even for an empty prologue, because hashing h_ again still changes it. Peers whose
  // prologues differ disagree from here on, which shows at the first encrypted field.
  if (Status st = hs.mixHash(cfg.prologue); !st) return base::Fail(st.error());

  hs.factory_ = newKeyFactory();
  if (hs.factory_ == nullptr) return base::Fail(cryptoError("X25519 indisponible dans OpenSSL"));
  hs.s_pub_ = cfg.s.Public;
  // Both halves are handed over to save a scalar multiplication, so cfg.s must hold a matching
  // pair.
  hs.s_ = keyFromRaw(hs.factory_, cfg.s.Private.data(), cfg.s.Public.data());
  if (hs.s_ == nullptr) return base::Fail(cryptoError("clé statique X25519 refusée"));

  Key e{};
  if (cfg.ephemeral) {
    e = *cfg.ephemeral;
  } else if (RAND_bytes(e.data(), static_cast<int>(e.size())) != 1) {
    return base::Fail(Error("source aléatoire indisponible"));
  }
  hs.e_ = keyFromRaw(hs.factory_, e.data(), nullptr);
  // Wiped before the result is checked, so no return path leaves the ephemeral private key on the
  // stack.
  cleanse(e);
  if (hs.e_ == nullptr) return base::Fail(cryptoError("clé éphémère X25519 refusée"));
  if (Status st = publicOf(hs.e_, hs.e_pub_); !st) return base::Fail(st.error());
  return hs;
}

// Pointers are replaced by null in the source so that only one object frees them. The source can
// then only be destroyed, not continued.
HandshakeState::HandshakeState(HandshakeState&& o) noexcept
    : initiator_(o.initiator_),
      step_(o.step_),
      h_(o.h_),
      ck_(o.ck_),
      cs_(std::move(o.cs_)),
      factory_(std::exchange(o.factory_, nullptr)),
      s_derive_(std::exchange(o.s_derive_, nullptr)),
      e_derive_(std::exchange(o.e_derive_, nullptr)),
      s_(std::exchange(o.s_, nullptr)),
      e_(std::exchange(o.e_, nullptr)),
      re_pkey_(std::exchange(o.re_pkey_, nullptr)),
      rs_pkey_(std::exchange(o.rs_pkey_, nullptr)),
      s_pub_(o.s_pub_),
      e_pub_(o.e_pub_),
      re_(o.re_),
      rs_(o.rs_),
      rs_known_(o.rs_known_) {
  cleanse(o.ck_);
}

// Pointers may be null after a move or a failed Create, which the free calls accept. cs_ wipes its
// own key.
HandshakeState::~HandshakeState() {
  EVP_PKEY_CTX_free(factory_);
  EVP_PKEY_CTX_free(s_derive_);
  EVP_PKEY_CTX_free(e_derive_);
  EVP_PKEY_free(s_);
  EVP_PKEY_free(e_);
  EVP_PKEY_free(re_pkey_);
  EVP_PKEY_free(rs_pkey_);
  cleanse(ck_);
}

// Replaces h_ with H(h_ || data), so it depends on every earlier field and on their order.
Status HandshakeState::mixHash(std::span<const std::uint8_t> data) {
  const std::span<const std::uint8_t> parts[] = {h_, data};
  return HashParts(parts, h_);
}

// HKDF with two outputs: the new chaining key and, when wanted, a cipher key.
static Status hkdf2(const Hash& ck, std::span<const std::uint8_t> ikm, Hash& out1, Hash& out2) {
  Hash temp;
  const std::span<const std::uint8_t> in[] = {ikm};
  Status st = HMAC(ck, in, temp);
  if (st) {
    // With temp = HMAC(ck, ikm), out1 is HMAC(temp, 0x01) and out2 is HMAC(temp, out1 || 0x02).
    // The second needs the first, so the order is fixed.
    const std::uint8_t one = 1, two = 2;
    const std::span<const std::uint8_t> d1[] = {std::span(&one, 1)};
    st = HMAC(temp, d1, out1);
    if (st) {
      const std::span<const std::uint8_t> d2[] = {out1, std::span(&two, 1)};
      st = HMAC(temp, d2, out2);
    }
  }
  cleanse(temp);
  return st;
}

// Advances ck_ and gives cs_ a new key with its counter at zero. The outputs go to locals first,
// so a failed derivation leaves ck_ as it was.
Status HandshakeState::mixKey(std::span<const std::uint8_t> ikm) {
  Hash ck, k;
  Status st = hkdf2(ck_, ikm, ck, k);
  if (st) {
    ck_ = ck;
    st = cs_.InitializeKey(k);
  }
  cleanse(ck);
  cleanse(k);
  return st;
}

// `ctx` must always be passed with the same private key: once it exists, `priv` is no longer read.
// Hence s_derive_ goes with s_, and e_derive_ with e_.
Status HandshakeState::dh(EVP_PKEY_CTX*& ctx, EVP_PKEY* priv, EVP_PKEY* pub) {
  if (priv == nullptr || pub == nullptr) return base::Fail(cryptoError("clé X25519 manquante"));
  // One context per private key, kept for its second agreement: only the peer changes.
  if (ctx == nullptr) {
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
    if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1) return base::Fail(cryptoError("échange X25519"));
  }
  std::array<std::uint8_t, kDHLen> shared{};
  std::size_t len = shared.size();
  // A peer key of small order gives an all-zero secret, which OpenSSL refuses here.
  const bool ok = EVP_PKEY_derive_set_peer_ex(ctx, pub, 0) == 1 && EVP_PKEY_derive(ctx, shared.data(), &len) == 1 &&
                  len == shared.size();
  Status st = ok ? mixKey(shared) : base::Fail(cryptoError("échange X25519 refusé"));
  cleanse(shared);
  return st;
}

// Appends to `out` and hashes the bytes as sent, tag included, since those are what the receiver
// can hash. With a key, a 32-byte static key takes 48 bytes.
Status HandshakeState::encryptAndHash(std::span<const std::uint8_t> plaintext, Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + (cs_.HasKey() ? kTagLen : 0));
  auto n = cs_.EncryptWithAd(h_, plaintext, out.data() + at);
  if (!n) return base::Fail(n.error());
  return mixHash(std::span(out).subspan(at, *n));
}

// Decrypts before hashing, because the sender sealed the field with h_ as it stood before that
// field. `out` must not be the buffer behind `ciphertext`, which is read again after the resize.
Status HandshakeState::decryptAndHash(std::span<const std::uint8_t> ciphertext, Bytes& out) {
  out.resize(ciphertext.size());
  auto n = cs_.DecryptWithAd(h_, ciphertext, out.data());
  if (!n) return base::Fail(n.error());
  out.resize(*n);
  return mixHash(ciphertext);
}

// Takes one public key off the front of `msg`: 32 bytes in clear, or 48 when sealed. `msg` moves
// forward only after the field was accepted, so the next read starts at the next field.
Status HandshakeState::readRemote(std::span<const std::uint8_t>& msg, bool encrypted, Key& into, EVP_PKEY*& pkey) {
  const std::size_t need = kDHLen + (encrypted && cs_.HasKey() ? kTagLen : 0);
  if (msg.size() < need) return base::Fail(Error("message de poignée de main trop court"));
  if (encrypted) {
    Bytes plain;
    if (Status st = decryptAndHash(msg.first(need), plain); !st) return st;
    std::memcpy(into.data(), plain.data(), into.size());
  } else {
    std::memcpy(into.data(), msg.data(), into.size());
    if (Status st = mixHash(msg.first(need)); !st) return st;
  }
  msg = msg.subspan(need);
  EVP_PKEY_free(pkey);
  pkey = keyFromRaw(factory_, nullptr, into.data());
  if (pkey == nullptr) return base::Fail(cryptoError("clé publique X25519 refusée"));
  return {};
}

Status HandshakeState::WriteMessage(std::span<const std::uint8_t> payload, Bytes& out) {
  out.clear();
  // The initiator writes at steps 0 and 2, the responder at step 1. An initiator at step 1
  // compares true with false and is refused.
  if (Finished() || initiator_ != (step_ % 2 == 0)) return base::Fail(Error("poignée de main : ce n'est pas notre tour"));
  Status st;
  switch (step_) {
    case 0:  // -> e
      out.insert(out.end(), e_pub_.begin(), e_pub_.end());
      st = mixHash(e_pub_);
      break;
    // The static key is sealed under the key from the first agreement and the payload under the
    // key from the second. With an empty payload the message is 32 + 48 + 16 = 96 bytes.
    case 1:  // <- e, ee, s, es
      out.insert(out.end(), e_pub_.begin(), e_pub_.end());
      st = mixHash(e_pub_);
      if (st) st = dh(e_derive_, e_, re_pkey_);
      if (st) st = encryptAndHash(s_pub_, out);
      if (st) st = dh(s_derive_, s_, re_pkey_);
      break;
    // The static key still uses the key that sealed the previous payload, now with nonce 1. The
    // agreement after it rekeys before this payload.
    default:  // -> s, se
      st = encryptAndHash(s_pub_, out);
      if (st) st = dh(s_derive_, s_, re_pkey_);
      break;
  }
  if (st) st = encryptAndHash(payload, out);
  if (st && out.size() > kMaxMessageLen) st = base::Fail(Error("message de poignée de main trop long"));
  if (!st) return st;
  // Reached only on full success, so a failed message never counts as a turn.
  ++step_;
  return {};
}

Status HandshakeState::ReadMessage(std::span<const std::uint8_t> message, Bytes& payload) {
  payload.clear();
  if (Finished() || initiator_ == (step_ % 2 == 0)) return base::Fail(Error("poignée de main : ce n'est pas notre tour"));
  if (message.size() > kMaxMessageLen) return base::Fail(Error("message de poignée de main trop long"));
  Status st;
  switch (step_) {
    case 0:  // -> e
      st = readRemote(message, false, re_, re_pkey_);
      break;
    case 1:  // <- e, ee, s, es
      st = readRemote(message, false, re_, re_pkey_);
      if (st) st = dh(e_derive_, e_, re_pkey_);
      if (st) st = readRemote(message, true, rs_, rs_pkey_);
      // Gives the secret the responder got from s_ and re_pkey_: each side uses the private half
      // it owns.
      if (st) st = dh(e_derive_, e_, rs_pkey_);
      break;
    default:  // -> s, se
      st = readRemote(message, true, rs_, rs_pkey_);
      if (st) st = dh(e_derive_, e_, rs_pkey_);
      break;
  }
  // All that remains is payload. Once a key is set, at least the 16-byte tag must be there, even
  // for an empty payload.
  if (st) st = decryptAndHash(message, payload);
  if (!st) return st;
  // The peer's static key counts as known only once its whole message authenticated.
  if (step_ >= 1) rs_known_ = true;
  ++step_;
  return {};
}

// Both peers derive the same pair in the same order, so one encrypts with `first` where the other
// decrypts with it. Call it once per handshake: ck_ stays in place, and a second call would return
// the same keys with counters back at zero.
Result<std::pair<CipherState, CipherState>> HandshakeState::Split() {
  if (!Finished()) return base::Fail(Error("poignée de main inachevée"));
  Hash k1, k2;
  Status st = hkdf2(ck_, {}, k1, k2);
  std::pair<CipherState, CipherState> out;
  if (st) st = out.first.InitializeKey(k1);
  if (st) st = out.second.InitializeKey(k2);
  cleanse(k1);
  cleanse(k2);
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace lv::secure::noise
