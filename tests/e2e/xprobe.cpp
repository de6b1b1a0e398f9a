// lv_xprobe: an X client for the browser tests. It covers the whole screen with one
// override-redirect window of a background colour and coloured rectangles, takes the keyboard
// focus, and reports on standard output, one line each:
//
//   ready <width>x<height>          once the window is mapped and focused
//   key <keysym name> <text>        a key press and the text an application reads from it
//   button <n> <root x> <root y>    a button press
//   still <x> <y>                   with -move, once the moving window stopped, where it is
//
// Usage: lv_xprobe [-bg RRGGBB] [-move N] [x,y,w,h,RRGGBB | x,y,w,h,ramp ...]
// A "ramp" rectangle is a picture rather than flat colour: red grows from 0 at its left edge to
// 255 at its right one, green likewise from top to bottom, blue is 128.
// -move N: once ready, the first ramp moves kMoveStep pixels sideways every 33 ms, turning at
// the screen's edges, N times, then stays where it is.
// It runs until it is ended from outside or the X server goes away.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/probeargs.h"

namespace {

using lv::probe::Rect;

constexpr int kMoveStep = 24;

unsigned long pixelFor(Display* d, unsigned long rgb) {
  XColor c{};
  c.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
  c.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
  c.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c)) return rgb;
  return c.pixel;
}

int maskShift(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) mask >>= 1, ++s;
  return s;
}

