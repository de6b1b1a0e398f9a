// Screen capture on Windows against what GDI allows, measured in the same run (under Wine on an
// Xvfb of 1920 x 1080 x 24 here): the desktop's capture of the whole virtual screen
// (platform::Open(), Screen().Capture(Rect{})) vs the least a GDI capture has to do: GetDC(NULL),
// one BitBlt of the virtual screen into a top-down 32-bit DIB section set up once, ReleaseDC and
// GdiFlush, timed on the thread of its own that does it (the capture is timed as its caller
// sees it, hand-over to the capture thread included).
//
// The two take turns capture by capture (A B B A A B …), so that whatever else the machine is
// doing falls on both alike; the warm-up captures are left out. By default a window covering the
// screen repaints itself with changing colour bands, so that both copy real pixels that change;
// how many captures differed from the one before is printed as evidence.
//
// With -detail 1 (the default) the parts the desktop adds around the BitBlt are timed on their
// own, in the same interleaved way: the cursor drawn over the image, the hand-over of one
// operation to a desktop thread and back, and the same with the input desktop looked up
// (what every capture does before its BitBlt); and the bare BitBlt on other threads.
//
// Usage: gdi_capture_bench [-n N (300)] [-warm N (30)] [-rounds R (1)] [-window 0|1 (1)]
//                          [-paint-ms MS (40)] [-detail 0|1 (1)]
//
// Under Wine: bench/run-gdi-capture-bench (a private Xvfb of 1920 x 1080 x 24, a scratch prefix).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/desktop_windows.h"
#include "internal/platform/osthread.h"
#include "internal/platform/platform.h"

namespace {

using lv::platform::Image;
using lv::platform::Rect;

struct Options {
  int n = 300;
  int warm = 30;
  int rounds = 1;
  bool window = true;
  int paintMs = 40;
  bool detail = true;
};

// ---- Time ----

double g_tickMs = 0;  // milliseconds per performance-counter tick
std::atomic<int> benchSink{0};  // keeps results that are otherwise unused

std::int64_t now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}
double msSince(std::int64_t t0) { return static_cast<double>(now() - t0) * g_tickMs; }

struct Stats {
  double mean = 0, median = 0, p90 = 0, min = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  const std::size_t n = v.size();
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.p90 = v[std::min(n - 1, n * 9 / 10)];
  s.min = v.front();
  s.max = v.back();
  return s;
}

// `text` padded with spaces to `width` characters (not bytes: the labels are UTF-8).
std::string padded(std::string text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xc0) != 0x80;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

void printRow(const char* name, const Stats& s) {
  std::printf("%s %9.3f %9.3f %9.3f %9.3f %9.3f\n", padded(name, 40).c_str(), s.mean, s.median, s.p90, s.min,
              s.max);
}
void printHeader() {
  // (%10s for "médiane": its é takes two bytes.)
  std::printf("%s %9s %10s %9s %9s %9s   (ms par opération)\n", padded("", 40).c_str(), "moyenne", "médiane", "p90",
              "min", "max");
}

// A sparse fingerprint of an image (every 61st pixel of every 7th row), to tell whether two
// captures differ. Never inside a timed section.
std::uint64_t fingerprint(const std::uint8_t* pix, int w, int h, int stride) {
  std::uint64_t f = 1469598103934665603ull;
  for (int y = 0; y < h; y += 7) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(pix + static_cast<std::size_t>(y) * stride);
    for (int x = (y * 13) % 61; x < w; x += 61) {
      f ^= row[x] & 0xffffffu;
      f *= 1099511628211ull;
    }
  }
  return f;
}

// ---- The bare capture: a DIB section made once, then GetDC, BitBlt, ReleaseDC, GdiFlush ----

class BareCapture {
 public:
  ~BareCapture() {
    if (mem_ != nullptr) {
      if (old_ != nullptr) SelectObject(mem_, old_);
      DeleteDC(mem_);
    }
    if (dib_ != nullptr) DeleteObject(dib_);
  }

