#include "internal/platform/desktop_x11.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/platform/keymap.h"
#include "internal/platform/pixels.h"
#include "internal/platform/x11_test_support.h"

namespace lv::platform {
namespace {

using testing::Eventually;
using testing::Observer;
using testing::Xvfb;

constexpr int kW = 1280, kH = 800;
constexpr unsigned long kBackdrop = 0x202020;

struct RGB {
  int r, g, b;
  friend bool operator==(const RGB&, const RGB&) = default;
};
RGB rgbOf(unsigned long v) { return RGB{int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}; }
RGB pixel(const Image& img, int x, int y) { return rgbOf(PixelRGB(img, x, y)); }
std::ostream& operator<<(std::ostream& o, const RGB& c) { return o << "rgb(" << c.r << "," << c.g << "," << c.b << ")"; }

// Starts (once) the shared Xvfb, opens a desktop on it and an observer connection that
// covers the screen with a plain backdrop window, so every pixel is known.
class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shared = testing::GetSharedServer();
    if (shared.skip) {
      GTEST_SKIP() << shared.why;
    }
    ASSERT_NE(shared.server, nullptr) << shared.why;
    xvfb_ = shared.server;
    auto o = Observer::Open(xvfb_->Display());
    ASSERT_TRUE(o) << o.error().Message();
    obs_ = std::move(*o);
    backdrop_ = obs_->Window(0, 0, kW, kH, kBackdrop);
    auto d = X11Desktop::Open(xvfb_->Display());
    ASSERT_TRUE(d) << d.error().Message();
    desk_ = std::move(*d);
  }
  void TearDown() override {
    if (desk_) {
      EXPECT_TRUE(desk_->Close());
    }
  }

  // Puts the pointer (and the cursor drawn with it) on the bottom edge, away from every pixel
  // the capture tests look at.
  void parkPointer() { ASSERT_TRUE(desk_->Input().MouseMove(kW / 2, kH - 1)); }

  Xvfb* xvfb_ = nullptr;
  std::unique_ptr<Observer> obs_;
  ::Window backdrop_ = 0;
  std::unique_ptr<X11Desktop> desk_;
};

TEST_F(X11DesktopTest, CaptureSeesWhatIsOnScreen) {
  parkPointer();
  struct Box {
    int x, y, w, h;
    unsigned long rgb;
  };
  const Box boxes[] = {{100, 100, 200, 100, 0xC81E3C}, {400, 300, 50, 60, 0x00FF00}, {0, 0, 10, 10, 0x0000FF},
                       {1200, 760, 80, 40, 0xFFFFFF}};
  for (const Box& b : boxes) obs_->Window(b.x, b.y, b.w, b.h, b.rgb);

  auto img = desk_->Screen().Capture(Rect{});
  ASSERT_TRUE(img) << img.error().Message();
  const Image& im = **img;
  ASSERT_EQ(im.Width, kW);
  ASSERT_EQ(im.Height, kH);
  ASSERT_EQ(im.Stride, kW * 4);
  for (const Box& b : boxes) {
    SCOPED_TRACE(::testing::Message() << "box at " << b.x << "," << b.y);
    const std::pair<int, int> inside[] = {{b.x, b.y}, {b.x + b.w - 1, b.y}, {b.x + b.w / 2, b.y + b.h / 2}, {b.x, b.y + b.h - 1}};
    for (auto [x, y] : inside) EXPECT_EQ(pixel(im, x, y), rgbOf(b.rgb)) << "at " << x << "," << y;
  }
  // Between the boxes: the backdrop.
  EXPECT_EQ(pixel(im, 99, 99), rgbOf(kBackdrop));
  EXPECT_EQ(pixel(im, 300, 150), rgbOf(kBackdrop));
  EXPECT_EQ(pixel(im, 10, 0), rgbOf(kBackdrop));
  Image rgba;
  ToRGBA(im, rgba);
  for (int y = 0; y < rgba.Height; ++y)
    for (int x = 0; x < rgba.Width; ++x) ASSERT_EQ(rgba.Row(y)[4 * x + 3], 255) << "alpha at " << x << "," << y;
}

