// Screen capture through GDI: BitBlt from the screen into a DIB section, the cursor drawn over.
#include <mutex>

#include "internal/base/wide_windows.h"
#include "internal/platform/desktop_windows.h"

namespace lv::platform::win {

namespace {

// EnumDisplayMonitors hands every monitor to a callback; one enumeration at a time.
std::mutex g_monitors_mu;

struct MonitorList {
  std::vector<Display>* out;
  int x0, y0;
};

BOOL CALLBACK addMonitor(HMONITOR mon, HDC, LPRECT, LPARAM data) {
  auto* list = reinterpret_cast<MonitorList*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(mon, &info)) return TRUE;
  std::size_t n = 0;
  while (n < std::size(info.szDevice) && info.szDevice[n] != 0) ++n;
  Display d;
  d.Name = base::Narrow(std::wstring_view(info.szDevice, n));
  d.X = info.rcMonitor.left - list->x0;
  d.Y = info.rcMonitor.top - list->y0;
  d.W = info.rcMonitor.right - info.rcMonitor.left;
  d.H = info.rcMonitor.bottom - info.rcMonitor.top;
  d.Primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  list->out->push_back(std::move(d));
  return TRUE;
}

}  // namespace

Result<const Image*> winCapture::capture(const Rect& r) {
  const int x0 = GetSystemMetrics(SM_XVIRTUALSCREEN), y0 = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  auto region = CaptureRegion(r, w, h);
  if (!region) return base::Fail(region.error());
  HDC hdc = GetDC(nullptr);
  if (hdc == nullptr) return base::Fail("GetDC a échoué (bureau inaccessible)");
  struct Release {
    HDC dc;
    ~Release() { ReleaseDC(nullptr, dc); }
  } release{hdc};

  const int cw = region->Dx(), ch = region->Dy();
  if (auto st = ensureBitmap(hdc, cw, ch); !st) return base::Fail(st.error());
  const int vx = region->MinX + x0, vy = region->MinY + y0;
  // Without CAPTUREBLT: layered windows are left out, and the cursor does not flicker.
  if (!BitBlt(memDC_, 0, 0, cw, ch, hdc, vx, vy, SRCCOPY)) {
    return base::Fail("BitBlt a échoué : " + base::SystemMessage(GetLastError()));
  }
  drawCursor(vx, vy);
  GdiFlush();
  // The DIB is top-down, blue, green, red and an unused byte: handed on as it is.
  img_.Borrow(static_cast<std::uint8_t*>(bits_), cw, ch, cw * 4, PixelFormat::BGRX);
  return &img_;
}

Status winCapture::ensureBitmap(HDC hdc, int w, int h) {
  if (dib_ != nullptr && w == w_ && h == h_) return {};
  freeBitmap();
  memDC_ = CreateCompatibleDC(hdc);
  if (memDC_ == nullptr) return base::Fail("CreateCompatibleDC a échoué");
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;  // top-down rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  dib_ = CreateDIBSection(hdc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (dib_ == nullptr || bits == nullptr) {
    if (dib_ != nullptr) DeleteObject(dib_);
    dib_ = nullptr;
    DeleteDC(memDC_);
    memDC_ = nullptr;
    return base::Fail("CreateDIBSection a échoué");
  }
  bits_ = bits;
  oldObj_ = SelectObject(memDC_, dib_);
  w_ = w;
  h_ = h;
  return {};
}

void winCapture::freeBitmap() {
  if (memDC_ != nullptr) {
    if (oldObj_ != nullptr) SelectObject(memDC_, oldObj_);
    DeleteDC(memDC_);
  }
  if (dib_ != nullptr) DeleteObject(dib_);
  memDC_ = nullptr;
  dib_ = nullptr;
  oldObj_ = nullptr;
  bits_ = nullptr;
  w_ = h_ = 0;
  img_.Borrow(nullptr, 0, 0, 0, PixelFormat::BGRX);
}

void winCapture::drawCursor(int vx, int vy) {
  CURSORINFO ci{};
  ci.cbSize = sizeof ci;
  if (!GetCursorInfo(&ci) || (ci.flags & CURSOR_SHOWING) == 0 || ci.hCursor == nullptr) return;
  // The hot spot belongs to the cursor: asked for only when the cursor changes, since
  // GetIconInfo makes copies of the cursor's bitmaps each time it is called.
  if (ci.hCursor != cursor_) {
    ICONINFO ii{};
    if (!GetIconInfo(ci.hCursor, &ii)) return;
    if (ii.hbmMask != nullptr) DeleteObject(ii.hbmMask);
    if (ii.hbmColor != nullptr) DeleteObject(ii.hbmColor);
    cursor_ = ci.hCursor;
    hotX_ = static_cast<int>(ii.xHotspot);
    hotY_ = static_cast<int>(ii.yHotspot);
  }
  DrawIconEx(memDC_, ci.ptScreenPos.x - vx - hotX_, ci.ptScreenPos.y - vy - hotY_, ci.hCursor, 0, 0, 0, nullptr,
             DI_NORMAL);
}

Result<std::vector<Display>> winCapture::displays() {
  std::vector<Display> out;
  MonitorList list{&out, GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN)};
  std::lock_guard lk(g_monitors_mu);
  if (!EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&list))) {
    return base::Fail("EnumDisplayMonitors : " + base::SystemMessage(GetLastError()));
  }
  return out;
}

}  // namespace lv::platform::win
