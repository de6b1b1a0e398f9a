// The Windows desktop: the screen through GDI, input through SendInput and the clipboard,
// each on a desktop thread of its own (osThread) so that they follow the input desktop
// when the secure screen comes up.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/osthread.h"
#include "internal/platform/platform.h"
#include "internal/platform/winlogic.h"
#include "internal/platform/winseam.h"

namespace lv::platform::win {

// The real system behind the seam: user32, gdi32 and kernel32.
const WinSys& realWinSys();
// Its input calls (SendInput, MapVirtualKeyW, GetKeyState, the SAS event), set into `s`.
void fillInputCalls(WinSys& s);

template <typename H>
H asHandle(Handle h) {
  return reinterpret_cast<H>(h);
}
template <typename H>
Handle fromHandle(H h) {
  return reinterpret_cast<Handle>(h);
}

// What the capture thread owns: a memory DC and a top-down 32-bit DIB section that BitBlt
// fills and the image borrows. Used only on the capture thread.
class winCapture {
 public:
  Result<const Image*> capture(const Rect& r);
  Result<std::vector<Display>> displays();  // in the system's order
  void freeBitmap();

 private:
  Status ensureBitmap(HDC hdc, int w, int h);
  void drawCursor(int vx, int vy);

  HDC memDC_ = nullptr;
  HBITMAP dib_ = nullptr;
  HGDIOBJ oldObj_ = nullptr;
  void* bits_ = nullptr;
  int w_ = 0, h_ = 0;
  Image img_;
  HCURSOR cursor_ = nullptr;  // the last cursor drawn, and its hot spot
  int hotX_ = 0, hotY_ = 0;
};

// The clipboard, from a hidden message-only window on a thread of its own.
class winClipboard final : public Clipboard {
 public:
  // Starts the thread and its window; fails (and there is no clipboard) when the window
  // cannot be made.
  static Result<std::unique_ptr<winClipboard>> newWinClipboard(const WinSys& sys);
  ~winClipboard() override { close(); }

  Result<std::string> Get() override;
  std::uint32_t Seq() override;
  Status Set(std::string_view text) override;
  void close();

 private:
  winClipboard() = default;
  void pumpMessages();
  Status open();

  HWND hwnd_ = nullptr;  // touched only on the thread
  std::unique_ptr<osThread> thread_;
};

class winDesktop final : public Desktop {
 public:
  // Makes the process DPI aware and starts the capture, input and clipboard threads.
  static Result<std::unique_ptr<winDesktop>> openNative();
  ~winDesktop() override;

  Capturer& Screen() override { return screen_; }
  Injector& Input() override { return *input_; }
  Clipboard* GetClipboard() override { return clip_.get(); }
  Features GetFeatures() override { return Features{.Text = true, .SAS = true}; }
  Status Close() override;

 private:
  class ScreenPart final : public Capturer {
   public:
    explicit ScreenPart(winDesktop& d) : d_(d) {}
    Result<const Image*> Capture(const Rect& r) override;
    Result<std::vector<Display>> Displays() override;

   private:
    winDesktop& d_;
  };

  explicit winDesktop(const WinSys& sys) : sys_(sys) {}

  const WinSys& sys_;
  winCapture capture_;  // used only on cap_
  std::unique_ptr<osThread> cap_, in_;
  std::unique_ptr<winInput> input_;
  std::unique_ptr<winClipboard> clip_;
  ScreenPart screen_{*this};
  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace lv::platform::win

#endif
