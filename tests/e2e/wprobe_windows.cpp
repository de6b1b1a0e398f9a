// lv_wprobe.exe: a Windows program for the tests and benchmarks of the Windows agent (run
// under Wine). It covers the whole screen with one topmost window of a background colour and
// coloured rectangles, takes the focus, and reports on standard output, one line each:
//
//   ready <width>x<height>          once the window is shown, painted and in front
//   button <n> <x> <y>              a button press (1 left, 2 middle, 3 right), screen pixels
//   text <UTF-8>                    a character the window received (WM_CHAR)
//   drawn <frames> <ms>             with -animate, once a second: frames drawn so far and the
//                                   milliseconds since the first
//
// Usage: lv_wprobe [-bg RRGGBB] [-animate] [x,y,w,h,RRGGBB ...]
// -animate pans content that looks like photographs and pages across the whole window, 12
// pixels 60 times a second, so that every pixel changes at each step.
// It runs until it is ended from outside.
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/probeargs.h"

namespace {

using lv::probe::Rect;

COLORREF colorOf(unsigned long rgb) {
  return RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

struct Probe {
  Rect bg;
  std::vector<Rect> rects;
  int originX = 0, originY = 0;  // the window's top left corner on the screen
  wchar_t highSurrogate = 0;
  // -animate: the content, twice the window wide, and where the window shows it from.
  HDC contentDC = nullptr;
  int contentW = 0, offset = 0;
};

Probe probe;

void paintStill(HDC dc, const RECT& client) {
  HBRUSH b = CreateSolidBrush(colorOf(probe.bg.rgb));
  FillRect(dc, &client, b);
  DeleteObject(b);
  for (const Rect& r : probe.rects) {
    RECT rc{r.x - probe.originX, r.y - probe.originY, r.x - probe.originX + r.w, r.y - probe.originY + r.h};
    HBRUSH rb = CreateSolidBrush(colorOf(r.rgb));
    FillRect(dc, &rc, rb);
    DeleteObject(rb);
  }
}

void pressed(int button, LPARAM lp) {
  POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
  p.x += probe.originX;
  p.y += probe.originY;
  lv::probe::Say("button " + std::to_string(button) + " " + std::to_string(p.x) + " " + std::to_string(p.y));
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT client;
      GetClientRect(hwnd, &client);
      if (probe.contentDC != nullptr)
        BitBlt(dc, 0, 0, client.right, client.bottom, probe.contentDC, probe.offset, 0, SRCCOPY);
      else
        paintStill(dc, client);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers everything
    case WM_LBUTTONDOWN:
      pressed(1, lp);
      return 0;
    case WM_MBUTTONDOWN:
      pressed(2, lp);
      return 0;
    case WM_RBUTTONDOWN:
      pressed(3, lp);
      return 0;
    case WM_CHAR: {
      wchar_t c = static_cast<wchar_t>(wp);
      if (c >= 0xD800 && c < 0xDC00) {
        probe.highSurrogate = c;
        return 0;
      }
      std::wstring text;
      if (c >= 0xDC00 && c < 0xE000 && probe.highSurrogate != 0) text.push_back(probe.highSurrogate);
      probe.highSurrogate = 0;
      text.push_back(c);
      lv::probe::Say("text " + utf8(text));
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Soft gradients, waves and blocks of fine lines standing in for text, as 32-bit BGRX pixels.
HBITMAP makeContent(HDC screen, int w, int h, HDC* dc) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bmp == nullptr) return nullptr;
  for (int y = 0; y < h; ++y) {
    auto* row = static_cast<std::uint32_t*>(bits) + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    for (int x = 0; x < w; ++x) {
      const double fx = x / 97.0, fy = y / 61.0;
      int r = static_cast<int>(128 + 100 * std::sin(fx + 0.7 * fy));
      int g = static_cast<int>(128 + 100 * std::sin(0.6 * fx - fy + 1.3));
      int b = static_cast<int>(128 + 100 * std::cos(0.3 * fx * fy / 8 + fy));
      if ((x / 240 + y / 160) % 3 == 0 && (y % 14) < 9 && ((x * 7 + y * 3) % 11) < 6) r = g = b = 20;
      row[x] = static_cast<std::uint32_t>(r << 16 | g << 8 | b);
    }
  }
  *dc = CreateCompatibleDC(screen);
  SelectObject(*dc, bmp);
  return bmp;
}

}  // namespace

int main(int argc, char** argv) {
  SetProcessDPIAware();
  probe.bg.rgb = 0x303030;
  bool animate = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-bg") == 0 && i + 1 < argc) {
      if (!lv::probe::ParseRGB(argv[++i], &probe.bg.rgb)) {
        std::fprintf(stderr, "lv_wprobe: bad colour %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "-animate") == 0) {
      animate = true;
    } else {
      Rect r;
      if (!lv::probe::ParseRect(argv[i], &r)) {
        std::fprintf(stderr, "lv_wprobe: bad rectangle %s (x,y,w,h,RRGGBB)\n", argv[i]);
        return 2;
      }
      probe.rects.push_back(r);
    }
  }

  probe.originX = GetSystemMetrics(SM_XVIRTUALSCREEN);
  probe.originY = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = L"lv_wprobe";
  if (RegisterClassW(&wc) == 0) {
    std::fprintf(stderr, "lv_wprobe: RegisterClass failed (%lu)\n", GetLastError());
    return 1;
  }
  HBITMAP content = nullptr;
  if (animate) {
    HDC screen = GetDC(nullptr);
    probe.contentW = 2 * w;
    content = makeContent(screen, probe.contentW, h, &probe.contentDC);
    ReleaseDC(nullptr, screen);
    if (content == nullptr) {
      std::fprintf(stderr, "lv_wprobe: CreateDIBSection failed (%lu)\n", GetLastError());
      return 1;
    }
  }
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"lv_wprobe", WS_POPUP, probe.originX, probe.originY,
                              w, h, nullptr, nullptr, inst, nullptr);
  if (hwnd == nullptr) {
    std::fprintf(stderr, "lv_wprobe: CreateWindowEx failed (%lu)\n", GetLastError());
    return 1;
  }
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  GdiFlush();
  lv::probe::Say("ready " + std::to_string(w) + "x" + std::to_string(h));

