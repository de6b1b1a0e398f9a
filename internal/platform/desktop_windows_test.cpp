// The Windows desktop for real (under Wine in CI): a window of the test's own, painted in known
// colours and recording the messages it gets, is captured, clicked and typed at; the clipboard
// is shared with a second process, this same program started again.
#include "internal/platform/desktop_windows.h"

#include <windowsx.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/wide_windows.h"
#include "internal/platform/pixels.h"

namespace lv::platform::win {
namespace {

// Waits until `cond` holds, looking every 10 ms, at most `limit`.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The count is a second bound beside the clock: 10000 rounds of 10 ms make at least 100 s, so
  // the default limit of 5 s ends the loop first. The condition is looked at before the clock, so
  // it gets one last look after the final sleep.
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// ---- The second process: this program with --lv-clipboard=<get|set|empty> <file>. ----

std::string readFile(const std::wstring& file) {
  std::ifstream in(std::filesystem::path(file), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
void writeFile(const std::wstring& file, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so a child started afterwards
  // finds the whole text. Binary mode keeps CR LF pairs as they are.
  std::ofstream(std::filesystem::path(file), std::ios::binary | std::ios::trunc) << text;
}

std::wstring exePath() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

// get: writes the clipboard's text to the file (exit 0), exit 3 when it holds none.
// set: puts the file's text on the clipboard. empty: empties the clipboard.
int clipboardChild(const std::string& mode, const std::wstring& file) {
  // EmptyClipboard makes the window that opened the clipboard its owner; with no window, a later
  // SetClipboardData would fail. A message-only window is enough for that and never shows.
  HWND owner = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (owner == nullptr) return 10;
  bool opened = false;
  // Only one window at a time can have the clipboard open, so another program may hold it for a
  // moment: 100 tries, 20 ms apart, give it about 2 s.
  for (int i = 0; i < 100 && !opened; ++i) {
    opened = OpenClipboard(owner) != FALSE;
    if (!opened) Sleep(20);
  }
  if (!opened) return 11;
  int rc = 0;
  if (mode == "get") {
    // The handle stays the clipboard's property: it is locked, read and unlocked, but not freed.
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    const wchar_t* p = h != nullptr ? static_cast<const wchar_t*>(GlobalLock(h)) : nullptr;
    if (p == nullptr) {
      rc = 3;
    } else {
      writeFile(file, base::Narrow(p));
      GlobalUnlock(h);
    }
  } else if (mode == "set") {
    std::wstring w = base::Widen(readFile(file));
    EmptyClipboard();
    // The size is in bytes and includes the terminator: two UTF-16 units take (2 + 1) * 2 = 6. The
    // clipboard wants movable memory.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * 2);
    std::memcpy(GlobalLock(h), w.c_str(), (w.size() + 1) * 2);
    GlobalUnlock(h);
    // On success the system owns the memory, so it must not be freed here.
    if (SetClipboardData(CF_UNICODETEXT, h) == nullptr) rc = 12;
  } else if (mode == "empty") {
    if (!EmptyClipboard()) rc = 13;
  } else {
    rc = 14;
  }
  // Reached from each mode, failed ones included, so that the parent can open the clipboard again.
  CloseClipboard();
  DestroyWindow(owner);
  return rc;
}

// Runs as the child before the tests are even looked at, when started as one.
// (Its command line, as runChild writes it: "<exe>" --lv-clipboard=<mode> "<file>".)
const bool g_child = [] {
  const std::wstring cmd = GetCommandLineW();
  const std::wstring flag = L" --lv-clipboard=";
  const std::size_t at = cmd.find(flag);
  // An ordinary test run has no such flag and goes on to the tests. A child never gets past this
  // initialiser, because ExitProcess ends it here.
  if (at == std::wstring::npos) return false;
  const std::size_t mode_end = cmd.find(L' ', at + flag.size());
  // For "t.exe" --lv-clipboard=get "C:\f" the mode runs from the equals sign to the next space,
  // and the file lies between the first quote after it and the last quote of the line. Spaces
  // inside the file name therefore do no harm.
  const std::size_t q1 = cmd.find(L'"', mode_end), q2 = cmd.rfind(L'"');
  // Equal positions mean a single quote mark, so no closed file name.
  if (mode_end == std::wstring::npos || q1 == std::wstring::npos || q2 <= q1) ExitProcess(15);
  const std::string mode = base::Narrow(cmd.substr(at + flag.size(), mode_end - at - flag.size()));
  ExitProcess(static_cast<UINT>(clipboardChild(mode, cmd.substr(q1 + 1, q2 - q1 - 1))));
}();

// Starts the child and waits for it (at most 20 s): its exit code, -1 when it cannot run.
int runChild(const std::string& mode, const std::wstring& file) {
  std::wstring cmd = L"\"" + exePath() + L"\" --lv-clipboard=" + base::Widen(mode) + L" \"" + file + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer
  // rather than a constant.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, 20000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(pi.hProcess, &code);
  } else {
    // The exit code is not read on this path, so a child that ran out of time also gives -1.
    // Termination is asynchronous, hence the second, bounded wait.
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 5000);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

std::wstring tempFile() {
  wchar_t dir[MAX_PATH], path[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  // With 0 as its number, this call picks a free name and also creates the empty file, so the
  // caller has a file to delete.
  GetTempFileNameW(dir, L"lvc", 0, path);
  return path;
}

// ---- A window of the test's own. ----

// Four blocks: red top-left, green top-right, blue bottom-left, a dark teal bottom-right.
constexpr COLORREF kRed = RGB(255, 0, 0), kGreen = RGB(0, 255, 0), kBlue = RGB(0, 0, 255), kTeal = RGB(0x12, 0x34, 0x56);

// A topmost window with a thread of its own, because Windows delivers messages only to the thread
// that created the window. That thread records input messages in msgs_; the test thread reads
// copies of them, both under mu_.
class TestWindow {
 public:
  static constexpr int kX = 100, kY = 80, kW = 400, kH = 300;  // on the screen

  struct Msg {
    UINT msg;
    WPARAM wp;
    LPARAM lp;
  };

  TestWindow() {
    std::promise<HWND> made;
    auto made_f = made.get_future();
    thread_ = std::thread([this, &made] { run(made); });
    // Blocks until the window exists or could not be made; in the second case hwnd_ is null, which
    // SetUp of the fixture checks.
    hwnd_ = made_f.get();
  }
  ~TestWindow() {
    // The default handling of WM_CLOSE destroys the window, WM_DESTROY posts the quit message, and
    // the message loop in run ends, which lets join return. Without a window, run has already
    // returned.
    if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }

  // Brings the window to the front with the keyboard focus, from its own thread.
  bool focus() {
    // SendMessageW has the window's own thread handle the request and waits for it.
    // SetActiveWindow and SetFocus work only on windows of the calling thread's message queue, so
    // calling them from the test thread would not do.
    SendMessageW(hwnd_, kFocusMsg, 0, 0);
    return eventually([&] { return GetForegroundWindow() == hwnd_; });
  }
  std::vector<Msg> messages() {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    msgs_.clear();
  }
  // The recorded messages of `type`, once there are `count` of them (or after 5 s).
  std::vector<Msg> waitFor(UINT type, std::size_t count) {
    std::vector<Msg> got;
    eventually([&] {
      got.clear();
      for (const auto& m : messages()) {
        if (m.msg == type) got.push_back(m);
      }
      return got.size() >= count;
    });
    // After a timeout this holds fewer than `count`, and it can hold more when extra messages came
    // in, so callers check the size.
    return got;
  }

 private:
  static constexpr UINT kFocusMsg = WM_APP + 1;

  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    // The creation parameter is the `this` passed by run. It is stored with the window so that
    // later messages find their object; messages that come before this one see a null self.
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(h, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (msg) {
      case WM_ERASEBKGND:
        // Claims the background is erased, so nothing but the four blocks is ever painted.
        return 1;
      case WM_PAINT: {
        PAINTSTRUCT ps;
        // BeginPaint also marks the window as painted; without it WM_PAINT would keep coming.
        HDC dc = BeginPaint(h, &ps);
        const COLORREF colours[4] = {kRed, kGreen, kBlue, kTeal};
        for (int i = 0; i < 4; ++i) {
          // Bit 0 of i picks the column and bit 1 the row. For i = 1 the block is {200, 0, 400,
          // 150}; FillRect leaves out the right and bottom edges, so neighbouring blocks meet
          // without overlapping.
          RECT r{(i % 2) * kW / 2, (i / 2) * kH / 2, (i % 2 + 1) * kW / 2, (i / 2 + 1) * kH / 2};
          HBRUSH b = CreateSolidBrush(colours[i]);
          FillRect(dc, &r, b);
          DeleteObject(b);
        }
        EndPaint(h, &ps);
        return 0;
      }
      case kFocusMsg:
        SetForegroundWindow(h);
        SetActiveWindow(h);
        SetFocus(h);
        return 0;
      case WM_KEYDOWN:
      case WM_KEYUP:
      case WM_CHAR:
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
      case WM_MOUSEWHEEL:
        if (self != nullptr) {
          std::lock_guard lk(self->mu_);
          self->msgs_.push_back(Msg{msg, wp, lp});
        }
        break;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  void run(std::promise<HWND>& made) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = L"LumivantorDesktopTest";
    RegisterClassW(&wc);  // already there for the second window: fine
    // A popup has no frame, so its client area starts exactly at (kX, kY) and a window coordinate
    // is the screen coordinate minus that corner. Being topmost keeps other ordinary windows from
    // covering the colours.
    HWND h = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"lv", WS_POPUP | WS_VISIBLE, kX, kY, kW, kH, nullptr,
                             nullptr, wc.hInstance, this);
    // Set even when creation failed, or the constructor would wait forever.
    made.set_value(h);
    if (h == nullptr) return;
    UpdateWindow(h);
    MSG msg;
    // GetMessageW gives 0 for the quit message and -1 on error, and both end the loop.
    for (int i = 0; i < 10'000'000 && GetMessageW(&msg, nullptr, 0, 0) > 0; ++i) {
      // Turns key presses into WM_CHAR; without it the text tests would receive no characters.
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  HWND hwnd_ = nullptr;
  std::mutex mu_;
  std::vector<Msg> msgs_;
  std::thread thread_;
};

class WinDesktopTest : public ::testing::Test {
 protected:
  // One window for all the tests: under Wine without a window manager, taking a window down
  // waits a while for an unmap notice that never comes.
  static void SetUpTestSuite() { shared_win_ = new TestWindow(); }
  // Joins the window's thread, so this has to come after the last test that uses win_.
  static void TearDownTestSuite() {
    delete shared_win_;
    shared_win_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(g_child);
    ASSERT_NE(shared_win_, nullptr);
    win_ = shared_win_;
    ASSERT_NE(win_->hwnd(), nullptr);
    // The window is shared, so whatever an earlier test left in its record is dropped.
    win_->clear();
    auto d = winDesktop::openNative();
    ASSERT_TRUE(d) << d.error().Message();
    desk_ = std::move(*d);
  }
  void TearDown() override {
    // Null when SetUp stopped early, since TearDown runs even then. A test that already closed the
    // desktop passes too, because a repeated Close succeeds.
    if (desk_) {
      EXPECT_TRUE(desk_->Close());
    }
  }

  // Puts the pointer in the screen's bottom-right corner, away from the window.
  void parkPointer() {
    // Pixels count from 0, so on a screen 1024 wide the last column is 1023. Captures include the
    // cursor, which would otherwise spoil the colours being compared.
    const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    ASSERT_TRUE(desk_->Input().MouseMove(w - 1, h - 1));
  }

  static inline TestWindow* shared_win_ = nullptr;
  std::unique_ptr<winDesktop> desk_;
  TestWindow* win_ = nullptr;
};

// A COLORREF keeps red in its lowest byte, while PixelRGB puts it highest: kTeal is stored as
// 0x563412 and becomes 0x123456.
std::uint32_t rgbOf(COLORREF c) { return GetRValue(c) << 16 | GetGValue(c) << 8 | GetBValue(c); }

TEST_F(WinDesktopTest, CapturesTheWindowsColours) {
  parkPointer();
  constexpr int X = TestWindow::kX, Y = TestWindow::kY, W = TestWindow::kW, H = TestWindow::kH;
  struct Spot {
    int x, y;  // in the window
    COLORREF colour;
  };
  // The last two spots sit on either side of the centre: (199, 149) is the last red pixel and
  // (200, 150) the first teal one, so a shift by a single pixel shows.
  const Spot spots[] = {{10, 10, kRed}, {W - 10, 10, kGreen}, {10, H - 10, kBlue}, {W - 10, H - 10, kTeal},
                        {W / 2 - 1, H / 2 - 1, kRed}, {W / 2, H / 2, kTeal}};
  const Image* img = nullptr;
  auto painted = [&] {
    // An empty rectangle asks for the whole virtual screen, as the size checks below confirm.
    auto r = desk_->Screen().Capture(Rect{});
    if (!r) return false;
    img = *r;
    // Two opposite corners have to be right, so a half-painted window is not taken for a finished
    // one.
    return PixelRGB(*img, X + 10, Y + 10) == rgbOf(kRed) && PixelRGB(*img, X + W - 10, Y + H - 10) == rgbOf(kTeal);
  };
  ASSERT_TRUE(eventually(painted)) << "the window never showed in a capture";
  EXPECT_EQ(img->Width, GetSystemMetrics(SM_CXVIRTUALSCREEN));
  EXPECT_EQ(img->Height, GetSystemMetrics(SM_CYVIRTUALSCREEN));
  EXPECT_EQ(img->Format, PixelFormat::BGRX);
  EXPECT_EQ(img->Stride, img->Width * 4);
  for (const auto& s : spots) {
    EXPECT_EQ(PixelRGB(*img, X + s.x, Y + s.y), rgbOf(s.colour)) << s.x << "," << s.y;
  }
  // Blue, green, red in memory; converted, a fully opaque red.
  const std::uint8_t* p = img->Row(Y + 10) + 4 * (X + 10);
  // The pixel at x = 110 starts at byte 440 of its row, four bytes to a pixel. The fourth byte is
  // unused in this format and goes unchecked.
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[2], 255);
  Image rgba;
  ToRGBA(*img, rgba);
  const std::uint8_t* q = rgba.Row(Y + 10) + 4 * (X + 10);
  EXPECT_EQ((std::vector<int>{q[0], q[1], q[2], q[3]}), (std::vector<int>{255, 0, 0, 255}));

  // A part of the screen: its own origin, the same image and pixels each time at one size.
  const Rect part{X + W / 2, Y, X + W, Y + H / 2};
  auto a = desk_->Screen().Capture(part);
  ASSERT_TRUE(a) << a.error().Message();
  // Noted before the second capture, to show below that the buffer is reused and not allocated
  // again.
  const std::uint8_t* pixels = (*a)->Data();
  EXPECT_EQ((*a)->Width, W / 2);
  EXPECT_EQ((*a)->Height, H / 2);
  // The part is {300, 80, 500, 230}, so its pixel (0, 0) is screen pixel (300, 80), the first
  // green one.
  EXPECT_EQ(PixelRGB(**a, 0, 0), rgbOf(kGreen));
  EXPECT_EQ(PixelRGB(**a, W / 2 - 1, H / 2 - 1), rgbOf(kGreen));
  auto b = desk_->Screen().Capture(part);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*b)->Data(), pixels);

  const int sw = GetSystemMetrics(SM_CXVIRTUALSCREEN), sh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // Entirely outside the screen: the answer is an error, not an empty or black image.
  auto off = desk_->Screen().Capture(Rect{sw + 10, sh + 10, sw + 20, sh + 20});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "écran introuvable (déconnecté ?)");
}

TEST_F(WinDesktopTest, DrawsTheCursorAtThePointer) {
  constexpr int X = TestWindow::kX, Y = TestWindow::kY;
  // The pointer over the middle of the red block; the arrow's tip is its hot spot.
  const int px = X + 60, py = Y + 60;
  ASSERT_TRUE(desk_->Input().MouseMove(px, py));
  int changed = 0;
  const Image* img = nullptr;
  eventually([&] {
    // The area starts at the window's corner, so the pointer is at (60, 60) in the image. The red
    // block is 200 by 150, so all 150 by 150 pixels are red apart from the cursor.
    auto r = desk_->Screen().Capture(Rect{X, Y, X + 150, Y + 150});
    if (!r) return false;
    img = *r;
    // Counted afresh for each capture, since the lambda runs again until something differs.
    changed = 0;
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 16; ++x) changed += PixelRGB(*img, 60 + x, 60 + y) != rgbOf(kRed);
    }
    return changed > 0;
  });
  // The wait's own result is not used: a null image means no capture succeeded, while a zero count
  // means captures came without a cursor.
  ASSERT_NE(img, nullptr);
  EXPECT_GT(changed, 0) << "no cursor drawn below and right of the hot spot";
  // Far from the pointer the block is untouched.
  EXPECT_EQ(PixelRGB(*img, 10, 10), rgbOf(kRed));
  EXPECT_EQ(PixelRGB(*img, 120, 120), rgbOf(kRed));
}

TEST_F(WinDesktopTest, ListsTheDisplaysPrimaryFirst) {
  auto list = desk_->Screen().Displays();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_FALSE(list->empty());
  const Display& d = list->front();
  EXPECT_TRUE(d.Primary);
  EXPECT_EQ(d.ID, 0);
  EXPECT_FALSE(d.Name.empty());
  // Windows puts the primary display's top-left corner at the origin of the virtual screen.
  EXPECT_EQ(d.X, 0);
  EXPECT_EQ(d.Y, 0);
  EXPECT_EQ(d.W, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(d.H, GetSystemMetrics(SM_CYSCREEN));
}

TEST_F(WinDesktopTest, MovesAndClicksLandWhereAsked) {
  constexpr int X = TestWindow::kX, Y = TestWindow::kY, W = TestWindow::kW, H = TestWindow::kH;
  struct Spot {
    int x, y;
  };
  // The window's first pixel, one inside and its very last pixel: rounding in the conversion to
  // input coordinates would show as an offset of one.
  for (const Spot s : {Spot{X, Y}, Spot{X + 123, Y + 45}, Spot{X + W - 1, Y + H - 1}}) {
    ASSERT_TRUE(desk_->Input().MouseMove(s.x, s.y));
    POINT p{};
    // p lives outside the lambda so that the failure message can tell where the pointer ended up.
    EXPECT_TRUE(eventually([&] { return GetCursorPos(&p) && p.x == s.x && p.y == s.y; }))
        << "wanted " << s.x << "," << s.y << " got " << p.x << "," << p.y;
  }
  ASSERT_TRUE(win_->focus());
  win_->clear();
  // Buttons take screen coordinates, the messages carry window ones: (110, 100) on the screen
  // arrives as (10, 20). Button 0 is the left one and 2 the right one.
  ASSERT_TRUE(desk_->Input().MouseButton(0, true, X + 10, Y + 20));
  ASSERT_TRUE(desk_->Input().MouseButton(0, false, X + 10, Y + 20));
  ASSERT_TRUE(desk_->Input().MouseButton(2, true, X + 300, Y + 250));
  ASSERT_TRUE(desk_->Input().MouseButton(2, false, X + 300, Y + 250));
  auto downs = win_->waitFor(WM_LBUTTONDOWN, 1);
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(GET_X_LPARAM(downs[0].lp), 10);
  EXPECT_EQ(GET_Y_LPARAM(downs[0].lp), 20);
  EXPECT_EQ(win_->waitFor(WM_LBUTTONUP, 1).size(), 1u);
  auto rights = win_->waitFor(WM_RBUTTONDOWN, 1);
  ASSERT_EQ(rights.size(), 1u);
  EXPECT_EQ(GET_X_LPARAM(rights[0].lp), 300);
  EXPECT_EQ(GET_Y_LPARAM(rights[0].lp), 250);

  // Two notches of 120 each, downwards. They must arrive as one message with the full amount,
  // while the pointer still rests on the window from the last click.
  ASSERT_TRUE(desk_->Input().Wheel(0, -240));
  auto wheels = win_->waitFor(WM_MOUSEWHEEL, 1);
  ASSERT_EQ(wheels.size(), 1u);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheels[0].wp), -240);
}

