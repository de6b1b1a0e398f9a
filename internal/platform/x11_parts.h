// The halves of the X11 desktop that live on its threads: each object is created, used and
// shut down on one thread, with its own connection.
#pragma once


#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/sync.h"
#include "internal/platform/desktop_x11.h"
#include "internal/platform/platform.h"
#include "internal/platform/x11_headers.h"
#include "internal/platform/xconn.h"

namespace lv::platform {


// Screen capture and monitor listing (the capture thread).
class X11Capture {
 public:
  static base::Result<std::unique_ptr<X11Capture>> Open(const std::string& display);
  ~X11Capture();

  base::Result<const Image*> Capture(const Rect& r);
  base::Result<std::vector<Display>> Displays();
  bool SharedMemory() const { return shm_usable_; }
  int Fd() const { return conn_ ? conn_->fd() : -1; }
  // Reads what the server sent: the root window's size changes, nothing else is kept.
  void DropEvents();
  // Frees the server-side resources and the connection; the last image stays readable.
  void Shutdown();

 private:
  explicit X11Capture(std::unique_ptr<XConn> c) : conn_(std::move(c)) {}
  // A shared-memory segment the server copies the screen into. The mapping lives as long as
  // `mem` has holders: this capture and any image handed out with it as its Hold.
  struct Segment {
    XShmSegmentInfo info{};
    XImage* img = nullptr;  // describes the segment's pixels; they are not its own
    std::shared_ptr<void> mem;
  };
  base::Result<Rect> screenRect();
  void releaseShm();
  Segment* freeSegment(int w, int h);
  base::Status grab(const Rect& region);
  void convert(XImage* im);
  // `pixels` (w x h, rows `stride` bytes apart) copied into the capture's own image.
  void keep(const std::uint8_t* pixels, std::size_t stride, int w, int h, PixelFormat f);
  void drawCursor(const Rect& region);

  std::unique_ptr<XConn> conn_;
  bool shm_usable_ = false;
  bool xfixes_ = false;
  bool monitors_ = false;  // RandR 1.5 monitor list
  // The root window's size, asked once and then followed through its ConfigureNotify events,
  // so that a capture costs no round trip for it.
  std::optional<Rect> screen_;
  // Captures alternate between segments nobody else holds, so a frame encoder keeps the last
  // capture it encoded as its reference without a copy. Several sessions watching one screen
  // each hold one; past kMaxSegments held at once, captures are copied instead.
  static constexpr std::size_t kMaxSegments = 4;
  std::vector<std::unique_ptr<Segment>> segments_;  // at fixed addresses: each XImage points at its info
  std::unique_ptr<Image> img_;
};

// Mouse and keyboard injection through XTest (the input thread).
class X11Input {
 public:
  static base::Result<std::unique_ptr<X11Input>> Open(const std::string& display);
  ~X11Input();

  base::Status Move(int x, int y);
  base::Status Button(unsigned xbutton, bool down, int x, int y);
  base::Status Wheel(int dx, int dy);
  base::Status Key(int keycode, bool down);
  base::Status Text(std::u32string_view text);
  base::Result<Injector::Locks> LockState();
  // Gives spare keycodes borrowed by Text back once typing has been quiet for a while.
  void Idle();
  // Gives every borrowed keycode back and closes the connection.
  void Shutdown();
  int Fd() const { return conn_ ? conn_->fd() : -1; }
  void DropEvents() { DropXEvents(conn_.get()); }

 private:
  static constexpr std::size_t kNever = static_cast<std::size_t>(-1);
  // A keycode borrowed for characters the map lacks: its first level types sym[0], its second
  // (with Shift) sym[1]; NoSymbol where nothing is mapped.
  struct Spare {
    int keycode = 0;
    KeySym sym[2] = {NoSymbol, NoSymbol};
    base::TimePoint used_at[2]{};
    std::size_t next_use[2] = {kNever, kNever};  // where the text being typed needs it again
  };
  // One character of a text to type: a key of the map itself, or a character for a spare.
  struct Stroke {
    int keycode = 0;
    bool shift = false;
    KeySym missing = NoSymbol;   // a character the map lacks, which needs a spare
    std::size_t again = kNever;  // where the same character comes next
  };
  explicit X11Input(std::unique_ptr<XConn> c) : conn_(std::move(c)) {}
  base::Status movePointer(int x, int y);
  void clickRepeat(unsigned xbutton, int count);
  void refreshMap();
  KeySym symAt(int keycode, int index) const;
  bool findKey(KeySym sym, int& keycode, bool& shift) const;
  void forgetTakenSpares();
  std::size_t mapBatch(const std::vector<Stroke>& strokes, std::size_t from);
  void writeSpares(const std::vector<const Spare*>& changed);
  void tap(int keycode, bool shift);
  bool capsLocked();
  void restoreSpares(bool all);

  std::unique_ptr<XConn> conn_;
  int min_keycode_ = 8, max_keycode_ = 255;
  int per_ = 0;  // keysyms per keycode in map_
  std::vector<KeySym> map_;
  std::vector<Spare> spares_;
  int shift_keycode_ = 0;
  WheelAccumulator wheel_v_, wheel_h_;
};

}  // namespace lv::platform
