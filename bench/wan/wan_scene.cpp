// lv_wan_scene: the X client of the shaped-link benchmark (bench/wan/run). On the display named
// by DISPLAY it paints the root a flat colour, then obeys one command a line on standard input
// and answers each with one line, "ok …" or "erreur <why>":
//
//   photo X Y W H         a still window of photo-like content (soft gradients, shapes, grain)
//   patch X Y W H         a flat square that takes the next colour of a fixed palette at each
//                         button or key press it receives (the input-to-paint probe)
//   geom WINID            "ok X Y W H" of the top-level window holding WINID (an xterm's
//                         $WINDOWID is its inner widget)
//   move WINID X0 X1 Y V  raises that top-level window and moves it to and fro between x = X0
//                         and x = X1 at height Y, V pixels a step, 30 steps a second
//   pause | resume        stops / restarts the moving window
//   snap FILE             the whole root window as raw 32-bit pixels (the server's ZPixmap,
//                         BGRX here) into FILE -> "ok W H BYTES_PER_LINE BITS_PER_PIXEL"
//   quit                  (or the end of the input) closes the connection and exits
//
// Every window is override-redirect with a server-side background (a pixmap or a pixel), so the
// server itself repaints what the moving window uncovers and nothing here redraws on expose.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long kRootColour = 0x3b4a5c;
// Colours far apart on every channel, so that a lossy codec at any quality keeps them apart.
constexpr unsigned long kPalette[] = {0xe02020, 0x20c020, 0x2040e0, 0xe0e020, 0xe020e0, 0x20e0e0};
constexpr int kPaletteSize = sizeof kPalette / sizeof kPalette[0];
constexpr auto kStep = std::chrono::microseconds(1000000 / 30);

void reply(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A deterministic generator: the same picture at every run.
struct Lcg {
  std::uint32_t s = 0x2545f491;
  int next(int span) {
    s = s * 1664525u + 1013904223u;
    return static_cast<int>((s >> 8) % static_cast<std::uint32_t>(span));
  }
};

int clamp8(double v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v); }

// Something a photograph could hold: a sky-to-ground gradient, hills, soft discs of light, a
// band of fine high-contrast texture (foliage, gravel) and grain everywhere.
std::vector<std::uint32_t> photoPixels(int w, int h) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
  Lcg rnd;
  struct Disc {
    double x, y, r, cr, cg, cb;
  };
  std::vector<Disc> discs;
  for (int i = 0; i < 9; ++i) {
    discs.push_back({static_cast<double>(rnd.next(w)), static_cast<double>(rnd.next(h)),
                     30.0 + rnd.next(120), static_cast<double>(rnd.next(120)) - 40, static_cast<double>(rnd.next(120)) - 40,
                     static_cast<double>(rnd.next(120)) - 40});
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double fy = static_cast<double>(y) / h, fx = static_cast<double>(x) / w;
      const double hill = 0.55 + 0.12 * std::sin(fx * 7.1 + 0.4) + 0.06 * std::sin(fx * 23.0);
      double r, g, b;
      if (fy < hill) {  // sky
        r = 90 + 110 * fy;
        g = 140 + 80 * fy;
        b = 230 - 30 * fy;
      } else {  // ground
        const double d = (fy - hill) / (1 - hill + 1e-9);
        r = 70 + 60 * d + 25 * std::sin(fx * 40 + fy * 9);
        g = 110 - 30 * d + 20 * std::sin(fx * 31 - fy * 13);
        b = 40 + 20 * d;
      }
      for (const Disc& c : discs) {
        const double dx = x - c.x, dy = y - c.y, k = std::exp(-(dx * dx + dy * dy) / (2 * c.r * c.r));
        r += k * c.cr;
        g += k * c.cg;
        b += k * c.cb;
      }
      // Fine texture in the lower band, grain everywhere.
      const int amp = fy > hill + 0.08 ? 24 : 6;
      const int n = rnd.next(2 * amp + 1) - amp;
      px[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint32_t>(clamp8(r + n) << 16 | clamp8(g + n) << 8 |
                                                                           clamp8(b + n));
    }
  }
  return px;
}

