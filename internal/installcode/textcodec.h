// Small text codecs shared by install codes and stored password hashes: base64 without fill
// characters, and the forgiving UTF-8 reading of internal/base/utf8.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/base/utf8.h"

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

using base::AppendRune;
using base::DecodeRune;
using base::kReplacementChar;
using base::RuneCount;

}  // namespace lv::installcode
