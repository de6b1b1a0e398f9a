/*
 * Converts bytes to base64 without padding and back, in the standard or the URL alphabet. Encoding
 * takes three bytes at a time as four 6-bit symbols and then writes a shorter tail; decoding looks
 * up each character in a reverse table and collects the bits until a byte is full.
 */
#include "internal/installcode/textcodec.h"

#include <array>

namespace lv::installcode {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet only in the last two symbols, values 62 and 63.
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Symbols(Base64Alphabet a) { return a == Base64Alphabet::url ? kURL : kStandard; }

// Reverse table: 0..63, or 0xFF for characters outside the alphabet.
std::array<std::uint8_t, 256> ReverseTable(Base64Alphabet a) {
  std::array<std::uint8_t, 256> t{};
  // Zero is a real value, that of "A", so unused entries need a mark above 63.
  t.fill(0xFF);
  std::string_view sym = Symbols(a);
  for (std::size_t i = 0; i < sym.size(); ++i) t[static_cast<unsigned char>(sym[i])] = static_cast<std::uint8_t>(i);
  return t;
}

}  // namespace

std::string EncodeRawBase64(std::span<const std::uint8_t> data, Base64Alphabet alphabet) {
  std::string_view sym = Symbols(alphabet);
  std::string out;
  // The exact length, rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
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

// Accepts one spelling per byte sequence: "QQ" is the byte 0x41 with four zero bits left, while
// "QR" leaves 0001 and is refused. `out` changes only on success.
bool DecodeRawBase64(std::string_view text, Base64Alphabet alphabet, base::Bytes& out) {
  static const auto kStdTable = ReverseTable(Base64Alphabet::standard);
  static const auto kURLTable = ReverseTable(Base64Alphabet::url);
  const auto& table = alphabet == Base64Alphabet::url ? kURLTable : kStdTable;

  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  base::Bytes result;
  result.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == 0xFF) return false;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      result.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits just written, so `acc` stays small however long the text is.
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits must be the zero bits an encoder writes.
  if (acc != 0) return false;
  out = std::move(result);
  return true;
}

}  // namespace lv::installcode
