// The X11 desktop: the screen, pointer, keyboard and clipboard of one X display, each
// driven from a thread of its own with a connection of its own (capture, input, clipboard).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/platform.h"
#include "internal/platform/worker.h"

namespace lv::platform {

// Wheel amounts come in 120ths of a notch (a classic wheel sends 120 per notch, a smooth
// one smaller steps); X only knows whole notches, as clicks of buttons 4 to 7. Add returns
// the whole notches to send for `delta` (signed) and keeps the rest for the next call; a
// change of direction drops what was kept.
class WheelAccumulator {
 public:
  static constexpr int kNotch = 120;
  int Add(int delta);
  int Rest() const { return rest_; }

 private:
  int rest_ = 0;
};

class X11Capture;
class X11Input;
class X11Clipboard;

// The desktop of one X display: a screen and an input, each with a thread and a connection of
// its own, and the clipboard's own thread (see X11Clipboard).
class X11Desktop final : public Desktop {
 public:
  // Connects to `display` (the DISPLAY syntax, ":0"). Fails when the server cannot be
  // reached; a clipboard that cannot start leaves the desktop without one.
  static Result<std::unique_ptr<X11Desktop>> Open(const std::string& display);
  ~X11Desktop() override;

  Capturer& Screen() override { return screen_; }
  Injector& Input() override { return input_; }
  Clipboard* GetClipboard() override;
  Features GetFeatures() override { return Features{.Text = true, .SAS = false}; }
  Status Close() override;

  // Whether captures read the screen through shared memory (false after falling back to
  // plain image requests, e.g. on a server on another machine).
  Result<bool> CapturesThroughSharedMemory();

 private:
  // Each part forwards to its thread.
  class ScreenPart final : public Capturer {
   public:
    explicit ScreenPart(X11Desktop& d) : d_(d) {}
    Result<const Image*> Capture(const Rect& r) override;
    Result<std::vector<Display>> Displays() override;

   private:
    X11Desktop& d_;
  };
  class InputPart final : public Injector {
   public:
    explicit InputPart(X11Desktop& d) : d_(d) {}
    Status Key(std::string_view name, bool down) override;
    Result<Locks> LockState() override;
    Status MouseButton(int button, bool down, int x, int y) override;
    Status MouseMove(int x, int y) override;
    Status SendSAS() override;
    Status Text(std::string_view text) override;
    Status Wheel(int dx, int dy) override;

   private:
    X11Desktop& d_;
  };

  X11Desktop();

  Worker cap_, in_;
  std::unique_ptr<X11Capture> capturer_;  // used only on cap_
  std::unique_ptr<X11Input> injector_;    // used only on in_
  std::unique_ptr<X11Clipboard> clip_;
  std::mutex close_mu_;
  ScreenPart screen_{*this};
  InputPart input_{*this};
};

}  // namespace lv::platform
