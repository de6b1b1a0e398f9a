// Base64 (RFC 4648), the one codec of the code base: with "=" fill for keys and the relay's
// messages, without it for install codes and stored password hashes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/text.h"

namespace lv::base {

enum class Base64Alphabet {
  standard,  // "+" and "/"
  url,       // "-" and "_"
};

// Standard alphabet, filled with "=" to a multiple of 4 characters.
std::string EncodeBase64(std::span<const std::uint8_t> data);

// Standard alphabet with its fill: a multiple of 4 characters, at most two "=" and only at the
// end; any other character outside the alphabet fails.
bool DecodeBase64(std::string_view text, Bytes& out);

// Without "=" fill characters.
std::string EncodeRawBase64(std::span<const std::uint8_t> data, Base64Alphabet alphabet);

// Decodes base64 written without fill characters. Strict: any character outside the alphabet
// (fill characters and line breaks included), a length that leaves a lone character, or unused
// low bits that are not zero make it fail, so one altered character never goes unnoticed.
bool DecodeRawBase64(std::string_view text, Base64Alphabet alphabet, Bytes& out);

}  // namespace lv::base
