/*
 * Small computations on images, displays, regions and change logs, each working from its arguments
 * or its own object alone. Nothing here keeps state between calls, so no order of calls is needed.
 */
#include "internal/platform/platform.h"

#include <algorithm>

namespace lv::platform {

std::uint32_t PixelRGB(const Image& img, int x, int y) {
  const std::uint8_t* p = img.Row(y) + 4 * static_cast<std::size_t>(x);
  // Green is byte 1 in both formats, so only the outer two swap.
  const std::uint32_t r = img.Format == PixelFormat::BGRX ? p[2] : p[0];
  const std::uint32_t b = img.Format == PixelFormat::BGRX ? p[0] : p[2];
  return r << 16 | std::uint32_t{p[1]} << 8 | b;
}

std::vector<Display> SortDisplays(std::vector<Display> list) {
  std::stable_sort(list.begin(), list.end(), [](const Display& a, const Display& b) {
    if (a.Primary != b.Primary) return a.Primary;
    if (a.X != b.X) return a.X < b.X;
    return a.Y < b.Y;
  });
  for (std::size_t i = 0; i < list.size(); ++i) list[i].ID = static_cast<int>(i);
  return list;
}

Result<Rect> CaptureRegion(const Rect& r, int w, int h) {
  if (w <= 0 || h <= 0) return base::Fail("aucun écran");
  const Rect screen{0, 0, w, h};
  // Tested before intersecting, since an empty intersection must mean failure, not the whole
  // screen.
  if (r.Empty()) return screen;
  Rect region = r.Intersect(screen);
  if (region.Empty()) return base::Fail("écran introuvable (déconnecté ?)");
  return region;
}

std::optional<std::vector<Rect>> ChangeLog::Since(std::uint64_t from, std::uint64_t self) const {
  // Serial 0 means unknown, so two zeros must not pass for the same image.
  if (from == 0 || self == 0) return std::nullopt;
  std::vector<Rect> out;
  if (from == self) return out;
  std::size_t i = 0;
  while (i < Steps.size() && Steps[i].From != from) ++i;
  if (i == Steps.size()) return std::nullopt;
  // The matching step counts too: with From 3, 4, 5 and `from` 4, steps 4 and 5 are gathered.
  for (; i < Steps.size(); ++i) {
    for (const Rect& r : Steps[i].Rects) {
      if (!r.Empty()) out.push_back(r);
    }
  }
  // 64 rectangles are returned as they are; 65 collapse into one.
  if (out.size() > kMaxRects) {
    Rect box = out[0];
    for (const Rect& r : out) {
      box = Rect{std::min(box.MinX, r.MinX), std::min(box.MinY, r.MinY), std::max(box.MaxX, r.MaxX), std::max(box.MaxY, r.MaxY)};
    }
    out.assign(1, box);
  }
  return out;
}

Error ClosedDesktopError() { return Error("bureau fermé", base::ErrorKind::closed); }

}  // namespace lv::platform
