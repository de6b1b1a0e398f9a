/*
 * Encodes and decodes base64 over two alphabets that differ in their last two symbols. The
 * unfilled encoder does the work and the filled one pads its result; both decoders share one
 * table-driven loop and differ in whether fill is stripped first and whether leftover bits must be
 * zero. The only lasting state is the pair of reverse tables, built on first use and then just
 * read.
 */
#include "internal/base/base64.h"

#include <array>

namespace lv::base {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Base64Alphabet a) { return a == Base64Alphabet::url ? kURL : kStandard; }

// Reverse table: 0..63, or 0xFF for characters outside the alphabet.
std::array<std::uint8_t, 256> reverseTable(Base64Alphabet a) {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  std::string_view sym = symbols(a);
  for (std::size_t i = 0; i < sym.size(); ++i) t[static_cast<unsigned char>(sym[i])] = static_cast<std::uint8_t>(i);
  return t;
}

// The characters of unfilled base64. `strictBits`: the bits left over after the last whole
// byte must be zero, as an encoder writes them.
bool decode(std::string_view text, Base64Alphabet alphabet, bool strictBits, Bytes& out) {
  static const auto kStdTable = reverseTable(Base64Alphabet::standard);
  static const auto kURLTable = reverseTable(Base64Alphabet::url);
  const auto& table = alphabet == Base64Alphabet::url ? kURLTable : kStdTable;

  // Each character carries 6 bits, so one left over after whole groups of four cannot complete a
  // byte.
  if (text.size() % 4 == 1) return false;
  Bytes result;
  result.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == 0xFF) return false;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      // For "Zg" the values 25 and 32 make acc 1632 with 12 bits; shifting by 4 gives 102, "f",
      // and leaves 0. "Zh" leaves 1, which strict decoding refuses.
      bits -= 8;
      result.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (strictBits && acc != 0) return false;
  // Assigned only once everything has passed, so a failed decode leaves the caller's buffer as it
  // was.
  out = std::move(result);
  return true;
}

}  // namespace

std::string EncodeRawBase64(std::span<const std::uint8_t> data, Base64Alphabet alphabet) {
  std::string_view sym = symbols(alphabet);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(sym[(v >> 18) & 63]);
    out.push_back(sym[(v >> 12) & 63]);
    out.push_back(sym[(v >> 6) & 63]);
    out.push_back(sym[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // The byte sits at the top of the 24 bits, so the second character's low 4 bits are zero, as
    // strict decoding demands.
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(sym[(v >> 18) & 63]);
    out.push_back(sym[(v >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(sym[(v >> 18) & 63]);
    out.push_back(sym[(v >> 12) & 63]);
    out.push_back(sym[(v >> 6) & 63]);
  }
  return out;
}

bool DecodeRawBase64(std::string_view text, Base64Alphabet alphabet, Bytes& out) {
  return decode(text, alphabet, true, out);
}

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out = EncodeRawBase64(data, Base64Alphabet::standard);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

bool DecodeBase64(std::string_view text, Bytes& out) {
  if (text.size() % 4 != 0) return false;
  // Stops at two, so "Q===" becomes "Q=" and fails on the "=" that remains; the size test keeps
  // empty text from being indexed.
  std::size_t fill = 0;
  while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
  // Unused low bits are let through here, as the keys and relay messages written so far may
  // carry them.
  return decode(text.substr(0, text.size() - fill), Base64Alphabet::standard, false, out);
}

}  // namespace lv::base
