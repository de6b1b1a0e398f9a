#include "internal/relay/proof.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

namespace lv::relay {

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

}  // namespace

base::Bytes proofMAC(std::span<const std::uint8_t> shared, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> agentPub) {
  base::Bytes keyInput(kProofLabel.begin(), kProofLabel.end());
  keyInput.insert(keyInput.end(), shared.begin(), shared.end());
  unsigned char key[32];
  unsigned int keyLen = 0;
  if (EVP_Digest(keyInput.data(), keyInput.size(), key, &keyLen, EVP_sha512_256(), nullptr) != 1 ||
      keyLen != sizeof key) {
    ERR_clear_error();
    return {};
  }
  base::Bytes msg(nonce.begin(), nonce.end());
  msg.insert(msg.end(), agentPub.begin(), agentPub.end());
  base::Bytes mac(32);
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(sizeof key), msg.data(), msg.size(), mac.data(), &macLen) == nullptr ||
      macLen != mac.size()) {
    ERR_clear_error();
    return {};
  }
  return mac;
}

base::Result<base::Bytes> x25519(std::span<const std::uint8_t> priv, std::span<const std::uint8_t> pub) {
  if (priv.size() != 32 || pub.size() != 32) return base::Fail("X25519 : clé de 32 octets attendue");
  std::unique_ptr<EVP_PKEY, PKeyFree> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  std::unique_ptr<EVP_PKEY, PKeyFree> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!own || !peer) {
    ERR_clear_error();
    return base::Fail("X25519 : clé illisible");
  }
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  base::Bytes out(32);
  std::size_t len = out.size();
  // OpenSSL refuses a low-order peer point (all-zero secret) in the derive step itself.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    ERR_clear_error();
    return base::Fail("X25519 : accord de clés impossible (clé publique inutilisable)");
  }
  return out;
}

}  // namespace lv::relay
