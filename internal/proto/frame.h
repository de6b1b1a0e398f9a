// The payload of a frame message (TypeFrame): the rectangles of the screen that changed since
// the previous frame, each an independent image.
//
//   width u16, height u16, n u16, then n times: x u16, y u16, w u16, h u16, L u32, L bytes JPEG
//
// A viewer that asked for codecs besides JPEG (Settings.Codecs) gets marked payloads: the
// count carries kFrameMarked (n itself stays below it) and every rectangle says its codec in
// one byte between h and L:
//
//   x u16, y u16, w u16, h u16, codec u8, L u32, L bytes    (codec: 0 JPEG, 1 PNG, 2 VP8)
//
// A VP8 entry holds one frame of a video stream of the whole width × height image, which
// carries on from the stream's previous frames (a key frame starts it over); only the entry's
// rectangle of the decoded picture is to be drawn (the picture may be smaller than the image:
// the rectangle, in the image's pixels, is scaled to it). Its colours are full-range BT.601
// YCbCr, as in JPEG. A payload with video holds VP8 entries only: the first carries the frame,
// each one after it no bytes (L = 0) and another rectangle to draw from the same picture.
//
// Big-endian; 16-bit fields hold the low 16 bits of their value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace lv::proto {

inline constexpr std::size_t kFrameHeaderSize = 6;
inline constexpr std::size_t kFrameRectHeaderSize = 12;
inline constexpr std::size_t kFrameMarkedRectHeaderSize = 13;
inline constexpr std::uint16_t kFrameMarked = 0x8000;
// Most rectangles one payload can carry (marked or not: a marked count keeps its top bit).
inline constexpr std::size_t kFrameMaxRects = kFrameMarked - 1;

enum class Codec : std::uint8_t { JPEG = 0, PNG = 1, VP8 = 2 };

// One bit per codec, 1 << its number: the codecs among `names` ("png", "vp8") that we know. JPEG is
// always there and needs no name.
unsigned CodecBits(std::span<const std::string> names);
inline constexpr unsigned CodecBit(Codec c) { return 1u << static_cast<unsigned>(c); }

struct FrameRect {
  int X = 0, Y = 0, W = 0, H = 0;
  proto::Codec Codec = Codec::JPEG;
  std::span<const std::uint8_t> Data;  // the image, inside the payload it was read from
};

struct FrameLayout {
  int Width = 0, Height = 0;
  bool Marked = false;
  std::vector<FrameRect> Rects;
};

// Starts a payload of `rects` rectangles over a width × height image, marked or not.
void AppendFrameHeader(base::Bytes& out, int width, int height, std::size_t rects, bool marked = false);
// Adds one rectangle and its JPEG image to an unmarked payload.
void AppendFrameRect(base::Bytes& out, int x, int y, int w, int h, std::span<const std::uint8_t> jpeg);
// Adds one rectangle and its image to a marked payload.
void AppendFrameRect(base::Bytes& out, int x, int y, int w, int h, Codec codec, std::span<const std::uint8_t> image);

// The layout of a payload; the images are not looked into. Fails with "trame trop courte",
// "rectangle tronqué" (a header or an image cut short), "codec inconnu" or "octets en trop".
base::Result<FrameLayout> ReadFrame(std::span<const std::uint8_t> payload);

}  // namespace lv::proto
