/*
 * Builds and parses frame payloads in one flat byte buffer, the only state the append functions
 * share. A caller writes the header first, then exactly as many rectangles as it announced, all
 * through the overload that matches `marked`. ReadFrame walks the same layout with a single offset
 * and returns image spans that stay valid only as long as the payload's bytes.
 */
#include "internal/proto/frame.h"

#include <algorithm>

#include "internal/base/bigendian.h"

namespace lv::proto {

unsigned CodecBits(std::span<const std::string> names) {
  unsigned bits = 0;
  for (const std::string& n : names) {
    // Unknown names add nothing and repeats change nothing: "png" and "vp8" together give 2 | 4 =
    // 6.
    if (n == "png") bits |= CodecBit(Codec::PNG);
    if (n == "vp8") bits |= CodecBit(Codec::VP8);
  }
  return bits;
}

void AppendFrameHeader(base::Bytes& out, int width, int height, std::size_t rects, bool marked) {
  base::AppendU16(out, static_cast<std::uint16_t>(width));
  base::AppendU16(out, static_cast<std::uint16_t>(height));
  // The count shares its field with the mark, so `rects` must stay within kFrameMaxRects; 3 marked
  // rectangles give 0x8003.
  base::AppendU16(out, static_cast<std::uint16_t>(rects | (marked ? kFrameMarked : 0)));
}

namespace {

void appendPlace(base::Bytes& out, int x, int y, int w, int h) {
  base::AppendU16(out, static_cast<std::uint16_t>(x));
  base::AppendU16(out, static_cast<std::uint16_t>(y));
  base::AppendU16(out, static_cast<std::uint16_t>(w));
  base::AppendU16(out, static_cast<std::uint16_t>(h));
}

void appendImage(base::Bytes& out, std::span<const std::uint8_t> image) {
  base::AppendU32(out, static_cast<std::uint32_t>(image.size()));
  out.insert(out.end(), image.begin(), image.end());
}

}  // namespace

void AppendFrameRect(base::Bytes& out, int x, int y, int w, int h, std::span<const std::uint8_t> jpeg) {
  appendPlace(out, x, y, w, h);
  appendImage(out, jpeg);
}

void AppendFrameRect(base::Bytes& out, int x, int y, int w, int h, Codec codec, std::span<const std::uint8_t> image) {
  appendPlace(out, x, y, w, h);
  out.push_back(static_cast<std::uint8_t>(codec));
  appendImage(out, image);
}

base::Result<FrameLayout> ReadFrame(std::span<const std::uint8_t> p) {
  if (p.size() < kFrameHeaderSize) return base::Fail("trame trop courte");
  FrameLayout f;
  f.Width = base::GetU16(&p[0]);
  f.Height = base::GetU16(&p[2]);
  int n = base::GetU16(&p[4]);
  f.Marked = (n & kFrameMarked) != 0;
  if (f.Marked) n &= ~kFrameMarked;
  const std::size_t head = f.Marked ? kFrameMarkedRectHeaderSize : kFrameRectHeaderSize;
  std::size_t off = kFrameHeaderSize;
  // Capped by what the payload could hold, so a bare 6-byte header claiming 32767 rectangles
  // reserves nothing.
  f.Rects.reserve(static_cast<std::size_t>(std::min<std::size_t>(n, p.size() / head)));
  for (int i = 0; i < n; ++i) {
    if (p.size() - off < head) return base::Fail("rectangle tronqué");
    FrameRect r{base::GetU16(&p[off]), base::GetU16(&p[off + 2]), base::GetU16(&p[off + 4]), base::GetU16(&p[off + 6]), Codec::JPEG, {}};
    if (f.Marked) {
      if (p[off + 8] > static_cast<std::uint8_t>(Codec::VP8)) return base::Fail("codec inconnu");
      r.Codec = static_cast<Codec>(p[off + 8]);
    }
    // The length ends both header forms: at offset 8 of 12, or 9 of 13 when marked.
    const std::uint32_t len = base::GetU32(&p[off + head - 4]);
    off += head;
    // `off` never passes the end, so the subtraction cannot wrap, whereas off + len might where
    // size_t is 32 bits.
    if (p.size() - off < len) return base::Fail("rectangle tronqué");
    r.Data = p.subspan(off, len);
    off += len;
    f.Rects.push_back(r);
  }
  if (off != p.size()) return base::Fail("octets en trop");
  return f;
}

}  // namespace lv::proto
