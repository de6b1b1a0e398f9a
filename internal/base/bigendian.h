// Big-endian (network order) integers in byte buffers, as every length and field on our wires.
#pragma once

#include <cstdint>

#include "internal/base/text.h"

namespace lv::base {

// The caller guarantees two readable bytes, as no length is passed; 0x12 0x34 gives 0x1234.
inline std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

inline std::uint32_t GetU32(const std::uint8_t* p) {
  // Widened before shifting: a plain byte would promote to int, where 0x80 or more moved up by 24
  // reaches the sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline void AppendU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

inline void AppendU32(Bytes& b, std::uint32_t v) {
  // High half first, which keeps the byte order of PutU32 while growing the buffer.
  AppendU16(b, static_cast<std::uint16_t>(v >> 16));
  AppendU16(b, static_cast<std::uint16_t>(v));
}

}  // namespace lv::base
