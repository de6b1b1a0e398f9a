// What the test probes (lv_xprobe on X11, lv_wlprobe on Wayland, lv_wprobe.exe on Windows)
// share: their rectangle arguments and their one-line reports on standard output.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lv::probe {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  unsigned long rgb = 0;
};

// "RRGGBB" as 0xRRGGBB.
inline bool ParseRGB(const char* s, unsigned long* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 16);
  if (end == s || *end != '\0' || std::strlen(s) != 6) return false;
  *out = v;
  return true;
}

// "x,y,w,h,RRGGBB".
inline bool ParseRect(const char* s, Rect* r) {
  char colour[16] = {};
  if (std::sscanf(s, "%d,%d,%d,%d,%15s", &r->x, &r->y, &r->w, &r->h, colour) != 5) return false;
  return r->w > 0 && r->h > 0 && ParseRGB(colour, &r->rgb);
}

// The colour 0xRRGGBB at (x, y) of a w × h ramp (w, h > 1): red grows from 0 at its left edge
// to 255 at its right one, green likewise from top to bottom, blue is 128.
inline unsigned long RampColor(int x, int y, int w, int h) {
  const auto red = static_cast<unsigned long>(x * 255 / (w - 1));
  const auto green = static_cast<unsigned long>(y * 255 / (h - 1));
  return red << 16 | green << 8 | 128;
}

// "x,y,w,h,ramp".
inline bool ParseRamp(const char* s, Rect* r) {
  char tail[8] = {};
  if (std::sscanf(s, "%d,%d,%d,%d,%7s", &r->x, &r->y, &r->w, &r->h, tail) != 5) return false;
  return r->w > 1 && r->h > 1 && std::strcmp(tail, "ramp") == 0;
}

// One report line, flushed at once: the test reads it while the probe runs.
inline void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace lv::probe
