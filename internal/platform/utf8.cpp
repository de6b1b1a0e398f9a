#include "internal/platform/utf8.h"

namespace lv::platform {

namespace {

// Calls f(code point, its bytes) for each character of `s`; an invalid byte comes as
// U+FFFD with empty bytes.
template <typename F>
void walk(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t cp = base::DecodeRune(s, i);
    // U+FFFD itself takes three bytes: one byte read as U+FFFD is a bad byte.
    if (cp == kReplacementChar && i - start == 1) {
      f(kReplacementChar, std::string_view());
    } else {
      f(cp, s.substr(start, i - start));
    }
  }
}

}  // namespace

std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  walk(s, [&](char32_t cp, std::string_view) { out.push_back(cp); });
  return out;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  walk(s, [&](char32_t cp, std::string_view bytes) {
    if (bytes.empty()) {
      AppendUTF8(out, cp);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::size_t UTF8Prefix(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  // Step back over continuation bytes so the cut falls before a character's first byte.
  std::size_t end = n;
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++k) --end;
  return (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 ? n : end;
}

std::string Latin1ToUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) AppendUTF8(out, static_cast<unsigned char>(c));
  return out;
}

std::string UTF8ToLatin1(std::string_view s, char replacement) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : DecodeUTF8(s)) out.push_back(cp <= 0xFF ? static_cast<char>(cp) : replacement);
  return out;
}

}  // namespace lv::platform
