// The clipboard as Unicode text (CF_UNICODETEXT), owned by a message-only window on the
// clipboard thread, which also keeps that window's messages flowing.
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/wide_windows.h"
#include "internal/platform/desktop_windows.h"

namespace lv::platform::win {

namespace {
// Get and Set do their clipboard work as jobs on the thread that created the window, which
// newWinClipboard starts and close stops. Each job takes the clipboard with open, then leaves its
// release to ClipboardOpen on every return path.
constexpr int kOpenTries = 10;
constexpr auto kOpenPause = std::chrono::milliseconds(20);
constexpr int kMessagesPerPump = 64;

// Releases the clipboard however an operation leaves.
struct ClipboardOpen {
  ~ClipboardOpen() { CloseClipboard(); }
};
}  // namespace

Result<std::unique_ptr<winClipboard>> winClipboard::newWinClipboard(const WinSys& sys) {
  std::unique_ptr<winClipboard> c(new winClipboard());
  // Stays valid after c is returned, because moving the unique_ptr does not move the object.
  winClipboard* self = c.get();
  auto t = osThread::newOSThread(
      sys, false, [self] { self->pumpMessages(); },
      [self]() -> Status {
        self->hwnd_ = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        if (self->hwnd_ == nullptr) return base::Fail("CreateWindowEx : " + base::SystemMessage(GetLastError()));
        return {};
      });
  if (!t) return base::Fail(t.error());
  c->thread_ = std::move(*t);
  return c;
}

void winClipboard::pumpMessages() {
  MSG msg;
  for (int i = 0; i < kMessagesPerPump && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

Status winClipboard::open() {
  // The last failed try pauses too, so a clipboard held elsewhere costs at least 10 x 20 ms = 200
  // ms before the error.
  for (int i = 0; i < kOpenTries; ++i) {
    if (OpenClipboard(hwnd_)) return {};
    std::this_thread::sleep_for(kOpenPause);
  }
  return base::Fail("presse-papiers occupé");
}

Result<std::string> winClipboard::Get() {
  return thread_->Call<std::string>([this]() -> Result<std::string> {
    // Needs no open clipboard, so a clipboard without text gives an empty string even while
    // another program holds it.
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::string();
    if (auto st = open(); !st) return base::Fail(st.error());
    ClipboardOpen opened;
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    if (h == nullptr) return std::string();
    const auto* p = static_cast<const char16_t*>(GlobalLock(h));
    if (p == nullptr) return base::Fail("GlobalLock a échoué");
    // Bounds the search for the terminator: a 12-byte block gives at most 6 units, even if none is
    // zero.
    std::size_t n = std::min<std::size_t>(GlobalSize(h) / 2, kMaxClipboardText);
    std::size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    std::string text = FromUTF16(std::u16string_view(p, len));
    GlobalUnlock(h);
    return text;
  });
}

std::uint32_t winClipboard::Seq() { return GetClipboardSequenceNumber(); }

Status winClipboard::Set(std::string_view text) {
  if (text.size() > kMaxClipboardText) return base::Fail("texte trop long");
  std::u16string units = ToUTF16(text);
  if (units.find(u'\0') != std::u16string::npos) return base::Fail("le texte contient un caractère nul");
  // CF_UNICODETEXT ends at a zero unit, so this one is added after the check above.
  units.push_back(0);
  return thread_->Do([&]() -> Status {
    if (auto st = open(); !st) return st;
    ClipboardOpen opened;
    // Also makes hwnd_ the owner; a failure further down leaves the clipboard empty.
    EmptyClipboard();
    const std::size_t bytes = units.size() * 2;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (h == nullptr) return base::Fail("GlobalAlloc a échoué");
    void* p = GlobalLock(h);
    if (p == nullptr) {
      GlobalFree(h);
      return base::Fail("GlobalLock a échoué");
    }
    std::memcpy(p, units.data(), bytes);
    GlobalUnlock(h);
    // On success the system owns h, so it is freed only on failure, after GetLastError has been
    // read.
    if (SetClipboardData(CF_UNICODETEXT, h) == nullptr) {
      std::string why = base::SystemMessage(GetLastError());
      GlobalFree(h);
      return base::Fail("SetClipboardData : " + why);
    }
    return {};
  });
}

void winClipboard::close() {
  if (!thread_) return;
  (void)thread_->Do([this]() -> Status {
    // Must come before stop, since only the thread that created a window can destroy it.
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    return {};
  });
  thread_->stop();
}

}  // namespace lv::platform::win