  bool init(int x, int y, int w, int h) {
    x_ = x;
    y_ = y;
    w_ = w;
    h_ = h;
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return false;
    mem_ = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    dib_ = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits_, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (mem_ == nullptr || dib_ == nullptr || bits_ == nullptr) return false;
    old_ = SelectObject(mem_, dib_);
    return true;
  }

  bool grab() {
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return false;
    const BOOL ok = BitBlt(mem_, 0, 0, w_, h_, screen, x_, y_, SRCCOPY);
    ReleaseDC(nullptr, screen);
    GdiFlush();
    return ok != FALSE;
  }

  // What the desktop's capture adds after its BitBlt: the cursor drawn over the image, the same
  // calls in the same order, each step timed into `ms` (GetCursorInfo, GetIconInfo with the two
  // bitmaps it hands back deleted, DrawIconEx with the GdiFlush). The capture itself calls
  // GetIconInfo only when the cursor changes; it is timed here every time, to show what that
  // saves. True when a cursor was drawn.
  bool drawCursor(double ms[3]) {
    ms[0] = ms[1] = ms[2] = 0;
    std::int64_t t0 = now();
    CURSORINFO ci{};
    ci.cbSize = sizeof ci;
    const bool showing = GetCursorInfo(&ci) && (ci.flags & CURSOR_SHOWING) != 0 && ci.hCursor != nullptr;
    ms[0] = msSince(t0);
    if (!showing) return false;
    t0 = now();
    ICONINFO ii{};
    const bool got = GetIconInfo(ci.hCursor, &ii) != FALSE;
    if (ii.hbmMask != nullptr) DeleteObject(ii.hbmMask);
    if (ii.hbmColor != nullptr) DeleteObject(ii.hbmColor);
    ms[1] = msSince(t0);
    if (!got) return false;
    t0 = now();
    const bool drawn = DrawIconEx(mem_, ci.ptScreenPos.x - x_ - static_cast<int>(ii.xHotspot),
                                  ci.ptScreenPos.y - y_ - static_cast<int>(ii.yHotspot), ci.hCursor, 0, 0, 0, nullptr,
                                  DI_NORMAL) != FALSE;
    GdiFlush();
    ms[2] = msSince(t0);
    return drawn;
  }

  // The virtual screen's place and size, as the capture asks for them each time.
  static int metrics() {
    return GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_YVIRTUALSCREEN) +
           GetSystemMetrics(SM_CXVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN);
  }

  std::uint64_t fingerprint() const {
    return ::fingerprint(static_cast<const std::uint8_t*>(bits_), w_, h_, w_ * 4);
  }

 private:
  int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
  HDC mem_ = nullptr;
  HBITMAP dib_ = nullptr;
  HGDIOBJ old_ = nullptr;
  void* bits_ = nullptr;
};

// ---- A window over the whole screen, repainted every few milliseconds with other colours ----

class PaintedScreen {
 public:
  // Shows the window; false when it could not be made.
  bool start(int x, int y, int w, int h, int paintMs) {
    paintMs_ = paintMs;
    auto madeF = made_.get_future();
    thread_ = std::thread([this, x, y, w, h] { run(x, y, w, h); });
    if (madeF.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      thread_.detach();  // the process ends soon after
      return false;
    }
    hwnd_ = madeF.get();
    return hwnd_ != nullptr;
  }