TEST_F(WinDesktopTest, KeysAndTextArriveAsMessages) {
  ASSERT_TRUE(win_->focus());
  win_->clear();
  Injector& in = desk_->Input();
  ASSERT_TRUE(in.Key("KeyA", true));
  ASSERT_TRUE(in.Key("KeyA", false));
  ASSERT_TRUE(in.Key("ArrowUp", true));
  ASSERT_TRUE(in.Key("ArrowUp", false));
  auto downs = win_->waitFor(WM_KEYDOWN, 2);
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_EQ(downs[0].wp, WPARAM('A'));
  // Bits 16 to 23 of lParam hold the scan code, and bit 24 marks an extended key, which tells the
  // arrow from the numeric pad's key with the same code.
  EXPECT_EQ((downs[0].lp >> 16) & 0xFF, 0x1E);  // its scan code
  EXPECT_EQ(downs[1].wp, WPARAM(VK_UP));
  EXPECT_EQ((downs[1].lp >> 16) & 0xFF, 0x48);
  EXPECT_NE(downs[1].lp & (1 << 24), 0);  // an extended key
  EXPECT_EQ(win_->waitFor(WM_KEYUP, 2).size(), 2u);
  auto chars = win_->waitFor(WM_CHAR, 1);
  // Only the letter makes a character; the arrow gives key messages alone.
  ASSERT_EQ(chars.size(), 1u);
  EXPECT_EQ(chars[0].wp, WPARAM('a'));

  win_->clear();
  ASSERT_TRUE(in.Text("é€\xF0\x9F\x98\x80\ta\r\nZ"));
  // Characters arrive as UTF-16 units, so the emoji U+1F600 comes as the pair D83D DE00. The CR LF
  // makes a single return, which leaves eight messages in all.
  const std::vector<WPARAM> want = {0xE9, 0x20AC, 0xD83D, 0xDE00, '\t', 'a', '\r', 'Z'};
  chars = win_->waitFor(WM_CHAR, want.size());
  std::vector<WPARAM> got;
  for (const auto& m : chars) got.push_back(m.wp);
  EXPECT_EQ(got, want);

  auto locks = in.LockState();
  // Only the success of the query is checked, as the lock keys' state depends on the machine.
  ASSERT_TRUE(locks) << locks.error().Message();
}

