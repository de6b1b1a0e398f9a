// The screen of the in-browser benchmark (browser_bench.mjs): a private Xvfb of 1920 x 1080 and
// the X client that draws on it, driven line by line on standard input so that the script
// decides what moves and when.
//
// It starts the server, prints "display :N", then answers each command with one line:
//   moving X Y W H   the photo-like content, still on the whole screen, panned inside the
//                    rectangle (12 pixels a step, 60 steps a second)          -> "ok"
//   still            the same content, nothing moving                          -> "ok"
//   patch X Y W H    a flat rectangle above everything, black for now          -> "ok"
//   fill RRGGBB      paints the whole rectangle that colour                    -> "t <ms>"
//   hide             removes the rectangle                                     -> "ok"
//   quit             (or the end of the input) stops the drawing and the server
// "t" is the wall clock (CLOCK_REALTIME, milliseconds since the epoch) read just before the
// colour is sent to the server, which is the clock the page's performance.timeOrigin +
// performance.now() counts in; the difference is the glass-to-glass time. Anything that fails
// answers "erreur <why>".
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "bench/screenagent.h"

namespace {

using lv::bench::Animation;
using lv::bench::kScreenH;
using lv::bench::kScreenW;

double wallMillis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void reply(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The flat rectangle whose colour changes are timed; drawn on a connection of its own.
class Patch {
 public:
  explicit Patch(::Display* d) : d_(d) {}
  ~Patch() { Hide(); }
  Patch(const Patch&) = delete;
  Patch& operator=(const Patch&) = delete;

  void Show(int x, int y, int w, int h) {
    Hide();
    const int scr = DefaultScreen(d_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d_, scr);
    win_ = XCreateWindow(d_, RootWindow(d_, scr), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    gc_ = XCreateGC(d_, win_, 0, nullptr);
    w_ = w;
    h_ = h;
    XMapRaised(d_, win_);
    XSync(d_, False);
  }

  // Paints the rectangle; the wall clock just before the request leaves.
  double Fill(unsigned long rgb) {
    XSetForeground(d_, gc_, rgb);
    const double t = wallMillis();
    XFillRectangle(d_, win_, gc_, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
    XSync(d_, False);
    return t;
  }

  void Raise() {
    if (win_ == 0) return;
    XRaiseWindow(d_, win_);
    XSync(d_, False);
  }

  void Hide() {
    if (win_ == 0) return;
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, win_);
    XSync(d_, False);
    win_ = 0;
  }

  bool shown() const { return win_ != 0; }

 private:
  ::Display* d_;
  ::Window win_ = 0;
  GC gc_{};
  int w_ = 0, h_ = 0;
};

bool inScreen(int x, int y, int w, int h) {
  return x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= kScreenW && y + h <= kScreenH;
}

}  // namespace

int main() {
  auto x = lv::platform::testing::Xvfb::Start(fmt::format("{}x{}x24", kScreenW, kScreenH));
  if (!x) {
    reply("erreur Xvfb : " + x.error().Message());
    return 1;
  }
  const std::string dpy = (*x)->Display();
  ::Display* d = XOpenDisplay(dpy.c_str());
  if (d == nullptr) {
    reply("erreur connexion à " + dpy);
    return 1;
  }
  reply("display " + dpy);

  // Background first, then the moving part above it; the patch above both.
  std::unique_ptr<Animation> background, moving;
  auto patch = std::make_unique<Patch>(d);
  std::string line;
  for (int n = 0; n < 10'000'000 && std::getline(std::cin, line); ++n) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "moving" || cmd == "still") {
      int rx = 0, ry = 0, rw = 0, rh = 0;
      if (cmd == "moving" && (!(in >> rx >> ry >> rw >> rh) || !inScreen(rx, ry, rw, rh))) {
        reply("erreur rectangle invalide : " + line);
        continue;
      }
      moving.reset();
      background.reset();
      background = std::make_unique<Animation>(dpy, 0, 0, kScreenW, kScreenH, 0);
      if (!background->WaitShown()) {
        reply("erreur le fond ne s'affiche pas");
        continue;
      }
      if (cmd == "moving") {
        moving = std::make_unique<Animation>(dpy, rx, ry, rw, rh, 12);
        if (!moving->WaitShown()) {
          reply("erreur l'animation ne s'affiche pas");
          continue;
        }
      }
      patch->Raise();
      reply("ok");
    } else if (cmd == "patch") {
      int px = 0, py = 0, pw = 0, ph = 0;
      if (!(in >> px >> py >> pw >> ph) || !inScreen(px, py, pw, ph)) {
        reply("erreur rectangle invalide : " + line);
        continue;
      }
      patch->Show(px, py, pw, ph);
      reply("ok");
    } else if (cmd == "fill") {
      std::string hex;
      in >> hex;
      char* end = nullptr;
      const unsigned long rgb = std::strtoul(hex.c_str(), &end, 16);
      if (hex.size() != 6 || end == nullptr || *end != '\0' || !patch->shown()) {
        reply("erreur fill sans rectangle ou couleur invalide : " + line);
        continue;
      }
      reply(fmt::format("t {:.3f}", patch->Fill(rgb)));
    } else if (cmd == "hide") {
      patch->Hide();
      reply("ok");
    } else {
      reply("erreur commande inconnue : " + line);
    }
  }
  patch.reset();
  moving.reset();
  background.reset();
  XCloseDisplay(d);
  return 0;
}