  // Closes the window. Without a window manager Wine may wait long for the window to go: at
  // most 10 s here, after which the thread is left to the end of the process.
  void stop() {
    if (!thread_.joinable()) return;
    if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    for (int i = 0; i < 1000 && !ended_.load(); ++i) Sleep(10);
    if (ended_.load()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  ~PaintedScreen() { stop(); }

  long paints() const { return paints_.load(); }

 private:
  static constexpr int kBands = 48;

  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(h, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<PaintedScreen*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (msg) {
      case WM_ERASEBKGND:
        return 1;
      case WM_TIMER:
        InvalidateRect(h, nullptr, FALSE);
        return 0;
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        if (self != nullptr) self->paint(h, dc);
        EndPaint(h, &ps);
        return 0;
      }
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  // Vertical bands whose colours move one band further at each paint, and a lighter stripe
  // that runs down the screen.
  void paint(HWND h, HDC dc) {
    RECT client;
    GetClientRect(h, &client);
    const long frame = paints_.fetch_add(1);
    const int w = client.right, hgt = client.bottom;
    for (int i = 0; i < kBands; ++i) {
      const unsigned k = static_cast<unsigned>(i + frame) * 2654435761u;
      RECT r{i * w / kBands, 0, (i + 1) * w / kBands, hgt};
      HBRUSH b = CreateSolidBrush(RGB((k >> 8) & 0xff, (k >> 16) & 0xff, (k >> 24) & 0xff));
      FillRect(dc, &r, b);
      DeleteObject(b);
    }
    const int y = static_cast<int>((frame * 24) % std::max(1, hgt));
    RECT stripe{0, y, w, std::min(hgt, y + 40)};
    FillRect(dc, &stripe, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  }

  void run(int x, int y, int w, int h) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = L"LumivantorCaptureBench";
    RegisterClassW(&wc);
    HWND hw = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"lv bench", WS_POPUP | WS_VISIBLE, x, y, w, h,
                              nullptr, nullptr, wc.hInstance, this);
    made_.set_value(hw);
    if (hw != nullptr) {
      SetTimer(hw, 1, static_cast<UINT>(paintMs_), nullptr);
      UpdateWindow(hw);
      MSG msg;
      for (long i = 0; i < 100'000'000 && GetMessageW(&msg, nullptr, 0, 0) > 0; ++i) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    ended_.store(true);
  }

  int paintMs_ = 40;
  std::promise<HWND> made_;
  HWND hwnd_ = nullptr;
  std::atomic<long> paints_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// ---- The measurement ----

namespace win = lv::platform::win;

struct Screen {
  int x, y, w, h;
};

// Runs `grab` on `t` and returns the milliseconds it took there (the hand-over not counted);
// a negative value when it failed.
double timedOn(win::osThread& t, BareCapture& bare) {
  double ms = -1;
  (void)t.Do([&]() -> lv::base::Status {
    const std::int64_t t0 = now();
    const bool ok = bare.grab();
    ms = ok ? msSince(t0) : -1;
    return {};
  });
  return ms;
}

// Desktop Capture vs bare BitBlt, interleaved; prints the table and returns the ratio of means
// (0 on failure). The capture is timed as its caller sees it; the bare BitBlt on the thread
// that does it.
double captureRound(lv::platform::Desktop& desk, win::osThread& worker, BareCapture& bare, const Screen& scr,
                    const Options& o) {
  std::vector<double> capMs, bareMs;
  capMs.reserve(o.n);
  bareMs.reserve(o.n);
  std::uint64_t lastCap = 0, lastBare = 0;
  int capChanged = 0, bareChanged = 0;
  int capW = 0, capH = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);

  auto oneCapture = [&](bool timed) -> bool {
    const std::int64_t t0 = now();
    auto img = desk.Screen().Capture(Rect{});
    const double ms = msSince(t0);
    if (!img) {
      std::fprintf(stderr, "Capture : %s\n", img.error().Message().c_str());
      return false;
    }
    const Image& im = **img;
    capW = im.Width;
    capH = im.Height;
    if (timed) {
      capMs.push_back(ms);
      const std::uint64_t f = fingerprint(im.Data(), im.Width, im.Height, im.Stride);
      if (f != lastCap) ++capChanged;
      lastCap = f;
    }
    return true;
  };
  auto oneBare = [&](bool timed) -> bool {
    const double ms = timedOn(worker, bare);
    if (ms < 0) {
      std::fprintf(stderr, "BitBlt nu : échec\n");
      return false;
    }
    if (timed) {
      bareMs.push_back(ms);
      const std::uint64_t f = bare.fingerprint();
      if (f != lastBare) ++bareChanged;
      lastBare = f;
    }
    return true;
  };

  for (int i = 0; i < o.warm; ++i) {
    if (!oneCapture(false) || !oneBare(false)) return 0;
  }
  for (int i = 0; i < o.n; ++i) {
    const bool capFirst = i % 2 == 0;
    if (!(capFirst ? oneCapture(true) : oneBare(true))) return 0;
    if (!(capFirst ? oneBare(true) : oneCapture(true))) return 0;
    if (std::chrono::steady_clock::now() > deadline) {
      std::printf("(arrêt après %d paires : plus de 10 minutes)\n", i + 1);
      break;
    }
  }

  std::printf("image de Capture(Rect{}) : %d x %d ; BitBlt nu : %d x %d depuis (%d, %d)\n", capW, capH, scr.w, scr.h,
              scr.x, scr.y);
  std::printf("captures différentes de la précédente : Capture %d / %zu, BitBlt nu %d / %zu\n", capChanged,
              capMs.size(), bareChanged, bareMs.size());
  const Stats a = stats(capMs), b = stats(bareMs);
  printHeader();
  printRow("Desktop Screen().Capture(Rect{})", a);
  printRow("GetDC + BitBlt + ReleaseDC + GdiFlush", b);
  if (b.mean <= 0 || b.median <= 0) return 0;
  std::printf("\nGDI Capture / BitBlt nu : moyenne %.3f ms / %.3f ms = %.2f ; médiane %.3f ms / %.3f ms = %.2f "
              "(objectif <= 1.3)\n",
              a.mean, b.mean, a.mean / b.mean, a.median, b.median, a.median / b.median);
  return a.mean / b.mean;
}

// The parts the desktop adds around its BitBlt, each timed on its own and interleaved with the
// bare BitBlt as the yardstick; and the bare BitBlt elsewhere: on a thread attached to the input
// desktop as the capture thread is, and on the program's main thread.
void detailRound(win::osThread& worker, BareCapture& bare, const Options& o) {
  auto th = win::osThread::newOSThread(win::realWinSys(), true, nullptr, nullptr);
  if (!th) {
    std::fprintf(stderr, "fil de bureau : %s\n", th.error().Message().c_str());
    return;
  }
  win::osThread& desk = **th;
  std::vector<double> bareMs, cursorMs, cursorInfoMs, iconInfoMs, drawIconMs, metricsMs, handMs, syncMs, deskBareMs,
      mainBareMs;
  int drawn = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (int i = -o.warm; i < o.n; ++i) {
    const bool timed = i >= 0;
    double b = -1, parts[3] = {}, m = 0;
    bool d = false;
    (void)worker.Do([&]() -> lv::base::Status {
      std::int64_t t0 = now();
      if (!bare.grab()) return {};
      b = msSince(t0);
      d = bare.drawCursor(parts);
      t0 = now();
      benchSink += BareCapture::metrics();
      m = msSince(t0);
      return {};
    });
    if (b < 0) {
      std::fprintf(stderr, "BitBlt nu : échec\n");
      break;
    }
    std::int64_t t0 = now();
    (void)desk.Do([]() -> lv::base::Status { return {}; });
    const double h = msSince(t0);
    t0 = now();
    (void)desk.Do([&desk]() -> lv::base::Status {
      desk.syncDesktop();
      return {};
    });
    const double s = msSince(t0);
    const double db = timedOn(desk, bare);
    t0 = now();
    const bool mainOk = bare.grab();
    const double mb = msSince(t0);
    if (timed) {
      bareMs.push_back(b);
      cursorMs.push_back(parts[0] + parts[2]);
      cursorInfoMs.push_back(parts[0]);
      iconInfoMs.push_back(parts[1]);
      drawIconMs.push_back(parts[2]);
      metricsMs.push_back(m);
      handMs.push_back(h);
      syncMs.push_back(s);
      deskBareMs.push_back(db);
      if (mainOk) mainBareMs.push_back(mb);
      if (d) ++drawn;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  desk.stop();
  std::printf("\nCe que la capture du bureau ajoute au BitBlt, chaque partie seule (curseur dessiné %d fois sur %zu) :\n",
              drawn, cursorMs.size());
  printHeader();
  printRow("GetDC + BitBlt + ReleaseDC + GdiFlush", stats(bareMs));
  printRow("curseur, à chaque capture", stats(cursorMs));
  printRow("  GetCursorInfo", stats(cursorInfoMs));
  printRow("  DrawIconEx + GdiFlush", stats(drawIconMs));
  printRow("GetIconInfo + 2 DeleteObject (si changé)", stats(iconInfoMs));
  printRow("GetSystemMetrics x 4", stats(metricsMs));
  printRow("passage au fil de bureau et retour", stats(handMs));
  printRow("passage + syncDesktop", stats(syncMs));
  std::printf("Le même BitBlt nu sur d'autres fils :\n");
  printRow("fil rattaché au bureau d'entrée", stats(deskBareMs));
  printRow("fil principal du programme", stats(mainBareMs));
}

int run(const Options& o) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  g_tickMs = 1000.0 / static_cast<double>(f.QuadPart);

  // Opened first: it makes the process DPI aware, so that the metrics below are in pixels.
  auto desk = lv::platform::Open();
  if (!desk) {
    std::fprintf(stderr, "platform::Open : %s\n", desk.error().Message().c_str());
    return 1;
  }
  const Screen scr{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                   GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  std::printf("écran virtuel %d x %d à (%d, %d) ; %d captures de chaque sorte par tour après %d d'échauffement, "
              "en alternance\n",
              scr.w, scr.h, scr.x, scr.y, o.n, o.warm);

  PaintedScreen painted;
  if (o.window) {
    if (!painted.start(scr.x, scr.y, scr.w, scr.h, o.paintMs)) {
      std::fprintf(stderr, "la fenêtre plein écran n'a pas pu être créée\n");
      return 1;
    }
    // The pointer over the window, so that its arrow is what the capture draws.
    SetCursorPos(scr.x + scr.w / 2, scr.y + scr.h / 2);
    for (int i = 0; i < 500 && painted.paints() < 3; ++i) Sleep(10);
    std::printf("fenêtre plein écran repeinte toutes les %d ms\n", o.paintMs);
  } else {
    std::printf("sans fenêtre : le bureau tel quel\n");
  }

  // The bare BitBlt runs on a thread of its own, made like the desktop's capture thread but
  // left on the desktop it starts on: under Wine the same BitBlt is most often more than ten
  // times slower on the program's main thread (the detail shows it), which would flatter the
  // capture.
  auto worker = win::osThread::newOSThread(win::realWinSys(), false, nullptr, nullptr);
  if (!worker) {
    std::fprintf(stderr, "fil du BitBlt nu : %s\n", worker.error().Message().c_str());
    return 1;
  }
  BareCapture bare;
  bool made = false;
  (void)(*worker)->Do([&]() -> lv::base::Status {
    made = bare.init(scr.x, scr.y, scr.w, scr.h);
    return {};
  });
  if (!made) {
    std::fprintf(stderr, "DIB section du BitBlt nu : échec\n");
    return 1;
  }

  std::vector<double> ratios;
  int status = 0;
  for (int r = 0; r < o.rounds; ++r) {
    std::printf("\n-- tour %d\n", r + 1);
    const double ratio = captureRound(**desk, **worker, bare, scr, o);
    if (ratio <= 0) {
      status = 1;
      break;
    }
    ratios.push_back(ratio);
  }
  if (ratios.size() > 1) {
    std::printf("\nrapports des moyennes, tour par tour :");
    for (double x : ratios) std::printf(" %.2f", x);
    std::printf("\n");
  }
  if (status == 0 && o.detail) detailRound(**worker, bare, o);
  if (o.window) std::printf("\nla fenêtre s'est repeinte %ld fois\n", painted.paints());

  (*worker)->stop();
  (void)(*desk)->Close();
  painted.stop();
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "-n") o.n = std::clamp(v, 1, 100000);
    else if (k == "-warm") o.warm = std::clamp(v, 0, 10000);
    else if (k == "-rounds") o.rounds = std::clamp(v, 1, 50);
    else if (k == "-window") o.window = v != 0;
    else if (k == "-paint-ms") o.paintMs = std::clamp(v, 10, 10000);
    else if (k == "-detail") o.detail = v != 0;
    else {
      std::fprintf(stderr, "option inconnue %s\n", k.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr,
                 "utilisation : gdi_capture_bench [-n N] [-warm N] [-rounds R] [-window 0|1] [-paint-ms MS] "
                 "[-detail 0|1]\n");
    return 2;
  }
  return run(o);
}