TEST_F(X11DesktopTest, CaptureRegions) {
  parkPointer();
  obs_->Window(100, 100, 200, 100, 0xC81E3C);
  struct Case {
    Rect r;
    int w, h;
    int probe_x, probe_y;  // a pixel of the image, and the screen colour expected there
    unsigned long rgb;
  };
  const Case cases[] = {
      {Rect{}, kW, kH, 100, 100, 0xC81E3C},                    // empty: the whole screen
      {Rect{5, 5, 5, 100}, kW, kH, 150, 150, 0xC81E3C},         // zero width is empty too
      {Rect{100, 100, 300, 200}, 200, 100, 199, 99, 0xC81E3C},  // exactly the window
      {Rect{90, 90, 110, 110}, 20, 20, 0, 0, kBackdrop},        // origin is the region's corner
      {Rect{90, 90, 110, 110}, 20, 20, 10, 10, 0xC81E3C},
      {Rect{1200, 700, 1400, 900}, 80, 100, 79, 99, kBackdrop},  // cut at the right and bottom
      {Rect{-50, -50, 20, 20}, 20, 20, 0, 0, kBackdrop},         // cut at the left and top
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rect " << c.r.MinX << "," << c.r.MinY << "-" << c.r.MaxX << "," << c.r.MaxY);
    auto img = desk_->Screen().Capture(c.r);
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ((*img)->Width, c.w);
    EXPECT_EQ((*img)->Height, c.h);
    EXPECT_EQ(pixel(**img, c.probe_x, c.probe_y), rgbOf(c.rgb));
  }
  for (Rect outside : {Rect{2000, 0, 2100, 100}, Rect{0, 800, 100, 900}, Rect{-100, -100, 0, 0}}) {
    auto img = desk_->Screen().Capture(outside);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().Message(), "écran introuvable (déconnecté ?)");
  }
}

TEST_F(X11DesktopTest, CaptureReusesItsImagePerSize) {
  parkPointer();
  ::Window w = obs_->Window(100, 100, 200, 100, 0xFF0000);
  const Rect r{100, 100, 300, 200};
  auto first = desk_->Screen().Capture(r);
  ASSERT_TRUE(first);
  EXPECT_EQ(pixel(**first, 50, 50), rgbOf(0xFF0000));
  obs_->Fill(w, 0x0000FF);
  auto second = desk_->Screen().Capture(r);
  ASSERT_TRUE(second);
  // The same image, overwritten by the second capture.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(pixel(**first, 50, 50), rgbOf(0x0000FF));
  auto other = desk_->Screen().Capture(Rect{100, 100, 200, 150});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->Width, 100);
  EXPECT_EQ((*other)->Height, 50);
  EXPECT_EQ(pixel(**other, 99, 49), rgbOf(0x0000FF));
}

// An image kept with its Hold stays as captured while later captures go elsewhere; more held
// images than the capture has segments for are copied instead, and dropped holds free theirs.
TEST_F(X11DesktopTest, CaptureLeavesHeldPixelsAlone) {
  parkPointer();
  ::Window w = obs_->Window(100, 100, 200, 100, 0x000000);
  const Rect r{100, 100, 300, 200};
  const unsigned long colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF};
  std::vector<Image> held;
  for (unsigned long c : colours) {
    obs_->Fill(w, c);
    auto img = desk_->Screen().Capture(r);
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ(pixel(**img, 50, 50), rgbOf(c));
    if ((*img)->Hold) {
      EXPECT_NE((*img)->View, nullptr);
      for (const Image& h : held) EXPECT_NE(h.View, (*img)->View) << "a held segment was written again";
    }
    held.push_back(**img);
  }
  std::size_t withHold = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!held[i].Hold) continue;
    ++withHold;
    EXPECT_EQ(pixel(held[i], 50, 50), rgbOf(colours[i])) << "image " << i;
  }
  EXPECT_GE(withHold, 2u);
  EXPECT_LT(withHold, held.size());  // the segments are bounded

  // Nothing held: the capture goes back to the segments it has.
  std::vector<std::uint8_t*> views;
  for (const Image& h : held) views.push_back(h.View);
  held.clear();
  obs_->Fill(w, 0xFFFFFF);
  auto again = desk_->Screen().Capture(r);
  ASSERT_TRUE(again);
  EXPECT_EQ(pixel(**again, 50, 50), rgbOf(0xFFFFFF));
  EXPECT_NE(std::find(views.begin(), views.end(), (*again)->View), views.end());
}

