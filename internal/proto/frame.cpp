#include "internal/proto/frame.h"

#include <algorithm>

#include "internal/base/bigendian.h"

namespace lv::proto {

void AppendFrameHeader(base::Bytes& out, int width, int height, std::size_t rects) {
  base::AppendU16(out, static_cast<std::uint16_t>(width));
  base::AppendU16(out, static_cast<std::uint16_t>(height));
  base::AppendU16(out, static_cast<std::uint16_t>(rects));
}

void AppendFrameRect(base::Bytes& out, int x, int y, int w, int h, std::span<const std::uint8_t> jpeg) {
  base::AppendU16(out, static_cast<std::uint16_t>(x));
  base::AppendU16(out, static_cast<std::uint16_t>(y));
  base::AppendU16(out, static_cast<std::uint16_t>(w));
  base::AppendU16(out, static_cast<std::uint16_t>(h));
  base::AppendU32(out, static_cast<std::uint32_t>(jpeg.size()));
  out.insert(out.end(), jpeg.begin(), jpeg.end());
}

base::Result<FrameLayout> ReadFrame(std::span<const std::uint8_t> p) {
  if (p.size() < kFrameHeaderSize) return base::Fail("trame trop courte");
  FrameLayout f;
  f.Width = base::GetU16(&p[0]);
  f.Height = base::GetU16(&p[2]);
  const int n = base::GetU16(&p[4]);
  std::size_t off = kFrameHeaderSize;
  f.Rects.reserve(static_cast<std::size_t>(std::min<std::size_t>(n, p.size() / kFrameRectHeaderSize)));
  for (int i = 0; i < n; ++i) {
    if (p.size() - off < kFrameRectHeaderSize) return base::Fail("rectangle tronqué");
    FrameRect r{base::GetU16(&p[off]), base::GetU16(&p[off + 2]), base::GetU16(&p[off + 4]), base::GetU16(&p[off + 6]), {}};
    const std::uint32_t len = base::GetU32(&p[off + 8]);
    off += kFrameRectHeaderSize;
    if (p.size() - off < len) return base::Fail("rectangle tronqué");
    r.JPEG = p.subspan(off, len);
    off += len;
    f.Rects.push_back(r);
  }
  if (off != p.size()) return base::Fail("octets en trop");
  return f;
}

}  // namespace lv::proto
