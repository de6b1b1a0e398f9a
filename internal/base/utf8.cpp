/*
 * Decodes, encodes and counts UTF-8 code points. DecodeRune moves the caller's index forward by at
 * least one byte on every path, which is what lets RuneCount loop to the end of any input. Invalid
 * code points are replaced on encoding as well, so AppendRune adds only well-formed sequences.
 */
#include "internal/base/utf8.h"

#include <cstdint>

namespace lv::base {

char32_t DecodeRune(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) -> std::uint8_t { return static_cast<std::uint8_t>(s[k]); };
  // The caller must pass i < s.size(), as this byte is read unchecked.
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need = 0;
  char32_t r = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    ++i;
    return kReplacementChar;
  }
  if (i + need >= s.size()) {  // the sequence is cut short
    ++i;
    return kReplacementChar;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    std::uint8_t b = byte(i + k);
    // Only the second byte has a narrowed range. E0 80 80 fails here since 80 is below A0, and
    // reads as three replacement characters over three calls.
    std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      ++i;
      return kReplacementChar;
    }
    // Each byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  i += need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the size is chosen, so U+FFFD takes the three-byte branch.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

}  // namespace lv::base