class Scene {
 public:
  explicit Scene(::Display* d) : d_(d), scr_(DefaultScreen(d)), root_(RootWindow(d, scr_)) {
    XSetWindowBackground(d_, root_, kRootColour);
    XClearWindow(d_, root_);
    XSync(d_, False);
  }

  std::string photo(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return "erreur taille";
    if (DefaultDepth(d_, scr_) != 24) return "erreur profondeur d'écran autre que 24";
    std::vector<std::uint32_t> px = photoPixels(w, h);
    XImage* img = XCreateImage(d_, DefaultVisual(d_, scr_), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
    if (img == nullptr) return "erreur XCreateImage";
    Pixmap pm = XCreatePixmap(d_, root_, static_cast<unsigned>(w), static_cast<unsigned>(h), 24);
    GC gc = XCreateGC(d_, pm, 0, nullptr);
    XPutImage(d_, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d_, gc);
    img->data = nullptr;  // the vector owns the pixels
    XDestroyImage(img);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = pm;
    ::Window win = XCreateWindow(d_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 24,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
    XFreePixmap(d_, pm);  // the window keeps it
    XMapWindow(d_, win);
    XSync(d_, False);
    return "ok";
  }

  std::string patch(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return "erreur taille";
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = kPalette[0];
    a.event_mask = ButtonPressMask | KeyPressMask;
    patch_ = XCreateWindow(d_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 24, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(d_, patch_);
    XSync(d_, False);
    return "ok";
  }

  // The child of the root that holds `w` (w itself for a top-level window).
  ::Window topLevel(::Window w) {
    for (int i = 0; i < 64; ++i) {
      ::Window root = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &root, &parent, &kids, &n)) return 0;
      if (kids != nullptr) XFree(kids);
      if (parent == root) return w;
      w = parent;
    }
    return 0;
  }

  std::string geom(::Window w) {
    ::Window top = topLevel(w);
    XWindowAttributes at{};
    if (top == 0 || !XGetWindowAttributes(d_, top, &at)) return "erreur fenêtre inconnue";
    const int b = at.border_width;
    return "ok " + std::to_string(at.x) + " " + std::to_string(at.y) + " " + std::to_string(at.width + 2 * b) + " " +
           std::to_string(at.height + 2 * b);
  }

  std::string move(::Window w, int x0, int x1, int y, int v) {
    mover_ = topLevel(w);
    if (mover_ == 0) return "erreur fenêtre inconnue";
    if (x1 < x0 || v <= 0) return "erreur trajet";
    x0_ = x0;
    x1_ = x1;
    y_ = y;
    v_ = v;
    x_ = x0;
    dir_ = 1;
    XMoveWindow(d_, mover_, x_, y_);
    XRaiseWindow(d_, mover_);
    if (patch_ != 0) XRaiseWindow(d_, patch_);
    XSync(d_, False);
    moving_ = true;
    next_ = Clock::now() + kStep;
    return "ok";
  }

  std::string snap(const std::string& file) {
    const int w = DisplayWidth(d_, scr_), h = DisplayHeight(d_, scr_);
    XImage* img = XGetImage(d_, root_, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (img == nullptr) return "erreur XGetImage";
    std::string out;
    if (img->bits_per_pixel != 32) {
      out = "erreur " + std::to_string(img->bits_per_pixel) + " bits par pixel";
    } else if (FILE* f = std::fopen(file.c_str(), "wb")) {
      const std::size_t n = static_cast<std::size_t>(img->bytes_per_line) * static_cast<std::size_t>(h);
      const bool ok = std::fwrite(img->data, 1, n, f) == n;
      if (std::fclose(f) != 0 || !ok) {
        out = "erreur écriture de " + file;
      } else {
        out = "ok " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(img->bytes_per_line) + " " +
              std::to_string(img->bits_per_pixel);
      }
    } else {
      out = "erreur ouverture de " + file;
    }
    XDestroyImage(img);
    return out;
  }

  void pause(bool p) {
    paused_ = p;
    if (!p) next_ = Clock::now() + kStep;
  }

  // Milliseconds until the next step of the moving window; -1 when nothing moves.
  int timeout() const {
    if (!moving_ || paused_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
  }

  void tick() {
    if (!moving_ || paused_ || Clock::now() < next_) return;
    next_ += kStep;
    // Late (a loaded machine): catch up on the clock, not on the steps missed.
    if (next_ < Clock::now()) next_ = Clock::now() + kStep;
    x_ += dir_ * v_;
    if (x_ >= x1_) {
      x_ = x1_;
      dir_ = -1;
    } else if (x_ <= x0_) {
      x_ = x0_;
      dir_ = 1;
    }
    XMoveWindow(d_, mover_, x_, y_);
    XFlush(d_);
  }

  void events() {
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if ((ev.type == ButtonPress || ev.type == KeyPress) && ev.xany.window == patch_) {
        colour_ = (colour_ + 1) % kPaletteSize;
        XSetWindowBackground(d_, patch_, kPalette[colour_]);
        XClearWindow(d_, patch_);
        XFlush(d_);
      }
    }
  }

 private:
  ::Display* d_;
  int scr_;
  ::Window root_;
  ::Window patch_ = 0;
  int colour_ = 0;
  ::Window mover_ = 0;
  bool moving_ = false, paused_ = false;
  int x0_ = 0, x1_ = 0, y_ = 0, v_ = 0, x_ = 0, dir_ = 1;
  Clock::time_point next_{};
};

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool ints(const std::vector<std::string>& w, std::size_t from, std::size_t count, std::vector<long>& out) {
  if (w.size() != from + count) return false;
  out.clear();
  for (std::size_t i = from; i < w.size(); ++i) {
    char* end = nullptr;
    const long v = std::strtol(w[i].c_str(), &end, 0);  // base 0: window ids come as 0x…
    if (end == w[i].c_str() || *end != '\0') return false;
    out.push_back(v);
  }
  return true;
}

// One command line; false to stop.
bool obey(Scene& s, const std::string& line) {
  const auto w = words(line);
  if (w.empty()) return true;
  std::vector<long> n;
  const std::string& c = w[0];
  auto i = [&](std::size_t k) { return static_cast<int>(n[k]); };
  if (c == "quit") return false;
  if (c == "photo" && ints(w, 1, 4, n)) {
    reply(s.photo(i(0), i(1), i(2), i(3)));
  } else if (c == "patch" && ints(w, 1, 4, n)) {
    reply(s.patch(i(0), i(1), i(2), i(3)));
  } else if (c == "geom" && ints(w, 1, 1, n)) {
    reply(s.geom(static_cast<::Window>(n[0])));
  } else if (c == "move" && ints(w, 1, 5, n)) {
    reply(s.move(static_cast<::Window>(n[0]), i(1), i(2), i(3), i(4)));
  } else if (c == "pause" || c == "resume") {
    s.pause(c == "pause");
    reply("ok");
  } else if (c == "snap" && w.size() == 2) {
    reply(s.snap(w[1]));
  } else {
    reply("erreur commande inconnue : " + line);
  }
  return true;
}

int xError(::Display*, XErrorEvent* e) {
  // A window that went away under a command (an xterm that ended): answered by the command.
  std::fprintf(stderr, "lv_wan_scene : erreur X %d (requête %d)\n", e->error_code, e->request_code);
  return 0;
}

}  // namespace

int main() {
  ::Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    reply("erreur pas d'affichage (DISPLAY)");
    return 1;
  }
  XSetErrorHandler(xError);
  Scene scene(d);
  reply("ready");
  std::string buf;
  char chunk[4096];
  // Bounded: at most a day of steps, should nobody ever close the input.
  for (long round = 0; round < 24L * 3600 * 40; ++round) {
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
    const int t = XPending(d) > 0 ? 0 : scene.timeout();
    if (::poll(p, 2, t < 0 ? 1000 : t) < 0) continue;
    if ((p[1].revents & (POLLERR | POLLHUP)) != 0) break;
    scene.events();
    scene.tick();
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(got));
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!obey(scene, line)) {
          XCloseDisplay(d);
          return 0;
        }
      }
    }
  }
  XCloseDisplay(d);
  return 0;
}