TEST_F(X11DesktopTest, CaptureUsesSharedMemoryOnALocalServer) {
  ASSERT_TRUE(desk_->Screen().Capture(Rect{0, 0, 64, 64}));
  auto shm = desk_->CapturesThroughSharedMemory();
  ASSERT_TRUE(shm);
  EXPECT_TRUE(*shm);
}

TEST_F(X11DesktopTest, CaptureDrawsTheCursorAtItsHotSpot) {
  ::Window w = obs_->Window(600, 400, 100, 100, 0xFF0000);
  // A 16 x 16 blue cursor whose right half is transparent, hot spot at (3, 2).
  unsigned char source[32], mask[32];
  for (int i = 0; i < 32; ++i) {
    source[i] = 0xFF;
    mask[i] = i % 2 == 0 ? 0xFF : 0x00;  // bitmaps are LSB first: the left 8 columns
  }
  Pixmap src = XCreateBitmapFromData(obs_->dpy(), obs_->root(), reinterpret_cast<char*>(source), 16, 16);
  Pixmap msk = XCreateBitmapFromData(obs_->dpy(), obs_->root(), reinterpret_cast<char*>(mask), 16, 16);
  XColor fg{}, bg{};
  fg.blue = 0xFFFF;
  fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
  Cursor cur = XCreatePixmapCursor(obs_->dpy(), src, msk, &fg, &bg, 3, 2);
  XDefineCursor(obs_->dpy(), w, cur);
  obs_->Sync();
  ASSERT_TRUE(desk_->Input().MouseMove(650, 450));

  auto img = desk_->Screen().Capture(Rect{});
  ASSERT_TRUE(img) << img.error().Message();
  const int left = 650 - 3, top = 450 - 2;  // the cursor image's corner
  EXPECT_EQ(pixel(**img, left, top), rgbOf(0x0000FF));
  EXPECT_EQ(pixel(**img, left + 7, top + 15), rgbOf(0x0000FF));
  EXPECT_EQ(pixel(**img, left + 8, top), rgbOf(0xFF0000));  // transparent half
  EXPECT_EQ(pixel(**img, left - 1, top), rgbOf(0xFF0000));
  EXPECT_EQ(pixel(**img, left, top + 16), rgbOf(0xFF0000));
  // A region that starts inside the cursor shows the same pixels at region coordinates.
  auto part = desk_->Screen().Capture(Rect{left + 4, top + 4, left + 40, top + 40});
  ASSERT_TRUE(part);
  EXPECT_EQ(pixel(**part, 0, 0), rgbOf(0x0000FF));
  EXPECT_EQ(pixel(**part, 3, 11), rgbOf(0x0000FF));
  EXPECT_EQ(pixel(**part, 4, 0), rgbOf(0xFF0000));
  XFreeCursor(obs_->dpy(), cur);
  XFreePixmap(obs_->dpy(), src);
  XFreePixmap(obs_->dpy(), msk);
}

TEST_F(X11DesktopTest, DisplaysOfASingleScreen) {
  auto list = desk_->Screen().Displays();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const Display& d = list->front();
  EXPECT_EQ(d.ID, 0);
  EXPECT_FALSE(d.Name.empty());
  EXPECT_EQ(d.GetRect(), (Rect{0, 0, kW, kH}));
}

