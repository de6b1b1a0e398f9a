// The scene of the end-to-end frame benchmarks: content that looks like photographs and pages,
// panned on a private Xvfb of 1920 x 1080, and the agent program serving that display on
// loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/procinfo.h"
#include "internal/base/error.h"
#include "internal/platform/x11_headers.h"
#include "internal/platform/x11_test_support.h"

namespace lv::bench {

inline constexpr int kScreenW = 1920, kScreenH = 1080;

// Content that looks like photographs and pages rather than flat colour: soft gradients,
// waves, and blocks of fine lines standing in for text. Twice the screen wide, so panning it
// changes every pixel of the screen at each step.
inline XImage* MakeContent(::Display* d, std::vector<char>& pixels, int w, int h) {
  pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(pixels.data() + static_cast<std::size_t>(y) * w * 4);
    for (int x = 0; x < w; ++x) {
      const double fx = x / 97.0, fy = y / 61.0;
      int r = static_cast<int>(128 + 100 * std::sin(fx + 0.7 * fy));
      int g = static_cast<int>(128 + 100 * std::sin(0.6 * fx - fy + 1.3));
      int b = static_cast<int>(128 + 100 * std::cos(0.3 * fx * fy / 8 + fy));
      if ((x / 240 + y / 160) % 3 == 0 && (y % 14) < 9 && ((x * 7 + y * 3) % 11) < 6) r = g = b = 20;  // "text"
      row[x] = static_cast<std::uint32_t>(r << 16 | g << 8 | b);
    }
  }
  const int scr = DefaultScreen(d);
  return XCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)), ZPixmap, 0,
                      pixels.data(), static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
}

// Pans the content across a window of the given size, `step` pixels 60 times a second, until
// destroyed; with `step` 0 the window is drawn once and stays still.
class Animation {
 public:
  Animation(const std::string& display, int x, int y, int w, int h, int step) {
    thread_ = std::thread([=, this] { run(display, x, y, w, h, step); });
  }
  ~Animation() {
    stop_ = true;
    thread_.join();
  }
  Animation(const Animation&) = delete;
  Animation& operator=(const Animation&) = delete;
  bool ok() const { return ok_; }
  // Waits up to ten seconds for the first drawing.
  bool WaitShown() const {
    for (int i = 0; i < 200 && !ok_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ok_;
  }

 private:
  void run(const std::string& display, int x, int y, int w, int h, int step) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return;
    const int scr = DefaultScreen(d);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d, scr);
    ::Window win = XCreateWindow(d, RootWindow(d, scr), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                 CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, win);
    std::vector<char> pixels;
    const int cw = 2 * kScreenW;
    XImage* img = MakeContent(d, pixels, cw, kScreenH);
    Pixmap pm = XCreatePixmap(d, win, static_cast<unsigned>(cw), kScreenH, static_cast<unsigned>(DefaultDepth(d, scr)));
    GC gc = XCreateGC(d, pm, 0, nullptr);
    XPutImage(d, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(cw), kScreenH);
    img->data = nullptr;  // the vector owns the pixels
    XDestroyImage(img);
    XSync(d, False);
    ok_ = true;
    int offset = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 10'000'000 && !stop_; ++i) {
      if (i == 0 || step != 0) {
        XCopyArea(d, pm, win, gc, offset, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
        XSync(d, False);
      }
      offset = (offset + step) % (cw - w);
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
    XFreeGC(d, gc);
    XFreePixmap(d, pm);
    XDestroyWindow(d, win);
    XCloseDisplay(d);
  }

  std::atomic<bool> stop_{false}, ok_{false};
  std::thread thread_;
};

// The agent program serving a display: its own configuration folder, the given viewer keys
// (standard base64) authorized, listening directly on a free loopback port.
struct ScreenAgent {
  std::unique_ptr<platform::testing::Child> proc;
  std::string addr;  // host:port it listens on
  std::string id;    // its identifier, as a viewer asks for it
  std::string log;   // its log file
};

inline base::Result<ScreenAgent> StartScreenAgent(const std::string& bin, const std::string& display,
                                                  const std::string& root, const std::vector<std::string>& viewerKeys) {
  using platform::testing::Run;
  ScreenAgent a;
  const std::string cfg = root + "/config";
  a.log = root + "/agent.log";
  auto init = Run({bin, "init", "-listen", "127.0.0.1:0", "-config", cfg}, display);
  if (!init || init->status != 0) return base::Fail("init de l'agent a échoué");
  for (const auto& key : viewerKeys) {
    auto auth = Run({bin, "authorize", key, "bench", "-config", cfg}, display);
    if (!auth || auth->status != 0) return base::Fail("authorize a échoué");
  }
  auto id = Run({bin, "id", "-config", cfg}, display);
  if (!id || id->status != 0) return base::Fail("id de l'agent illisible");
  a.id = id->out.substr(0, id->out.find_first_of(" \r\n"));
  auto child = platform::testing::Child::Start({bin, "run", "-config", cfg, "-log", a.log}, display, {});
  if (!child) return base::Fail(child.error());
  a.proc = std::move(*child);
  const std::string mark = "écoute directe sur ";
  platform::testing::Eventually([&] {
    auto text = ReadFile(a.log);
    auto at = text.find(mark);
    if (at == std::string::npos) return false;
    auto end = text.find_first_of(" \n", at + mark.size());
    if (end == std::string::npos) return false;
    a.addr = text.substr(at + mark.size(), end - at - mark.size());
    return true;
  }, std::chrono::seconds(20));
  if (a.addr.empty()) return base::Fail("l'agent n'écoute pas : " + ReadFile(a.log));
  return a;
}

}  // namespace lv::bench
