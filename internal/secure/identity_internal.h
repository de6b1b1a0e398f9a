// Pieces of the key-file code that the package's tests reach directly.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/secure/identity.h"

namespace lv::secure {

// A source of random bytes: fills a prefix of the destination and tells how many bytes.
using RandomReader = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

// A byte string used as a random source: every read copies from its start and never advances,
// so a key generator fed by it takes exactly these bytes as its private key.
class fixedReader {
 public:
  explicit fixedReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<std::size_t> Read(std::span<std::uint8_t> dst) const;

 private:
  std::span<const std::uint8_t> bytes_;
};

// The X25519 key-pair generation behind GenerateKeypair, on any random source.
Result<Keypair> generateKeypairFrom(const RandomReader& rand);
// Parses the text of a key file and checks that its two keys belong together.
Result<Keypair> parseKeyFile(std::string_view text);
// The text of a new key file.
std::string keyFileText(const Keypair& kp);

}  // namespace lv::secure