TEST_F(X11DesktopTest, DisplaysFollowMonitorsPrimaryFirst) {
  // Two monitors side by side, the primary one on the right. The right one takes over the
  // server's only output, so the monitor the server made for it gives way.
  ::Display* x = obs_->dpy();
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(x, obs_->root());
  ASSERT_NE(res, nullptr);
  ASSERT_GE(res->noutput, 1);
  RROutput output = res->outputs[0];
  XRRFreeScreenResources(res);
  struct Mon {
    const char* name;
    int x, w;
    bool primary;
    RROutput* outputs;
    int noutput;
  };
  const Mon mons[] = {{"LV-LEFT", 0, 640, false, nullptr, 0}, {"LV-RIGHT", 640, 640, true, &output, 1}};
  for (const Mon& m : mons) {
    XRRMonitorInfo info{};
    info.name = XInternAtom(x, m.name, False);
    info.primary = m.primary;
    info.x = m.x;
    info.y = 0;
    info.width = m.w;
    info.height = kH;
    info.mwidth = m.w / 4;
    info.mheight = kH / 4;
    info.outputs = m.outputs;
    info.noutput = m.noutput;
    XRRSetMonitor(x, obs_->root(), &info);
  }
  obs_->Sync();
  auto list = desk_->Screen().Displays();
  for (const Mon& m : mons) XRRDeleteMonitor(x, obs_->root(), XInternAtom(x, m.name, False));
  obs_->Sync();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (Display{0, "LV-RIGHT", 640, 0, 640, kH, true}));
  EXPECT_EQ((*list)[1], (Display{1, "LV-LEFT", 0, 0, 640, kH, false}));
  // The primary monitor's rectangle captures its half of the screen.
  auto img = desk_->Screen().Capture((*list)[0].GetRect());
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)->Width, 640);
}

TEST_F(X11DesktopTest, CaptureFollowsTheScreenSizeItIsToldOf) {
  // The capture keeps the screen's size from the root window's ConfigureNotify events instead of
  // asking for it each time. Xvfb cannot really change size, so the notices are sent by hand:
  // one that shrinks the screen is believed; one that grows it beyond the truth makes the next
  // capture fail, and the one after asks the server again.
  ::Display* x = obs_->dpy();
  auto notice = [&](int w, int h) {
    XEvent ev{};
    ev.xconfigure.type = ConfigureNotify;
    ev.xconfigure.event = obs_->root();
    ev.xconfigure.window = obs_->root();
    ev.xconfigure.width = w;
    ev.xconfigure.height = h;
    XSendEvent(x, obs_->root(), False, StructureNotifyMask, &ev);
    obs_->Sync();
  };
  ASSERT_TRUE(desk_->Screen().Capture(Rect{}));
  notice(1024, 768);
  auto small = desk_->Screen().Capture(Rect{});
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ((*small)->Width, 1024);
  EXPECT_EQ((*small)->Height, 768);

  notice(kW + 100, kH + 100);
  EXPECT_FALSE(desk_->Screen().Capture(Rect{}));
  auto back = desk_->Screen().Capture(Rect{});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)->Width, kW);
  EXPECT_EQ((*back)->Height, kH);
}

TEST_F(X11DesktopTest, MouseMoveIsClampedToTheScreen) {
  struct Case {
    int x, y, want_x, want_y;
  };
  const Case cases[] = {{10, 20, 10, 20},         {640, 400, 640, 400},   {-5, 900, 0, kH - 1},
                        {5000, -1, kW - 1, 0},    {kW - 1, kH - 1, kW - 1, kH - 1}, {kW, kH, kW - 1, kH - 1}};
  for (const Case& c : cases) {
    ASSERT_TRUE(desk_->Input().MouseMove(c.x, c.y));
    EXPECT_EQ(obs_->Pointer(), std::make_pair(c.want_x, c.want_y)) << "move to " << c.x << "," << c.y;
  }
}

