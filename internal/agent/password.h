// The optional connection password, stored as an Argon2id hash:
// "argon2id$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<key>" (base64 without fill characters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lv::agent {

// Parameters of new hashes: 64 MiB, 3 passes, 4 lanes, 16-byte salt, 32-byte key.
inline constexpr std::uint32_t kHashMemoryKiB = 65536;
inline constexpr std::uint32_t kHashPasses = 3;
inline constexpr std::uint32_t kHashLanes = 4;
inline constexpr std::size_t kHashSaltLen = 16;
inline constexpr std::size_t kHashKeyLen = 32;

// Limits on what a stored hash may ask of us, so an edited configuration cannot make a check
// allocate or run without bound. Salt and key lengths below 8 and 4 bytes cannot be derived.
inline constexpr std::uint32_t kVerifyMaxMemoryKiB = 2097152;  // 2 GiB
inline constexpr std::uint32_t kVerifyMaxPasses = 20;
inline constexpr std::size_t kVerifyMinSaltLen = 8;
inline constexpr std::size_t kVerifyMaxSaltLen = 1024;
inline constexpr std::size_t kVerifyMinKeyLen = 4;
inline constexpr std::size_t kVerifyMaxKeyLen = 1024;

inline constexpr std::size_t kMinPasswordChars = 8;

// Hashes a password of at least 8 code points with a fresh random salt.
base::Result<std::string> HashPassword(std::string_view password);

// True only when `stored` is a well-formed hash within bounds and `password` derives its key.
// A malformed hash never matches and never fails otherwise.
bool VerifyPassword(std::string_view stored, std::string_view password);

}  // namespace lv::agent