TEST_F(WinDesktopTest, ClipboardIsSharedWithOtherProcesses) {
  Clipboard* clip = desk_->GetClipboard();
  ASSERT_NE(clip, nullptr);
  const std::wstring file = tempFile();

  const std::string ours = "presse-papiers : été € \xF0\x9F\x98\x80";
  const std::uint32_t before = clip->Seq();
  ASSERT_TRUE(clip->Set(ours));
  EXPECT_GT(clip->Seq(), before);
  ASSERT_EQ(runChild("get", file), 0);
  EXPECT_EQ(readFile(file), ours);

  const std::string theirs = "d'un autre processus\r\nligne 2 \xE2\x82\xAC";
  writeFile(file, theirs);
  ASSERT_EQ(runChild("set", file), 0);
  // The child has exited by now; its text is still there because it put real data on the
  // clipboard, which the system keeps.
  auto got = clip->Get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, theirs);

  ASSERT_EQ(runChild("empty", file), 0);
  got = clip->Get();
  ASSERT_TRUE(got) << got.error().Message();
  // An emptied clipboard is a successful read of no text, not an error.
  EXPECT_EQ(*got, "");
  DeleteFileW(file.c_str());
}

TEST_F(WinDesktopTest, ClipboardTextIsLimitedToOneMebibyte) {
  Clipboard* clip = desk_->GetClipboard();
  ASSERT_NE(clip, nullptr);
  std::string big(kMaxClipboardText, 'x');
  // Different ends make a lost first or last character visible in a text that is otherwise
  // uniform.
  big.front() = 'A';
  big.back() = 'Z';
  ASSERT_TRUE(clip->Set(big));
  auto got = clip->Get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), big.size());
  EXPECT_TRUE(*got == big);

  // One byte over the limit is refused whole, not cut.
  auto st = clip->Set(big + "!");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "texte trop long");
  st = clip->Set(std::string("a\0b", 3));
  EXPECT_FALSE(st);
  got = clip->Get();  // left as it was
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), big.size());
}

