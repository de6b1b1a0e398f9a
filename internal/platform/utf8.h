// UTF-8 helpers for text crossing the desktop: typed text and clipboard contents.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/utf8.h"

namespace lv::platform {

using base::kReplacementChar;

// Code points of `s`; every byte that does not start a valid sequence (overlong forms,
// surrogates and values past U+10FFFF included) becomes U+FFFD.
std::u32string DecodeUTF8(std::string_view s);

inline void AppendUTF8(std::string& out, char32_t cp) { base::AppendRune(out, cp); }

// `s` with invalid sequences replaced by U+FFFD; unchanged when already valid.
std::string SanitizeUTF8(std::string_view s);

// Length of the longest prefix of `s` of at most `n` bytes that does not cut a character.
std::size_t UTF8Prefix(std::string_view s, std::size_t n);

// ISO 8859-1 bytes to UTF-8, and back with `replacement` for characters it cannot hold.
std::string Latin1ToUTF8(std::string_view s);
std::string UTF8ToLatin1(std::string_view s, char replacement = '?');

}  // namespace lv::platform
