// The agent's only window onto the interactive desktop: a screen to capture (with its
// displays), input to inject and a clipboard, handed out together by each platform's desktop.
// Coordinates crossing this interface are pixels relative to the top-left corner of the
// virtual screen (the bounding box of every monitor).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace lv::platform {

using base::Error;
using base::Result;
using base::Status;

struct Rect {
  int MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;

  bool Empty() const { return MinX >= MaxX || MinY >= MaxY; }
  int Dx() const { return MaxX - MinX; }
  int Dy() const { return MaxY - MinY; }
  Rect Intersect(const Rect& o) const {
    Rect r{std::max(MinX, o.MinX), std::max(MinY, o.MinY), std::min(MaxX, o.MaxX), std::min(MaxY, o.MaxY)};
    if (r.Empty()) return Rect{};
    return r;
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Where a capturer's images of one region changed from capture to capture, as far as it knows
// (a compositor's damage): each step leads from the image with serial From to the next one of
// the list, the last to the image that carries the log, and the two differ only within Rects.
struct ChangeLog {
  struct Step {
    std::uint64_t From = 0;
    std::vector<Rect> Rects;
  };
  std::vector<Step> Steps;  // oldest first

  // The rectangles outside which the image with serial `self` equals the one with serial
  // `from`: none when they are the same image, nullopt when the log does not reach back to it.
  // Past kMaxRects rectangles, their bounding box.
  static constexpr std::size_t kMaxRects = 64;
  std::optional<std::vector<Rect>> Since(std::uint64_t from, std::uint64_t self) const;
};

// How the 4 bytes of a pixel are laid out in memory. RGBA: red, green, blue, alpha. BGRX: blue,
// green, red and a byte to ignore, the layout of 24-bit X servers and of Windows bitmaps, handed
// on as captured so that nobody converts a frame only to have the JPEG encoder convert it back.
enum class PixelFormat : std::uint8_t { RGBA, BGRX };

// 4 bytes per pixel in `Format`, rows `Stride` bytes apart; origin (0, 0). The pixels are the
// image's own (`Pix`) or, for a capture, borrowed from where the capture put them (`View`,
// valid until the next capture of the same desktop). A capture may also hand out `Hold`: for
// as long as a copy of it is kept, the borrowed pixels stay where they are and unchanged, and
// later captures go elsewhere, so the holder may keep the image without copying it.
struct Image {
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  PixelFormat Format = PixelFormat::RGBA;
  std::vector<std::uint8_t> Pix;
  std::uint8_t* View = nullptr;
  std::shared_ptr<const void> Hold;
  // A capture's number among the captures of its region (0: not known) and where it changed
  // from the ones before it (may be null).
  std::uint64_t Serial = 0;
  std::shared_ptr<const ChangeLog> Changes;

  std::uint8_t* Data() { return View != nullptr ? View : Pix.data(); }
  const std::uint8_t* Data() const { return View != nullptr ? View : Pix.data(); }
  std::uint8_t* Row(int y) { return Data() + static_cast<std::size_t>(y) * Stride; }
  const std::uint8_t* Row(int y) const { return Data() + static_cast<std::size_t>(y) * Stride; }
  // Owned, packed pixels; reallocates only when the size changes.
  // (Judged by the buffer, not by the fields, which a Borrow may have changed.)
  void Resize(int w, int h) {
    View = nullptr;
    Hold.reset();
    Serial = 0;
    Changes.reset();
    Width = w;
    Height = h;
    Stride = w * 4;
    const std::size_t n = static_cast<std::size_t>(Stride) * h;
    if (Pix.size() != n) Pix.assign(n, 0);
  }
  // Borrowed pixels: nothing is copied, `Pix` is left alone for a later Resize.
  void Borrow(std::uint8_t* pixels, int w, int h, int stride, PixelFormat f,
              std::shared_ptr<const void> hold = nullptr) {
    View = pixels;
    Hold = std::move(hold);
    Serial = 0;
    Changes.reset();
    Width = w;
    Height = h;
    Stride = stride;
    Format = f;
  }
};

// The colour of pixel (x, y) as 0xRRGGBB, whatever the image's format.
std::uint32_t PixelRGB(const Image& img, int x, int y);

struct Display {
  int ID = 0;
  std::string Name;
  int X = 0, Y = 0, W = 0, H = 0;
  bool Primary = false;

  Rect GetRect() const { return Rect{X, Y, X + W, Y + H}; }
  friend bool operator==(const Display&, const Display&) = default;
};

// Primary first, then smaller X, then smaller Y (stable); IDs renumbered from 0.
std::vector<Display> SortDisplays(std::vector<Display> list);

// The region a capture of `r` copies from a virtual screen of w x h pixels: the whole screen
// for an empty `r`, otherwise `r` cut to the screen. Fails with "aucun écran" when the screen
// has no pixels and with "écran introuvable (déconnecté ?)" when `r` lies entirely outside it.
Result<Rect> CaptureRegion(const Rect& r, int w, int h);

// Longest clipboard text read or written, in bytes of UTF-8.
inline constexpr std::size_t kMaxClipboardText = 1 << 20;

struct Features {
  bool Text = false;  // arbitrary Unicode text can be typed
  bool SAS = false;   // the secure attention sequence can be requested
};

// The screen: captures and the list of monitors.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // An empty rectangle asks for the whole virtual screen; others are intersected with it.
  // The image belongs to the capturer and is overwritten by the next Capture.
  virtual Result<const Image*> Capture(const Rect& r) = 0;
  virtual Result<std::vector<Display>> Displays() = 0;
};

// The pointer and the keyboard. Keys are named by their position ("KeyA", "ArrowUp"); mouse
// buttons are numbered as browsers do (0 left, 1 middle, 2 right).
class Injector {
 public:
  virtual ~Injector() = default;
  virtual Status Key(std::string_view name, bool down) = 0;
  struct Locks {
    bool Caps = false;
    bool Num = false;
  };
  virtual Result<Locks> LockState() = 0;
  virtual Status MouseButton(int button, bool down, int x, int y) = 0;
  virtual Status MouseMove(int x, int y) = 0;
  virtual Status SendSAS() = 0;
  virtual Status Text(std::string_view text) = 0;
  virtual Status Wheel(int dx, int dy) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<std::string> Get() = 0;
  // Advances whenever the clipboard's content changes owner.
  virtual std::uint32_t Seq() = 0;
  virtual Status Set(std::string_view text) = 0;
};

// One platform's interactive desktop, as `Open` gives it: it hands out its screen, its input
// and its clipboard, which live as long as it does. After Close every operation that needs the
// desktop fails with "bureau fermé"; GetFeatures, GetClipboard and SendSAS keep answering.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Capturer& Screen() = 0;
  virtual Injector& Input() = 0;
  virtual Clipboard* GetClipboard() = 0;  // nullptr when there is none
  virtual Features GetFeatures() = 0;
  virtual Status Close() = 0;
};

using DesktopPtr = std::unique_ptr<Desktop>;
using OpenFunc = std::function<Result<DesktopPtr>()>;

// Opens the interactive desktop of this platform (X11 on Linux, Win32 on Windows).
Result<DesktopPtr> Open();

// "bureau fermé": every operation needing a desktop thread after Close.
Error ClosedDesktopError();

}  // namespace lv::platform