// Button events of `w`, up to and including the first release of `until` (an X button).
std::vector<std::pair<int, unsigned>> buttonsUntil(Observer& obs, ::Window w, unsigned until) {
  std::vector<std::pair<int, unsigned>> seen;
  for (int i = 0; i < 100; ++i) {
    auto ev = obs.Next(w, {ButtonPress, ButtonRelease});
    if (!ev) break;
    seen.emplace_back(ev->type, ev->xbutton.button);
    if (ev->type == ButtonRelease && ev->xbutton.button == until) break;
  }
  return seen;
}

TEST_F(X11DesktopTest, MouseButtonsReachTheWindowUnderThePointer) {
  ::Window w = obs_->Window(200, 200, 300, 300, 0x808080, ButtonPressMask | ButtonReleaseMask);
  struct Case {
    int button;
    unsigned xbutton;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{2, 3}}) {
    ASSERT_TRUE(desk_->Input().MouseButton(c.button, true, 250, 260));
    auto press = obs_->Next(w, {ButtonPress, ButtonRelease});
    ASSERT_TRUE(press);
    EXPECT_EQ(press->type, ButtonPress);
    EXPECT_EQ(press->xbutton.button, c.xbutton);
    EXPECT_EQ(press->xbutton.x_root, 250);
    EXPECT_EQ(press->xbutton.y_root, 260);
    ASSERT_TRUE(desk_->Input().MouseButton(c.button, false, 260, 270));
    auto release = obs_->Next(w, {ButtonPress, ButtonRelease});
    ASSERT_TRUE(release);
    EXPECT_EQ(release->type, ButtonRelease);
    EXPECT_EQ(release->xbutton.button, c.xbutton);
    EXPECT_EQ(release->xbutton.x_root, 260);  // the release moved the pointer first
  }
  // Extra buttons are ignored: the next event is the left click that follows them.
  EXPECT_TRUE(desk_->Input().MouseButton(3, true, 250, 250));
  EXPECT_TRUE(desk_->Input().MouseButton(4, false, 250, 250));
  EXPECT_TRUE(desk_->Input().MouseButton(-1, true, 250, 250));
  ASSERT_TRUE(desk_->Input().MouseButton(0, true, 250, 250));
  ASSERT_TRUE(desk_->Input().MouseButton(0, false, 250, 250));
  auto seen = buttonsUntil(*obs_, w, 1);
  EXPECT_EQ(seen, (std::vector<std::pair<int, unsigned>>{{ButtonPress, 1}, {ButtonRelease, 1}}));
}

TEST_F(X11DesktopTest, WheelTurnsIntoButtonClicks) {
  ::Window w = obs_->Window(200, 200, 300, 300, 0x808080, ButtonPressMask | ButtonReleaseMask);
  ASSERT_TRUE(desk_->Input().MouseMove(300, 300));
  struct Case {
    int dx, dy;
    std::vector<unsigned> clicks;
  };
  const Case cases[] = {
      {0, 120, {4}},      {0, -240, {5, 5}}, {120, 0, {7}},      {-120, 0, {6}},
      {240, 120, {4, 7, 7}},                 // vertical first, then horizontal
      {0, 0, {}},                            // nothing at all
      {0, 60, {}},        {0, 60, {4}},      // half a notch twice makes one
      {0, 90, {}},        {0, -120, {5}},    // a change of direction forgets the 90
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "wheel " << c.dx << "," << c.dy);
    ASSERT_TRUE(desk_->Input().Wheel(c.dx, c.dy));
    // A left click marks the end of what this call produced.
    ASSERT_TRUE(desk_->Input().MouseButton(0, true, 300, 300));
    ASSERT_TRUE(desk_->Input().MouseButton(0, false, 300, 300));
    std::vector<unsigned> clicks;
    for (auto [type, b] : buttonsUntil(*obs_, w, 1))
      if (type == ButtonPress && b != 1) clicks.push_back(b);
    EXPECT_EQ(clicks, c.clicks);
  }
}

