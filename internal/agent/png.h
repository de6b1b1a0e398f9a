// Palette PNG images of parts of 32-bit images, for regions of few colours (text, window
// frames, flat backgrounds), where JPEG is both larger and lossy. The PNG is written here on
// zlib alone: signature, IHDR, PLTE, one IDAT, IEND.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lv::agent {

// The distinct colours of a region, at most kMax, each with its palette index (the order they
// were met in). Only the first three bytes of a pixel count: the fourth is alpha or padding,
// which JPEG ignores too.
class ColourSet {
 public:
  static constexpr int kMax = 256;

  ColourSet() { Clear(); }
  void Clear();
  int Size() const { return n_; }

  // Adds the colours of a width × height region whose rows are `stride` bytes apart; false as
  // soon as one more than `limit` (at most kMax) would be needed (the set is then left partly
  // filled).
  bool AddRegion(const std::uint8_t* pix, int width, int height, int stride, int limit = kMax);
  // Adds every colour of `other`; false, and nothing added, when together they are more than
  // `limit` (at most kMax).
  bool Merge(const ColourSet& other, int limit = kMax);
  // The palette index of a colour (the first three bytes of a pixel, the first one lowest),
  // or -1.
  int Find(std::uint32_t key) const;
  // The colour of palette entry i, as Find takes it.
  std::uint32_t At(int i) const { return list_[static_cast<std::size_t>(i)]; }

  static std::uint32_t Key(const std::uint8_t* px) {
    return static_cast<std::uint32_t>(px[0]) | static_cast<std::uint32_t>(px[1]) << 8 |
           static_cast<std::uint32_t>(px[2]) << 16;
  }

 private:
  // Open addressing, at most half full.
  static constexpr std::uint32_t kSlots = 512;
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // no colour has its top byte set
  static std::uint32_t slot(std::uint32_t key) { return (key * 0x9E3779B1u) >> 23; }
  // Adds `key`; its index, or -1 when the set is full.
  int add(std::uint32_t key);

  std::array<std::uint32_t, kSlots> keys_;
  std::array<std::uint8_t, kSlots> index_;
  std::array<std::uint32_t, kMax> list_;
  int n_ = 0;
};

// Worst-case size of a PNG that PaletteWriter writes for a width × height region. It grows
// with the width at least as fast as the sum of its parts, so a region's bound also covers
// the pieces it may be cut into.
std::size_t PngBufSize(int width, int height);

// The work space of one compressing thread: a deflate stream kept from one image to the next
// and the scanlines of the image being written.
class PaletteWriter {
 public:
  PaletteWriter() = default;
  ~PaletteWriter();
  PaletteWriter(const PaletteWriter&) = delete;
  PaletteWriter& operator=(const PaletteWriter&) = delete;

  // Writes the region as a PNG with `colours` as its palette, which must hold every colour
  // of the region; `bgr`: the pixels are B, G, R (BGRX) rather than R, G, B (RGBA). The
  // palette has the fewest bits per pixel that fit (1, 2, 4 or 8). Returns the bytes written at
  // `out`, or 0 when the PNG could not be written there (no room, a colour missing from
  // the palette, zlib failing).
  std::size_t Write(const std::uint8_t* pix, int width, int height, int stride, bool bgr, const ColourSet& colours,
                    std::uint8_t* out, std::size_t cap);

 private:
  z_stream z_{};
  bool ready_ = false;  // z_ initialized
  std::vector<std::uint8_t> rows_;  // filter byte and packed indices, row after row; only grows
};

}  // namespace lv::agent
