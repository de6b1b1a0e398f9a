// The payload of a frame message (TypeFrame): the rectangles of the screen that changed since
// the previous frame, each an independent JPEG image.
//
//   width u16, height u16, n u16, then n times: x u16, y u16, w u16, h u16, L u32, L bytes JPEG
//
// Big-endian; 16-bit fields hold the low 16 bits of their value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace lv::proto {

inline constexpr std::size_t kFrameHeaderSize = 6;
inline constexpr std::size_t kFrameRectHeaderSize = 12;

struct FrameRect {
  int X = 0, Y = 0, W = 0, H = 0;
  std::span<const std::uint8_t> JPEG;  // inside the payload it was read from
};

struct FrameLayout {
  int Width = 0, Height = 0;
  std::vector<FrameRect> Rects;
};

// Starts a payload of `rects` rectangles over a width × height image.
void AppendFrameHeader(base::Bytes& out, int width, int height, std::size_t rects);
// Adds one rectangle and its JPEG image.
void AppendFrameRect(base::Bytes& out, int x, int y, int w, int h, std::span<const std::uint8_t> jpeg);

// The layout of a payload; the JPEG images are not looked into. Fails with "trame trop courte",
// "rectangle tronqué" (a header or an image cut short) or "octets en trop".
base::Result<FrameLayout> ReadFrame(std::span<const std::uint8_t> payload);

}  // namespace lv::proto
