#include "internal/platform/utf8.h"

namespace lv::platform {

namespace {

// Decodes the sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
std::size_t decodeOne(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Calls f(code point, its bytes) for each character of `s`; an invalid byte comes as
// U+FFFD with empty bytes.
template <typename F>
void walk(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = decodeOne(s, i, cp);
    if (n == 0) {
      f(kReplacementChar, std::string_view());
      ++i;
    } else {
      f(cp, s.substr(i, n));
      i += n;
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

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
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