// A focused window that watches key presses and releases.
class X11KeyboardTest : public X11DesktopTest {
 protected:
  void SetUp() override {
    X11DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    win_ = obs_->Window(100, 100, 400, 300, 0x404040, KeyPressMask | KeyReleaseMask);
    ASSERT_TRUE(desk_->Input().MouseMove(300, 250));
    ASSERT_TRUE(obs_->Focus(win_));
  }
  void TearDown() override {
    if (ic_ != nullptr) XDestroyIC(ic_);
    if (im_ != nullptr) XCloseIM(im_);
    X11DesktopTest::TearDown();
  }

  // An input context on the window, to read key presses the way a UTF-8 application does.
  XIC inputContext() {
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) return nullptr;
    im_ = XOpenIM(obs_->dpy(), nullptr, nullptr, nullptr);
    if (im_ == nullptr) return nullptr;
    ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win_, XNFocusWindow,
                    win_, nullptr);
    return ic_;
  }

  ::Window win_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
};

TEST_F(X11KeyboardTest, KeysArriveWithTheirEvdevKeycodes) {
  struct Case {
    const char* name;
    unsigned keycode;  // evdev + 8
  };
  const Case cases[] = {{"KeyA", 38}, {"Enter", 36}, {"ArrowUp", 111}, {"NumpadEnter", 104},
                        {"MetaLeft", 133}, {"IntlBackslash", 94}, {"Pause", 127}, {"Escape", 9}};
  for (const Case& c : cases) {
    ASSERT_TRUE(desk_->Input().Key(c.name, true));
    ASSERT_TRUE(desk_->Input().Key(c.name, false));
    auto press = obs_->Next(win_, {KeyPress, KeyRelease});
    auto release = obs_->Next(win_, {KeyPress, KeyRelease});
    ASSERT_TRUE(press && release) << c.name;
    EXPECT_EQ(press->type, KeyPress) << c.name;
    EXPECT_EQ(press->xkey.keycode, c.keycode) << c.name;
    EXPECT_EQ(release->type, KeyRelease) << c.name;
    EXPECT_EQ(release->xkey.keycode, c.keycode) << c.name;
  }
  // Names outside the table do nothing: the next event is the Escape that follows.
  for (const char* name : {"F13", "keya", "", "NumpadEqual", "MediaPlayPause"}) EXPECT_TRUE(desk_->Input().Key(name, true));
  ASSERT_TRUE(desk_->Input().Key("Escape", true));
  ASSERT_TRUE(desk_->Input().Key("Escape", false));
  auto next = obs_->Next(win_, {KeyPress, KeyRelease});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->xkey.keycode, 9u);
}

TEST_F(X11KeyboardTest, TextTypesAnyCharacter) {
  XIC ic = inputContext();
  ASSERT_NE(ic, nullptr);

  struct Case {
    const char* text;
    int presses;
    std::string want_text;
    std::vector<KeySym> want_keys;  // checked when not empty
  };
  const Case cases[] = {
      {"é€a\n", 4, "é€a", {}},
      {"Hello, World!", 13, "Hello, World!", {}},
      {"a\r\nb\tc", 5, "abc", {XK_a, XK_Return, XK_b, XK_Tab, XK_c}},
      {"日本語 ß ∑ 🙂", 9, "日本語 ß ∑ 🙂", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(desk_->Input().Text(c.text));
    Observer::Typed got = obs_->ReadTyped(win_, ic, c.presses);
    EXPECT_EQ(got.text, c.want_text);
    if (!c.want_keys.empty()) {
      EXPECT_EQ(got.keysyms, c.want_keys);
    }
  }
  EXPECT_TRUE(desk_->Input().Text(""));
}

bool keymapHas(Observer& obs, KeySym sym) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(obs.dpy(), &min, &max);
  KeySym* syms = XGetKeyboardMapping(obs.dpy(), static_cast<KeyCode>(min), max - min + 1, &per);
  bool found = false;
  for (int i = 0; i < (max - min + 1) * per; ++i) found = found || syms[i] == sym;
  XFree(syms);
  return found;
}

