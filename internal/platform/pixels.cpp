/*
 * Converts captured pixels to opaque RGBA and draws the cursor over an image. Each row goes
 * through the widest loop available first, and narrower ones finish from the pixel where it
 * stopped, so any width works. ToRGBA sizes the target and then either converts or copies rows,
 * while BlendCursor works in place in either pixel format.
 */
#include "internal/platform/pixels.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lv::platform {

namespace {

#if defined(__x86_64__)
// One byte shuffle per 8 pixels: about twice the pace of the shifts and masks below, which
// brings the conversion close to a plain copy.
__attribute__((target("avx2"))) int convertRowAVX2(const std::uint8_t* in, std::uint8_t* out, int w) {
  // The shuffle acts on each 16-byte half separately, hence the pattern given twice. Bytes 01 02
  // 03 00 become 03 02 01 00, and the OR with alpha makes the last one FF.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                         2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_or_si256(_mm256_shuffle_epi8(p, order), alpha));
  }
  // The first pixel not converted: for w = 67 it is 64, which leaves too few for the 4-pixel loop
  // and 3 for the single-pixel one.
  return x;
}

const bool haveAVX2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

// The caller must have sized `img` already; its Format is not changed here.
void ConvertBGRX(const std::uint8_t* src, std::size_t src_stride, Image& img) {
  const int w = img.Width;
  for (int y = 0; y < img.Height; ++y) {
    const std::uint8_t* in = src + static_cast<std::size_t>(y) * src_stride;
    std::uint8_t* out = img.Row(y);
    int x = 0;
#if defined(__x86_64__)
    if (haveAVX2) x = convertRowAVX2(in, out, w);
#endif
    // Little-endian words hold B | G << 8 | R << 16 | X << 24 and must become
    // R | G << 8 | B << 16 | 255 << 24: red and blue trade places, green stays.
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi32(0xFF), green = _mm_set1_epi32(0xFF00);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; x + 4 <= w; x += 4) {
      // Unaligned access, since a row may start at any address.
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
      const __m128i r = _mm_and_si128(_mm_srli_epi32(p, 16), low);
      const __m128i g = _mm_and_si128(p, green);
      const __m128i b = _mm_slli_epi32(_mm_and_si128(p, low), 16);
      const __m128i q = _mm_or_si128(_mm_or_si128(r, g), _mm_or_si128(b, alpha));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), q);
    }
#endif
    for (; x < w; ++x) {
      std::uint32_t p;
      std::memcpy(&p, in + 4 * x, 4);
      // Bytes 01 02 03 00 read as 0x00030201 and give 0xFF010203, stored as 03 02 01 FF.
      const std::uint32_t q = ((p >> 16) & 0xFF) | (p & 0xFF00) | ((p & 0xFF) << 16) | 0xFF000000u;
      std::memcpy(out + 4 * x, &q, 4);
    }
  }
}

void ToRGBA(const Image& src, Image& dst) {
  dst.Resize(src.Width, src.Height);
  // Resize leaves the format alone, so a reused image could still say BGRX.
  dst.Format = PixelFormat::RGBA;
  if (src.Format == PixelFormat::BGRX) {
    ConvertBGRX(src.Data(), static_cast<std::size_t>(src.Stride), dst);
    return;
  }
  // The packed stride is Width * 4, so padding in the source rows is left behind.
  for (int y = 0; y < src.Height; ++y) std::memcpy(dst.Row(y), src.Row(y), static_cast<std::size_t>(dst.Stride));
}

void BlendCursor(Image& img, int x, int y, int w, int h, const unsigned long* argb) {
  // A 3 x 3 cursor at (-1, 2) on a 4 x 4 image covers columns 0 to 1 and rows 2 to 3.
  const int x0 = std::max(x, 0), x1 = std::min(x + w, img.Width);
  const int y0 = std::max(y, 0), y1 = std::min(y + h, img.Height);
  const bool bgrx = img.Format == PixelFormat::BGRX;
  for (int py = y0; py < y1; ++py) {
    std::uint8_t* row = img.Row(py);
    const unsigned long* src = argb + static_cast<std::size_t>(py - y) * w;
    for (int px = x0; px < x1; ++px) {
      const auto p = static_cast<std::uint32_t>(src[px - x]);
      const std::uint32_t a = p >> 24;
      // Only an all-zero pixel is skipped; zero alpha with some colour still adds that colour.
      if (a == 0 && (p & 0xFFFFFF) == 0) continue;
      std::uint8_t* d = row + 4 * px;
      const std::uint32_t keep = 255 - a;
      const std::uint32_t red = (p >> 16) & 0xFF, blue = p & 0xFF;
      const std::uint32_t s[3] = {bgrx ? blue : red, (p >> 8) & 0xFF, bgrx ? red : blue};
      // For 0x40202020 over 100, keep is 191: (19100 + 127) / 255 = 75, plus 32 gives 107. Adding
      // 127 rounds to nearest, and the cap at 255 holds sources whose colour exceeds their alpha.
      for (int c = 0; c < 3; ++c) {
        // Premultiplied "over": source plus what the source lets through of the screen.
        const std::uint32_t v = s[c] + (d[c] * keep + 127) / 255;
        d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
      }
      if (!bgrx) d[3] = 255;
    }
  }
}

}  // namespace lv::platform