  // The message loop; with -animate also the panning, on a 60 Hz schedule of its own.
  LARGE_INTEGER freq, now, next, lastReport;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&next);
  lastReport = next;
  const LONGLONG first = next.QuadPart;
  const LONGLONG period = freq.QuadPart / 60;
  long long drawn = 0;
  for (;;) {
    DWORD wait = INFINITE;
    if (animate) {
      QueryPerformanceCounter(&now);
      LONGLONG left = next.QuadPart - now.QuadPart;
      wait = left <= 0 ? 0 : static_cast<DWORD>(left * 1000 / freq.QuadPart);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        if (content != nullptr) {
          DeleteDC(probe.contentDC);
          DeleteObject(content);
        }
        return static_cast<int>(m.wParam);
      }
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (!animate) continue;
    QueryPerformanceCounter(&now);
    if (now.QuadPart < next.QuadPart) continue;
    probe.offset = (probe.offset + 12) % (probe.contentW - w);
    HDC dc = GetDC(hwnd);
    BitBlt(dc, 0, 0, w, h, probe.contentDC, probe.offset, 0, SRCCOPY);
    ReleaseDC(hwnd, dc);
    GdiFlush();
    ++drawn;
    next.QuadPart += period;
    if (now.QuadPart - next.QuadPart > freq.QuadPart) next = now;  // fell far behind: start again from now
    if (now.QuadPart - lastReport.QuadPart >= freq.QuadPart) {
      lv::probe::Say("drawn " + std::to_string(drawn) + " " + std::to_string((now.QuadPart - first) * 1000 / freq.QuadPart));
      lastReport = now;
    }
  }
}