TEST_F(X11KeyboardTest, BorrowedKeycodesAreGivenBackAtClose) {
  const KeySym euro = 0x01000000 | 0x20AC;
  ASSERT_FALSE(keymapHas(*obs_, euro));
  ASSERT_TRUE(desk_->Input().Text("€"));
  EXPECT_TRUE(keymapHas(*obs_, euro));
  ASSERT_TRUE(desk_->Close());
  EXPECT_FALSE(keymapHas(*obs_, euro));
}

TEST_F(X11KeyboardTest, LockStateFollowsTheLockKeys) {
  auto before = desk_->Input().LockState();
  ASSERT_TRUE(before) << before.error().Message();
  struct Case {
    const char* key;
    bool Injector::Locks::*field;
  };
  for (const Case& c : {Case{"CapsLock", &Injector::Locks::Caps}, Case{"NumLock", &Injector::Locks::Num}}) {
    SCOPED_TRACE(c.key);
    const bool was = (*before).*c.field;
    ASSERT_TRUE(desk_->Input().Key(c.key, true));
    ASSERT_TRUE(desk_->Input().Key(c.key, false));
    auto after = desk_->Input().LockState();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after).*c.field, !was);
    ASSERT_TRUE(desk_->Input().Key(c.key, true));
    ASSERT_TRUE(desk_->Input().Key(c.key, false));
    auto back = desk_->Input().LockState();
    ASSERT_TRUE(back);
    EXPECT_EQ((*back).*c.field, was);
  }
}

TEST_F(X11KeyboardTest, TextIgnoresCapsLock) {
  XIC ic = inputContext();
  ASSERT_NE(ic, nullptr);
  ASSERT_TRUE(desk_->Input().Key("CapsLock", true));
  ASSERT_TRUE(desk_->Input().Key("CapsLock", false));
  // Drop the Caps Lock key events themselves.
  obs_->Next(win_, {KeyPress});
  ASSERT_TRUE(desk_->Input().Text("aB é"));
  Observer::Typed got = obs_->ReadTyped(win_, ic, 4);
  EXPECT_EQ(got.text, "aB é");
  auto locks = desk_->Input().LockState();
  ASSERT_TRUE(locks);
  EXPECT_TRUE(locks->Caps);  // still on after typing
  ASSERT_TRUE(desk_->Input().Key("CapsLock", true));
  ASSERT_TRUE(desk_->Input().Key("CapsLock", false));
}

TEST_F(X11DesktopTest, AfterCloseOnlyFeaturesClipboardAndSASAnswer) {
  Clipboard* clip = desk_->GetClipboard();
  ASSERT_NE(clip, nullptr);
  ASSERT_TRUE(clip->Set("avant"));
  const std::uint32_t seq = clip->Seq();
  ASSERT_TRUE(desk_->Close());
  ASSERT_TRUE(desk_->Close());  // again: nothing happens

  const std::string closed = "bureau fermé";
  auto expectClosed = [&](const auto& r, const char* what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().Message(), closed) << what;
  };
  expectClosed(desk_->Screen().Capture(Rect{}), "Capture");
  expectClosed(desk_->Screen().Displays(), "Displays");
  expectClosed(desk_->Input().MouseMove(1, 1), "MouseMove");
  expectClosed(desk_->Input().MouseButton(0, true, 1, 1), "MouseButton");
  expectClosed(desk_->Input().Wheel(0, 120), "Wheel");
  expectClosed(desk_->Input().Key("KeyA", true), "Key");
  expectClosed(desk_->Input().Text("a"), "Text");
  expectClosed(desk_->Input().LockState(), "LockState");
  expectClosed(desk_->CapturesThroughSharedMemory(), "CapturesThroughSharedMemory");
  expectClosed(clip->Get(), "Get");
  expectClosed(clip->Set("après"), "Set");

  // What needs no thread still answers.
  EXPECT_EQ(desk_->GetClipboard(), clip);
  EXPECT_EQ(clip->Seq(), seq);
  const Features f = desk_->GetFeatures();
  EXPECT_TRUE(f.Text);
  EXPECT_FALSE(f.SAS);
  auto sas = desk_->Input().SendSAS();
  ASSERT_FALSE(sas);
  EXPECT_NE(sas.error().Message(), closed);
  EXPECT_NE(sas.error().Message().find("Windows"), std::string::npos);
  // Ignored input never reaches a thread, so it still succeeds.
  EXPECT_TRUE(desk_->Input().Key("F13", true));
  EXPECT_TRUE(desk_->Input().MouseButton(3, true, 0, 0));
}

