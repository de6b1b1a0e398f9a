// Pixel conversions behind Capture, kept free of any window system so they can be tested
// and timed on their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/platform/platform.h"

namespace lv::platform {

// Copies img.Width x img.Height 32-bit pixels stored blue, green, red and an ignored byte
// (rows `src_stride` bytes apart) into `img` as red, green, blue, 255.
void ConvertBGRX(const std::uint8_t* src, std::size_t src_stride, Image& img);

// `src` as packed RGBA pixels in `dst` (resized to match): converted from BGRX, copied from RGBA.
void ToRGBA(const Image& src, Image& dst);

// Draws a w x h cursor of premultiplied ARGB pixels (one per unsigned long, the way the X
// server hands cursors over) with its top-left corner at (x, y) of `img`, clipped to `img`, in
// the image's pixel format.
void BlendCursor(Image& img, int x, int y, int w, int h, const unsigned long* argb);

}  // namespace lv::platform
