/*
 * Holds the platform-independent helpers for reading a pixel, ordering displays, clipping a
 * capture and reporting a closed desktop.
 */
#include "internal/platform/platform.h"

#include <algorithm>

namespace lv::platform {

std::uint32_t PixelRGB(const Image& img, int x, int y) {
  const std::uint8_t* p = img.Row(y) + 4 * static_cast<std::size_t>(x);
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
  // Numbered after sorting, so an ID is also the display's index in the list.
  for (std::size_t i = 0; i < list.size(); ++i) list[i].ID = static_cast<int>(i);
  return list;
}

Result<Rect> CaptureRegion(const Rect& r, int w, int h) {
  if (w <= 0 || h <= 0) return base::Fail("aucun écran");
  const Rect screen{0, 0, w, h};
  // Must come before the intersection, where an empty result means off screen: x from 800 to 900
  // on a screen 800 wide leaves nothing and fails.
  if (r.Empty()) return screen;
  Rect region = r.Intersect(screen);
  if (region.Empty()) return base::Fail("écran introuvable (déconnecté ?)");
  return region;
}

Error ClosedDesktopError() { return Error("bureau fermé", base::ErrorKind::closed); }

}  // namespace lv::platform
