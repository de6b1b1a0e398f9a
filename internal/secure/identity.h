// Long-lived keys, machine identifiers, key files and authorized_keys.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace lv::secure {

using base::Bytes;
using base::Error;
using base::Result;
using base::Status;

using Key = std::array<std::uint8_t, 32>;

struct Keypair {
  Key Private{};
  Key Public{};
};

// "XXXX-XXXX-XXXX-XXXX" derived from a public key.
std::string Fingerprint(std::span<const std::uint8_t> publicKey);
// Canonical identifier, or "identifiant invalide %q : 16 caractères attendus" / "identifiant invalide %q".
Result<std::string> NormalizeID(std::string_view text);

// 44-character padded standard base64.
std::string EncodeKey(std::span<const std::uint8_t> key);
// "clé invalide : 32 octets en base64 attendus" unless the text is exactly 32 bytes of base64.
Result<Key> DecodeKey(std::string_view text);

// Constant-time equality (equal length and all bytes equal).
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

Result<Keypair> GenerateKeypair();
struct LoadedKeypair {
  Keypair Pair;
  bool Created = false;
};
Result<LoadedKeypair> LoadOrCreateKeypair(const std::string& path);
Result<Keypair> LoadKeypair(const std::string& path);

struct AuthorizedKey {
  Key Public{};
  std::string Comment;
  std::string Fingerprint() const { return secure::Fingerprint(Public); }
};

// Entries in file order; a missing file is an empty list. On a read error after some lines,
// the entries read so far come with the error (see ReadAuthorizedKeysResult).
struct AuthorizedKeysResult {
  std::vector<AuthorizedKey> Keys;
  std::optional<Error> Err;
};
AuthorizedKeysResult ReadAuthorizedKeys(const std::string& path);
Status WriteAuthorizedKeys(const std::string& path, const std::vector<AuthorizedKey>& keys);
// The last entry whose key equals `publicKey`, compared in constant time over all entries.
std::optional<AuthorizedKey> FindAuthorized(const std::vector<AuthorizedKey>& keys,
                                            std::span<const std::uint8_t> publicKey);

}  // namespace lv::secure
