// UTF-8 read the forgiving way: a byte that does not start a valid sequence (overlong forms,
// surrogates and values past U+10FFFF included) reads as U+FFFD and is skipped alone, so
// decoding never fails and never swallows the bytes after a bad one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lv::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Reads the code point that starts at s[i] and advances i past it; an invalid or truncated
// sequence reads as U+FFFD and advances by one byte.
char32_t DecodeRune(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of r (U+FFFD for surrogates and values beyond U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Number of code points, each invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

}  // namespace lv::base
