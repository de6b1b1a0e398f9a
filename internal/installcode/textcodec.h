// Small text codecs shared by install codes and stored password hashes: base64 without fill
// characters, and UTF-8 decoding that never fails (a bad byte reads as U+FFFD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/text.h"

namespace lv::installcode {

enum class Base64Alphabet {
  standard,  // "+" and "/"
  url,       // "-" and "_"
};

// Base64 without "=" fill characters.
std::string EncodeRawBase64(std::span<const std::uint8_t> data, Base64Alphabet alphabet);

// Decodes base64 written without fill characters. Strict: any character outside the alphabet
// (fill characters and line breaks included), a length that leaves a lone character, or unused
// low bits that are not zero make it fail, so one altered character never goes unnoticed.
bool DecodeRawBase64(std::string_view text, Base64Alphabet alphabet, base::Bytes& out);

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Reads the code point that starts at s[i] and advances i past it. An invalid or truncated
// sequence (overlong forms and surrogates included) reads as U+FFFD and advances by one byte.
char32_t DecodeRune(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of r (U+FFFD for surrogates and values beyond U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Number of code points, each invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

}  // namespace lv::installcode
