// The registration proof shared by agents and the relay service.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace lv::relay {

// Names the proof and its version; exactly 32 bytes, identical in agent and relay.
inline constexpr std::string_view kProofLabel = "lumivantor relay registration v1";
static_assert(kProofLabel.size() == 32);

// The 32-byte proof that the holder of `agentPub`'s private key answered this challenge:
// HMAC-SHA256 keyed with SHA-512/256(label || shared) over nonce || agentPub. `shared` is the
// X25519 agreement between the agent's static key and the relay's ephemeral key. Empty only
// when the digest itself failed.
base::Bytes proofMAC(std::span<const std::uint8_t> shared, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> agentPub);

// X25519 of a 32-byte private key with a 32-byte public key. Fails for keys of another length
// and for points that give the all-zero secret.
base::Result<base::Bytes> x25519(std::span<const std::uint8_t> priv, std::span<const std::uint8_t> pub);

}  // namespace lv::relay