TEST_F(X11DesktopTest, OpenAgainAfterClose) {
  ASSERT_TRUE(desk_->Close());
  auto again = X11Desktop::Open(xvfb_->Display());
  ASSERT_TRUE(again) << again.error().Message();
  auto img = (*again)->Screen().Capture(Rect{0, 0, 8, 8});
  EXPECT_TRUE(img);
  EXPECT_NE((*again)->GetClipboard(), nullptr);
}

// Sets an environment variable for the life of the object, then puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(X11OpenTest, FailsCleanlyWithoutAServer) {
  // A display number nobody serves: no socket, no lock file.
  int free_number = 0;
  for (int n = 170; n < 270; ++n) {
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n), lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (!std::filesystem::exists(sock) && !std::filesystem::exists(lock)) {
      free_number = n;
      break;
    }
  }
  ASSERT_NE(free_number, 0);
  const std::string bogus = ":" + std::to_string(free_number);
  struct Case {
    const char* display;  // nullptr: DISPLAY unset
    const char* words;    // expected in the message
  };
  for (const Case& c : {Case{bogus.c_str(), "serveur X"}, Case{nullptr, "DISPLAY"}, Case{"", "DISPLAY"}}) {
    EnvVar env("DISPLAY", c.display);
    auto d = Open();
    ASSERT_FALSE(d) << (c.display ? c.display : "(unset)");
    EXPECT_NE(d.error().Message().find(c.words), std::string::npos) << d.error().Message();
  }
}

TEST(X11ServerLossTest, OperationsFailWhenTheServerGoesAway) {
  if (!Xvfb::Installed()) {
    GTEST_SKIP() << "Xvfb n'est pas installé";
  }
  auto x = Xvfb::Start("320x200x24");
  ASSERT_TRUE(x) << x.error().Message();
  auto d = X11Desktop::Open((*x)->Display());
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE((*d)->Screen().Capture(Rect{}));
  ASSERT_NE((*d)->GetClipboard(), nullptr);
  (*x)->Stop();
  // The process goes on; each operation reports the loss instead.
  EXPECT_FALSE((*d)->Screen().Capture(Rect{}));
  EXPECT_FALSE((*d)->Input().MouseMove(1, 1));
  EXPECT_FALSE((*d)->GetClipboard()->Set("x"));
  EXPECT_TRUE((*d)->Close());
}

}  // namespace
}  // namespace lv::platform

namespace lv::platform {
namespace {

TEST(WheelAccumulatorTest, WholeNotchesAndTheRest) {
  struct Case {
    std::vector<int> deltas;
    std::vector<int> notches;
    int rest;
  };
  const Case cases[] = {
      {{120}, {1}, 0},
      {{-240}, {-2}, 0},
      {{2400}, {20}, 0},
      {{30, 30, 30, 30}, {0, 0, 0, 1}, 0},
      {{100, 100}, {0, 1}, 80},
      {{-50, -100}, {0, -1}, -30},
      {{90, -30}, {0, 0}, -30},  // turning back drops the 90
      {{250, -10}, {2, 0}, -10},
      {{0}, {0}, 0},
  };
  for (const Case& c : cases) {
    WheelAccumulator acc;
    std::vector<int> got;
    for (int d : c.deltas) got.push_back(acc.Add(d));
    EXPECT_EQ(got, c.notches);
    EXPECT_EQ(acc.Rest(), c.rest);
  }
}

}  // namespace
}  // namespace lv::platform