// A child window showing the ramp, as its background pixmap: the server repaints it by itself.
Window rampWindow(Display* d, Window parent, const Rect& r) {
  const int screen = DefaultScreen(d);
  Visual* vis = DefaultVisual(d, screen);
  const int depth = DefaultDepth(d, screen);
  Pixmap pm = XCreatePixmap(d, parent, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), static_cast<unsigned>(depth));
  XImage* img = XCreateImage(d, vis, static_cast<unsigned>(depth), ZPixmap, 0, nullptr, static_cast<unsigned>(r.w),
                             static_cast<unsigned>(r.h), 32, 0);
  img->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(img->bytes_per_line) * r.h));
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) {
      const unsigned long c = lv::probe::RampColor(x, y, r.w, r.h);
      const unsigned long px = ((c >> 16) & 0xff) << maskShift(vis->red_mask) |
                               ((c >> 8) & 0xff) << maskShift(vis->green_mask) | (c & 0xff) << maskShift(vis->blue_mask);
      XPutPixel(img, x, y, px);
    }
  }
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XPutImage(d, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
  XFreeGC(d, gc);
  XDestroyImage(img);  // frees the pixels too
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixmap = pm;
  Window w = XCreateWindow(d, parent, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
  XFreePixmap(d, pm);  // the window keeps its own reference
  XMapWindow(d, w);
  return w;
}

Window overrideWindow(Display* d, Window parent, const Rect& r, long events) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = pixelFor(d, r.rgb);
  a.event_mask = events;
  Window w = XCreateWindow(d, parent, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), 0,
                           CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapWindow(d, w);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  // Text typed through the agent arrives as keysyms of any script: read it as UTF-8 without
  // an input method server.
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) std::setlocale(LC_ALL, "");
  XSetLocaleModifiers("@im=none");

  Rect bg;
  bg.rgb = 0x303030;
  std::vector<Rect> rects, ramps;
  int moves = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-move") == 0 && i + 1 < argc) {
      moves = std::atoi(argv[++i]);
      continue;
    }
    if (std::strcmp(argv[i], "-bg") == 0 && i + 1 < argc) {
      if (!lv::probe::ParseRGB(argv[++i], &bg.rgb)) {
        std::fprintf(stderr, "lv_xprobe: bad colour %s\n", argv[i]);
        return 2;
      }
      continue;
    }
    Rect r;
    if (lv::probe::ParseRamp(argv[i], &r)) {
      ramps.push_back(r);
      continue;
    }
    if (!lv::probe::ParseRect(argv[i], &r)) {
      std::fprintf(stderr, "lv_xprobe: bad rectangle %s (x,y,w,h,RRGGBB)\n", argv[i]);
      return 2;
    }
    rects.push_back(r);
  }

  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "lv_xprobe: cannot open display %s\n", XDisplayName(nullptr));
    return 1;
  }
  const int screen = DefaultScreen(d);
  bg.w = DisplayWidth(d, screen);
  bg.h = DisplayHeight(d, screen);
  const long events = KeyPressMask | ButtonPressMask | ExposureMask | StructureNotifyMask | FocusChangeMask;
  Window top = overrideWindow(d, RootWindow(d, screen), bg, events);
  // The rectangles are children without events of their own: presses over them reach `top`.
  for (const Rect& r : rects) overrideWindow(d, top, r, 0);
  std::vector<Window> rampWins;
  for (const Rect& r : ramps) rampWins.push_back(rampWindow(d, top, r));
  if (rampWins.empty()) moves = 0;
  Rect moving = ramps.empty() ? Rect{} : ramps.front();
  int dir = 1;
  auto nextMove = std::chrono::steady_clock::now();

  XIM im = XOpenIM(d, nullptr, nullptr, nullptr);
  XIC ic = nullptr;
  if (im != nullptr) {
    ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, top, XNFocusWindow, top,
                   nullptr);
  }
  if (ic == nullptr) std::fprintf(stderr, "lv_xprobe: no input context, text falls back to Latin-1\n");

  bool mapped = false, announced = false;
  for (;;) {
    // Moving: the window steps on time, events are read in between.
    while (announced && moves > 0 && XPending(d) == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now < nextMove) {
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(nextMove - now).count();
        poll(&pfd, 1, static_cast<int>(ms) + 1);
        continue;
      }
      nextMove = now + std::chrono::milliseconds(33);
      if (moving.x + dir * kMoveStep < 0 || moving.x + moving.w + dir * kMoveStep > bg.w) dir = -dir;
      moving.x += dir * kMoveStep;
      XMoveWindow(d, rampWins.front(), moving.x, moving.y);
      XSync(d, False);
      if (--moves == 0) lv::probe::Say("still " + std::to_string(moving.x) + " " + std::to_string(moving.y));
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (XFilterEvent(&ev, None)) continue;
    switch (ev.type) {
      case MapNotify:
        if (ev.xmap.window == top && !mapped) {
          mapped = true;
          XSetInputFocus(d, top, RevertToPointerRoot, CurrentTime);
          XSync(d, False);
        }
        break;
      case FocusIn:
        if (mapped && !announced && ev.xfocus.window == top) {
          announced = true;
          lv::probe::Say("ready " + std::to_string(bg.w) + "x" + std::to_string(bg.h));
        }
        break;
      case MappingNotify:
        // The agent maps spare keycodes to the characters it types: keep our table current.
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case KeyPress: {
        char buf[256] = {};
        KeySym sym = NoSymbol;
        int n = 0;
        if (ic != nullptr) {
          Status st = 0;
          n = Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf - 1, &sym, &st);
          if (st != XLookupChars && st != XLookupBoth) n = 0;
          if (st != XLookupKeySym && st != XLookupBoth) sym = XLookupKeysym(&ev.xkey, 0);
        } else {
          n = XLookupString(&ev.xkey, buf, sizeof buf - 1, &sym, nullptr);
        }
        if (n < 0) n = 0;
        std::string text(buf, static_cast<std::size_t>(n));
        // One line per press: control characters would break the line protocol.
        for (char& c : text)
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        const char* name = XKeysymToString(sym);
        lv::probe::Say(std::string("key ") + (name != nullptr ? name : "NoSymbol") + " " + text);
        break;
      }
      case ButtonPress:
        lv::probe::Say("button " + std::to_string(ev.xbutton.button) + " " + std::to_string(ev.xbutton.x_root) + " " +
            std::to_string(ev.xbutton.y_root));
        break;
      default:
        break;
    }
  }
}
