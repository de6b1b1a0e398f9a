#include "internal/base/text.h"

#include <cstdint>
#include <fmt/format.h>

namespace lv::base {

namespace {

// "v / 10^prec" with the fraction's trailing zeros dropped (and the point when none remain).
std::string fixedFraction(std::uint64_t v, int prec) {
  // For v = 1500 and prec = 3 the scale is 1000, the whole part 1 and the rest 500, which gives
  // "1.5".
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    // Padding to prec digits keeps the zeros after the point: 1005 with prec 3 has a rest of 5,
    // written "005", so the result is "1.005" and not "1.5".
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets `len`, or -1 (len = 1)
// when the bytes are not valid UTF-8 (overlong forms and surrogates included).
long decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  // Plain char may be signed; without the cast a byte such as 0xC3 could turn negative and fail
  // the range tests.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  int n;
  long cp;
  long min;
  // The lead byte gives the length n and the first bits of cp; min is the smallest code point that
  // needs n bytes. C0 AF decodes to 0x2F, below 0x80, and is refused as overlong.
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // Checked before any further byte is read, so a sequence cut off by the end of the text is never
  // read past it.
  if (i + n > s.size()) return -1;
  for (int k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = n;
  return cp;
}

bool isUnicodeSpace(long cp) {
  // Holds no ASCII spaces; callers test those themselves.
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Printable as a reader would want to see it inside quotes: no controls, no invisible
// formatting characters, no separators other than the plain space.
bool isPrintable(long cp) {
  // ASCII is settled by the first two tests, so plain space counts as printable although the other
  // separators further down do not.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0xAD || isUnicodeSpace(cp)) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F)) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // noncharacters U+xFFFE, U+xFFFF
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;  // private use
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;                    // tags
  return true;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  bool neg = ns < 0;
  // Magnitude as unsigned so that the most negative value does not overflow.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  // Zero has its own form, since the branch for small values would give "0ns".
  if (u == 0) return "0s";
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fixedFraction(u, 3) + "µs";
    } else {
      out = fixedFraction(u, 6) + "ms";
    }
  } else {
    std::uint64_t secs = u / 1'000'000'000ULL;
    std::uint64_t frac = u % 1'000'000'000ULL;
    // The seconds within the minute are joined with the nanoseconds again, so one call writes
    // both. For 1.5s this is 1500000000 with 9 places, giving "1.5s".
    std::string s = fixedFraction((secs % 60) * 1'000'000'000ULL + frac, 9) + "s";
    std::uint64_t mins = secs / 60;
    // Once there are hours the minutes are written even when zero: 7203s is 120 minutes and 3s, so
    // 2 hours and 0 minutes, "2h0m3s".
    if (mins > 0) {
      std::uint64_t hours = mins / 60;
      s = std::to_string(mins % 60) + "m" + s;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = std::move(s);
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    long cp = decodeRune(s, i, len);
    // Only the one bad byte is escaped and decoding resumes right after it, so valid text that
    // follows stays readable.
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", cp);
          } else if (cp < 0x10000) {
            out += fmt::format("\\u{:04x}", cp);
          } else {
            out += fmt::format("\\U{:08x}", cp);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string EscapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    long cp = decodeRune(s, i, len);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (cp == '\n') {
      out += i + 1 == s.size() ? "\n" : "\n\t";
    } else if (cp == '\t') {
      out += '\t';
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    // High half first: 0xab gives 'a' from 0xab >> 4 and 'b' from the low four bits.
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  return out;
}

bool FromHex(std::string_view s, Bytes& out) {
  if (s.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Decoded into a local buffer, so `out` keeps its old content when a bad digit turns up halfway.
  // Empty input succeeds and empties `out`.
  Bytes r(s.size() / 2);
  for (std::size_t i = 0; i < r.size(); ++i) {
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    r[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  out = std::move(r);
  return true;
}

bool IsSpace(char32_t r) {
  if (r <= 0x7F) return r == U' ' || (r >= U'\t' && r <= U'\r');
  return isUnicodeSpace(static_cast<long>(r));
}

std::string_view TrimSpace(std::string_view s) {
  auto asciiSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // Leading: ASCII or multi-byte spaces.
  while (!s.empty()) {
    if (asciiSpace(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
      continue;
    }
    std::size_t len;
    long cp = decodeRune(s, 0, len);
    if (cp > 0x7F && isUnicodeSpace(cp)) {
      s.remove_prefix(len);
      continue;
    }
    break;
  }
  // Trailing: find the start of the last rune.
  while (!s.empty()) {
    if (asciiSpace(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
      continue;
    }
    // Steps back over at most three continuation bytes, as a sequence has four bytes at the
    // longest.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    long cp = decodeRune(s, start, len);
    // The decoded rune must end exactly at the end of the text. In C2 A0 80 the no-break space at
    // the start is only two bytes long, so the stray 80 stays and trimming stops. Invalid bytes
    // give -1 and stop it too.
    if (cp > 0x7F && start + len == s.size() && isUnicodeSpace(cp)) {
      s.remove_suffix(len);
      continue;
    }
    break;
  }
  return s;
}

}  // namespace lv::base
