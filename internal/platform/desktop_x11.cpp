/*
 * Forwards each desktop operation to a worker thread that owns its X connection. Open starts the
 * capture worker, then the input worker, then the clipboard; each worker's start callback opens
 * its connection and stores the capturer or injector in the desktop. ScreenPart and InputPart wrap
 * a call in a lambda, hand it to their worker and return its result, answering without the worker
 * where no X request is needed. Close stops both workers and the clipboard, and later forwarded
 * calls fail.
 */
#include "internal/platform/desktop_x11.h"

#include <algorithm>

#include "internal/platform/clipboard_x11.h"
#include "internal/platform/keymap.h"
#include "internal/platform/utf8.h"
#include "internal/platform/x11_parts.h"

namespace lv::platform {

int WheelAccumulator::Add(int delta) {
  // A zero delta matches neither case, so it leaves the rest alone.
  if ((delta > 0 && rest_ < 0) || (delta < 0 && rest_ > 0)) rest_ = 0;
  // Amounts are limited upstream; stay clear of overflow whatever arrives.
  const long long sum = static_cast<long long>(rest_) + delta;
  const long long notches = sum / kNotch;  // truncates toward zero: the rest keeps the sign
  // Deltas -50 then -100 make -150: one notch of -1 is sent and -30 is kept.
  rest_ = static_cast<int>(sum - notches * kNotch);
  // Notches beyond the limit are dropped, not carried over, because rest_ was already reduced by
  // the full count.
  return static_cast<int>(std::clamp<long long>(notches, -1'000'000, 1'000'000));
}

X11Desktop::X11Desktop() = default;

// Members are destroyed in reverse order, the capturer and injector before their workers, so the
// threads must be stopped first.
X11Desktop::~X11Desktop() { Close(); }

Result<std::unique_ptr<X11Desktop>> X11Desktop::Open(const std::string& display) {
  auto d = std::unique_ptr<X11Desktop>(new X11Desktop());
  // The callbacks outlive this function. The desktop stays at one heap address when its unique_ptr
  // moves to the caller, so the raw pointer remains good.
  X11Desktop* self = d.get();
  Worker::Options cap;
  cap.start = [self, display]() -> Status {
    auto c = X11Capture::Open(display);
    if (!c) return base::Fail(c.error());
    self->capturer_ = std::move(*c);
    return {};
  };
  cap.finish = [self] { self->capturer_->Shutdown(); };
  cap.watch = [self] { return self->capturer_->Fd(); };
  cap.ready = [self] { self->capturer_->DropEvents(); };
  if (auto st = d->cap_.Start(std::move(cap)); !st) return base::Fail(st.error());

  Worker::Options in;
  in.start = [self, display]() -> Status {
    auto i = X11Input::Open(display);
    if (!i) return base::Fail(i.error());
    self->injector_ = std::move(*i);
    return {};
  };
  in.finish = [self] { self->injector_->Shutdown(); };
  in.watch = [self] { return self->injector_->Fd(); };
  in.ready = [self] { self->injector_->DropEvents(); };
  in.tick = std::chrono::milliseconds(500);
  in.on_tick = [self] { self->injector_->Idle(); };
  if (auto st = d->in_.Start(std::move(in)); !st) {
    d->cap_.Stop();
    return base::Fail(st.error());
  }

  d->clip_ = X11Clipboard::Start(display);
  return d;
}

Status X11Desktop::Close() {
  // Serialises concurrent closes. clip_ is closed but not reset, so pointers from GetClipboard
  // last as long as the desktop.
  std::lock_guard lk(close_mu_);
  cap_.Stop();
  in_.Stop();
  if (clip_) clip_->Close();
  return {};
}

Clipboard* X11Desktop::GetClipboard() { return clip_.get(); }

Result<const Image*> X11Desktop::ScreenPart::Capture(const Rect& r) {
  // Capturing r by reference relies on Call returning only once the job is done.
  return d_.cap_.Call<const Image*>([&] { return d_.capturer_->Capture(r); });
}

Result<std::vector<Display>> X11Desktop::ScreenPart::Displays() {
  auto list = d_.cap_.Call<std::vector<Display>>([&] { return d_.capturer_->Displays(); });
  if (!list) return list;
  // Sorting needs no connection, so it runs on the caller's thread.
  return SortDisplays(std::move(*list));
}

Result<bool> X11Desktop::CapturesThroughSharedMemory() {
  return cap_.Call<bool>([&] { return Result<bool>(capturer_->SharedMemory()); });
}

Status X11Desktop::InputPart::Key(std::string_view name, bool down) {
  const KeyDef* k = LookupKey(name);
  if (k == nullptr) return {};  // keys we do not know are ignored, without bothering the thread
  return d_.in_.Do([&] { return d_.injector_->Key(X11Keycode(*k), down); });
}

Result<Injector::Locks> X11Desktop::InputPart::LockState() {
  return d_.in_.Call<Locks>([&] { return d_.injector_->LockState(); });
}

Status X11Desktop::InputPart::MouseButton(int button, bool down, int x, int y) {
  // Browser numbering: 0 left, 1 middle, 2 right; X numbers them 1, 2, 3. No extra buttons.
  if (button < 0 || button > 2) return {};
  const unsigned xbutton = static_cast<unsigned>(button) + 1;
  return d_.in_.Do([&] { return d_.injector_->Button(xbutton, down, x, y); });
}

Status X11Desktop::InputPart::MouseMove(int x, int y) {
  return d_.in_.Do([&] { return d_.injector_->Move(x, y); });
}

Status X11Desktop::InputPart::SendSAS() {
  return base::Fail(
      "la séquence sécurisée Ctrl+Alt+Suppr est propre à Windows : elle n'existe pas sur un bureau X11");
}

Status X11Desktop::InputPart::Text(std::string_view text) {
  // Decoded on the caller's thread; the job borrows chars from this stack frame until Do returns.
  std::u32string chars = DecodeUTF8(text);
  return d_.in_.Do([&] { return d_.injector_->Text(chars); });
}

Status X11Desktop::InputPart::Wheel(int dx, int dy) {
  return d_.in_.Do([&] { return d_.injector_->Wheel(dx, dy); });
}

}  // namespace lv::platform
