// What the test probes (lv_xprobe on X11, lv_wprobe.exe on Windows) share: their rectangle
// arguments and their one-line reports on standard output.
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

// One report line, flushed at once: the test reads it while the probe runs.
inline void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace lv::probe
