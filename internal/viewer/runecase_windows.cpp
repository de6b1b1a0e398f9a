// The system's invariant-locale case mappings (LCMapStringEx), one code point at a time.
#include "internal/viewer/runecase.h"

#include <windows.h>

namespace lv::viewer {

namespace {

// r mapped by LCMapStringEx with `flags`; r itself unless the result is one code point.
char32_t mapRune(char32_t r, DWORD flags) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return r;
  wchar_t in[2];
  int n = 1;
  if (r >= 0x10000) {
    const char32_t v = r - 0x10000;
    in[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(r);
  }
  wchar_t out[4];
  const int m = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in, n, out, 4, nullptr, nullptr, 0);
  if (m == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (m == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
  }
  return r;
}

}  // namespace

char32_t LowerRune(char32_t r) { return mapRune(r, LCMAP_LOWERCASE); }

// Windows has no case-folding call: upper then lower case joins the letters folding joins
// (final and medial sigma, the Kelvin sign and k, …).
char32_t FoldRune(char32_t r) { return mapRune(mapRune(r, LCMAP_UPPERCASE), LCMAP_LOWERCASE); }

}  // namespace lv::viewer