TEST_F(WinDesktopTest, AfterCloseOnlyWhatNeedsNoThreadAnswers) {
  Clipboard* clip = desk_->GetClipboard();
  ASSERT_NE(clip, nullptr);
  ASSERT_TRUE(desk_->Close());
  ASSERT_TRUE(desk_->Close());

  auto cap = desk_->Screen().Capture(Rect{});
  auto displays = desk_->Screen().Displays();
  auto locks = desk_->Input().LockState();
  auto text = clip->Get();
  // Results of different types are reduced to a plain Status so that one loop can check them. The
  // calls listed directly run while the table is built, after Close.
  const std::vector<std::pair<const char*, Status>> closed = {
      {"Capture", cap ? Status{} : base::Fail(cap.error())},
      {"Displays", displays ? Status{} : base::Fail(displays.error())},
      {"LockState", locks ? Status{} : base::Fail(locks.error())},
      {"MouseMove", desk_->Input().MouseMove(1, 1)},
      {"MouseButton", desk_->Input().MouseButton(0, true, 1, 1)},
      {"Key", desk_->Input().Key("KeyA", true)},
      {"Text", desk_->Input().Text("a")},
      {"Wheel", desk_->Input().Wheel(0, 120)},
      {"clipboard Get", text ? Status{} : base::Fail(text.error())},
      {"clipboard Set", clip->Set("a")},
  };
  for (const auto& [what, st] : closed) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(st);
    // Each refusal has to be the same error, so callers can recognise a closed desktop by
    // comparison.
    EXPECT_EQ(st.error(), ClosedDesktopError());
  }
  // KeyA fails above but this succeeds, so F13 is answered without the stopped input thread.
  EXPECT_TRUE(desk_->Input().Key("F13", true));
  // Close stops the clipboard but keeps the object, so a pointer obtained earlier stays valid as
  // long as the desktop lives.
  EXPECT_EQ(desk_->GetClipboard(), clip);
  const Features f = desk_->GetFeatures();
  EXPECT_TRUE(f.Text);
  EXPECT_TRUE(f.SAS);
  (void)clip->Seq();
  // No service here to press Ctrl+Alt+Del: the answer says how to get one.
  auto sas = desk_->Input().SendSAS();
  // This error differs from the closed-desktop one, so the request does not depend on the input
  // thread either.
  ASSERT_FALSE(sas);
  EXPECT_EQ(sas.error().Message(), "Ctrl+Alt+Suppr nécessite l'agent installé en service (lumivantor-agent install)");
}

}  // namespace
}  // namespace lv::platform::win
