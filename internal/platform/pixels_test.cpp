#include "internal/platform/pixels.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace lv::platform {
namespace {

using Px = std::array<int, 4>;
Px at(const Image& img, int x, int y) {
  const std::uint8_t* p = img.Row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

TEST(ConvertBGRXTest, SwapsRedAndBlueAndMakesItOpaque) {
  // Two rows of two pixels, rows 12 bytes apart (4 bytes of padding that must be ignored).
  const std::uint8_t src[] = {
      0x01, 0x02, 0x03, 0x00, 0xFF, 0x00, 0x00, 0x7F, 0xEE, 0xEE, 0xEE, 0xEE,
      0x00, 0x00, 0xFF, 0xFF, 0x10, 0x20, 0x30, 0x40, 0xEE, 0xEE, 0xEE, 0xEE,
  };
  Image img;
  img.Resize(2, 2);
  ConvertBGRX(src, 12, img);
  EXPECT_EQ(at(img, 0, 0), (Px{0x03, 0x02, 0x01, 255}));
  EXPECT_EQ(at(img, 1, 0), (Px{0x00, 0x00, 0xFF, 255}));
  EXPECT_EQ(at(img, 0, 1), (Px{0xFF, 0x00, 0x00, 255}));
  EXPECT_EQ(at(img, 1, 1), (Px{0x30, 0x20, 0x10, 255}));
}

TEST(ConvertBGRXTest, WideImage) {
  // Long enough for any vector loop, with an odd tail.
  const int w = 67;
  std::vector<std::uint8_t> src(static_cast<std::size_t>(w) * 4);
  for (int x = 0; x < w; ++x) {
    src[4 * x] = static_cast<std::uint8_t>(x);
    src[4 * x + 1] = static_cast<std::uint8_t>(x + 1);
    src[4 * x + 2] = static_cast<std::uint8_t>(x + 2);
    src[4 * x + 3] = 0;
  }
  Image img;
  img.Resize(w, 1);
  ConvertBGRX(src.data(), src.size(), img);
  for (int x = 0; x < w; ++x) EXPECT_EQ(at(img, x, 0), (Px{x + 2, x + 1, x, 255})) << x;
}

TEST(BlendCursorTest, PremultipliedOver) {
  struct Case {
    unsigned long argb;
    Px under, want;
  };
  const Case cases[] = {
      {0xFF0000FFul, {10, 20, 30, 255}, {0, 0, 255, 255}},      // opaque blue
      {0x00000000ul, {10, 20, 30, 255}, {10, 20, 30, 255}},     // transparent
      {0x80800000ul, {0, 0, 255, 255}, {128, 0, 127, 255}},     // half red over blue
      {0x40202020ul, {100, 100, 100, 255}, {107, 107, 107, 255}},
      {0x10FF0000ul, {200, 0, 0, 255}, {255, 0, 0, 255}},       // not premultiplied: saturates
  };
  for (const Case& c : cases) {
    Image img;
    img.Resize(1, 1);
    for (int i = 0; i < 4; ++i) img.Pix[i] = static_cast<std::uint8_t>(c.under[i]);
    BlendCursor(img, 0, 0, 1, 1, &c.argb);
    EXPECT_EQ(at(img, 0, 0), c.want) << std::hex << c.argb;

    // The same over a BGRX image: same colours, channels in that order, the fourth byte kept.
    Image bgrx;
    bgrx.Resize(1, 1);
    bgrx.Format = PixelFormat::BGRX;
    const Px under{c.under[2], c.under[1], c.under[0], 0x5A};
    for (int i = 0; i < 4; ++i) bgrx.Pix[i] = static_cast<std::uint8_t>(under[i]);
    BlendCursor(bgrx, 0, 0, 1, 1, &c.argb);
    EXPECT_EQ(at(bgrx, 0, 0), (Px{c.want[2], c.want[1], c.want[0], 0x5A})) << "BGRX " << std::hex << c.argb;
    EXPECT_EQ(PixelRGB(bgrx, 0, 0), PixelRGB(img, 0, 0));
  }
}

TEST(ToRGBATest, FromBorrowedBGRXAndFromRGBA) {
  // A borrowed 2 x 2 BGRX image with padded rows, and the RGBA it becomes.
  std::uint8_t pixels[] = {
      0x01, 0x02, 0x03, 0x00, 0x10, 0x20, 0x30, 0x00, 0xEE, 0xEE,
      0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xEE, 0xEE,
  };
  Image src;
  src.Borrow(pixels, 2, 2, 10, PixelFormat::BGRX);
  Image out;
  ToRGBA(src, out);
  EXPECT_EQ(out.Format, PixelFormat::RGBA);
  EXPECT_EQ(out.Stride, 8);
  EXPECT_EQ(at(out, 0, 0), (Px{0x03, 0x02, 0x01, 255}));
  EXPECT_EQ(at(out, 1, 0), (Px{0x30, 0x20, 0x10, 255}));
  EXPECT_EQ(at(out, 0, 1), (Px{0x00, 0x00, 0xFF, 255}));
  EXPECT_EQ(at(out, 1, 1), (Px{0xFF, 0x00, 0x00, 255}));
  EXPECT_EQ(PixelRGB(src, 1, 0), 0x302010u);
  EXPECT_EQ(PixelRGB(out, 1, 0), 0x302010u);

  Image again;
  ToRGBA(out, again);
  EXPECT_EQ(again.Pix, out.Pix);
}

TEST(BlendCursorTest, ClippedToTheImage) {
  // A 3 x 3 opaque white cursor drawn at each corner and outside: only what overlaps changes.
  const std::vector<unsigned long> cursor(9, 0xFFFFFFFFul);
  struct Case {
    int x, y;
    int painted;  // pixels of the 4 x 4 image that turn white
  };
  for (const Case& c : {Case{-2, -2, 1}, Case{3, 3, 1}, Case{-1, 2, 4}, Case{1, 1, 9}, Case{4, 0, 0}, Case{-3, 0, 0}}) {
    Image img;
    img.Resize(4, 4);
    BlendCursor(img, c.x, c.y, 3, 3, cursor.data());
    int white = 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) white += at(img, x, y) == Px{255, 255, 255, 255};
    EXPECT_EQ(white, c.painted) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace lv::platform
