// The Wayland desktop: monitors from a remote-desktop session, their pictures from PipeWire,
// put side by side as the session lays them out, with the pointer drawn in; input and the
// clipboard through the session.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/platform/dbus_linux.h"
#include "internal/platform/desktop_x11.h"
#include "internal/platform/keymap.h"
#include "internal/platform/pipewire_linux.h"
#include "internal/platform/pixels.h"
#include "internal/platform/utf8.h"
#include "internal/platform/wayland_linux.h"

namespace lv::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstFrameTimeout = 2500ms;
constexpr auto kFirstFrameNudge = 500ms;
// A new stream whose first frame never comes (Mutter sent it before the stream was linked, and
// nothing has changed since) is given up for a new session, this many times in all.
constexpr int kSessionTries = 3;
// A frame of a 60 Hz compositor and some.
constexpr auto kRepickWait = 25ms;
// Captures alternate between buffers nobody else holds, so a frame encoder keeps the last one
// it encoded as its reference without a copy; past this many held at once, one more is made.
constexpr std::size_t kMaxBuffers = 4;

// Linux input codes of the mouse buttons, in the browser's order (left, middle, right).
constexpr int kButtons[] = {0x110, 0x112, 0x111};

// The X keysym that types `c`: Latin-1 as itself, the rest of Unicode in the 0x01000000 plane;
// a few control characters as the keys that type them.
std::uint32_t keysymFor(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return 0xff0d;  // Return
    case U'\t':
      return 0xff09;  // Tab
    case U'\b':
      return 0xff08;  // BackSpace
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<std::uint32_t>(c);
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

// Printable ASCII and the keys that type line feeds and tabs: on the keyboard of every
// Latin-script map the agent is likely to meet.
bool inEveryKeymap(char32_t c) { return (c >= 0x20 && c <= 0x7e) || c == U'\n' || c == U'\r' || c == U'\t' || c == U'\b'; }

Error lostError(WaylandSession& s) {
  std::string why;
  s.Lost(&why);
  if (why.empty()) why = "session Wayland terminée";
  return Error(why, base::ErrorKind::closed);
}

class WaylandDesktop final : public Desktop {
 public:
  // The buffers never move: last_ points at one of them.
  explicit WaylandDesktop(SessionFunc reopen) : reopen_(std::move(reopen)) { buffers_.reserve(kMaxBuffers); }
  ~WaylandDesktop() override { Close(); }

  // Takes `session` over and reads its streams; a session whose streams send no first frame
  // is replaced by a new one (reopen_), up to kSessionTries sessions in all.
  base::Status attach(std::unique_ptr<WaylandSession> session) {
    base::Status st = attachOnce(std::move(session));
    for (int i = 1; i < kSessionTries && !st && st.error().Is(base::ErrorKind::timeout) && reopen_; ++i) {
      base::Log().Printf("bureau Wayland : {} ; nouvelle session", st.error().Message());
      streams_.clear();
      core_.reset();
      session_->Close();
      auto fresh = reopen_();
      if (!fresh) return base::Fail(fresh.error());
      st = attachOnce(std::move(*fresh));
    }
    return st;
  }

  base::Status attachOnce(std::unique_ptr<WaylandSession> session) {
    session_ = std::move(session);
    auto fd = session_->PipeWireFd();
    if (!fd) return base::Fail(fd.error());
    {
      // A root worker reaches the user's PipeWire as the user, as it did the bus.
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      dbus::ActAs as(dbus::SessionOwner(runtime != nullptr ? runtime : ""));
      auto core = PipeWireCore::Connect(*fd);
      if (!core) return base::Fail(core.error());
      core_ = std::move(*core);
    }
    monitors_ = session_->Streams();
    if (monitors_.empty()) return base::Fail("aucun écran");
    streams_.clear();
    for (const WaylandStream& m : monitors_) {
      auto s = PipeWireStream::Open(*core_, m.Node);
      if (!s) return base::Fail(s.error());
      streams_.push_back(std::move(*s));
    }
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      // A compositor with nothing to redraw may send a new stream its first frame only at its
      // next change: a pointer nudged there and back is one (the pointer stays where it was).
      if (!streams_[i]->WaitFirstFrame(kFirstFrameNudge)) {
        (void)session_->PointerMotionRelative(1, 0);
        (void)session_->PointerMotionRelative(-1, 0);
      }
      if (auto st = streams_[i]->WaitFirstFrame(kFirstFrameTimeout); !st) {
        if (session_->Lost()) return base::Fail(lostError(*session_));
        return base::Fail(Error(fmt::format("écran {} : {}", monitors_[i].Name, st.error().Message()), base::ErrorKind::timeout));
      }
    }
    layout();
    buffers_.clear();
    last_ = nullptr;
    return {};
  }

  Capturer& Screen() override { return screen_; }
  Injector& Input() override { return input_; }
  Clipboard* GetClipboard() override { return clip_; }
  Features GetFeatures() override { return Features{.Text = true, .SAS = false}; }
  Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    streams_.clear();
    core_.reset();
    if (session_) session_->Close();
    return {};
  }

  void setClipboard() { clip_ = session_->GetClipboard(); }

 private:
  // A capture buffer: the pixels of one region, and what they show of each stream.
  struct Buffer {
    std::shared_ptr<std::vector<std::uint8_t>> mem;
    Rect region;
    std::vector<std::uint64_t> serial;  // per stream: the frame copied in, 0 for none
    Rect cursor;                        // where the pointer was drawn, region pixels
  };

  // Monitor places in virtual-screen pixels: the layout moved so that its top-left is (0, 0).
  // A monitor is as many pixels as its frames have. The session places monitors in its own
  // units, which a scaled monitor makes smaller than its pixels (the portal's logical
  // coordinates): places are scaled by the first monitor's ratio, and pointer positions by
  // each monitor's own (scale_).
  void layout() {
    int minX = monitors_[0].X, minY = monitors_[0].Y;
    for (const auto& m : monitors_) {
      minX = std::min(minX, m.X);
      minY = std::min(minY, m.Y);
    }
    rects_.clear();
    scale_.clear();
    width_ = height_ = 0;
    double place = 1;
    for (std::size_t i = 0; i < monitors_.size(); ++i) {
      const WaylandStream& m = monitors_[i];
      int fw = m.W, fh = m.H;
      (void)streams_[i]->WithFrame([&](const StreamFrame& f) {
        fw = f.Width;
        fh = f.Height;
      });
      const double sx = m.W > 0 ? static_cast<double>(fw) / m.W : 1, sy = m.H > 0 ? static_cast<double>(fh) / m.H : 1;
      if (i == 0) place = sx;
      const int x = static_cast<int>((m.X - minX) * place + 0.5), y = static_cast<int>((m.Y - minY) * place + 0.5);
      Rect r{x, y, x + fw, y + fh};
      rects_.push_back(r);
      scale_.push_back({sx, sy});
      width_ = std::max(width_, r.MaxX);
      height_ = std::max(height_, r.MaxY);
    }
  }

  base::Status usable() {
    if (closed_) return base::Fail(ClosedDesktopError());
    if (broken_) return base::Fail(*broken_);
    bool ended = session_->Lost() || core_->Lost();
    for (auto& s : streams_) ended = ended || s->Ended();
    // A monitor going away ends its stream and the session with it; the change of monitors
    // is announced beside, perhaps a moment later.
    for (int i = 0; i < 20 && ended && !session_->MonitorsChanged(); ++i) std::this_thread::sleep_for(10ms);
    if (ended && !session_->MonitorsChanged()) return base::Fail(lostError(*session_));
    if (session_->MonitorsChanged()) {
      // Monitors came or went: a new session records the new set. Without one the desktop
      // is over, as when it was lost.
      streams_.clear();
      core_.reset();
      session_->Close();
      auto fresh = reopen_();
      base::Status st = fresh ? attach(std::move(*fresh)) : base::Status(base::Fail(fresh.error()));
      if (!st) {
        broken_ = Error("écrans changés : " + st.error().Message(), base::ErrorKind::closed);
        return base::Fail(*broken_);
      }
      clip_ = session_->GetClipboard();
    }
    return {};
  }

  Buffer* freeBuffer(const Rect& region) {
    for (auto& b : buffers_) {
      if (b.region == region && b.mem.use_count() == 1) return &b;
    }
    for (auto& b : buffers_) {
      if (b.mem.use_count() == 1) {
        b = Buffer{};
        return &b;
      }
    }
    if (buffers_.size() < kMaxBuffers) return &buffers_.emplace_back();  // within the reserved room
    return nullptr;
  }

  // Brings `b` to the streams' newest frames over `region`, copying only what changed since
  // what it holds, and draws the pointer in.
  void update(Buffer& b, const Rect& region) {
    const int w = region.Dx(), h = region.Dy();
    const std::size_t stride = static_cast<std::size_t>(w) * 4;
    if (!b.mem || b.region != region) {
      b.mem = std::make_shared<std::vector<std::uint8_t>>(stride * h, 0);  // gaps between monitors stay black
      b.region = region;
      b.serial.assign(streams_.size(), 0);
      b.cursor = Rect{};
    }
    b.serial.resize(streams_.size(), 0);
    std::uint8_t* dst = b.mem->data();
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      const Rect mon = rects_[i];
      const Rect part = mon.Intersect(region);
      if (part.Empty()) continue;
      // The pointer drawn last time covers what was below it.
      std::vector<Rect> extra;
      if (!b.cursor.Empty()) {
        extra.push_back(Rect{b.cursor.MinX + region.MinX, b.cursor.MinY + region.MinY, b.cursor.MaxX + region.MinX,
                             b.cursor.MaxY + region.MinY});
      }
      // What changed is asked of the stream, then the frame copied; a frame arriving in
      // between makes it ask again, and after a few such races the whole part is copied.
      bool done = false;
      for (int attempt = 0; attempt < 4 && !done; ++attempt) {
        std::vector<Rect> dirty = extra;
        const std::uint64_t before = newestSerial(i);
        std::optional<std::vector<Rect>> since;
        if (b.serial[i] != 0 && attempt < 3) since = streams_[i]->ChangedSince(b.serial[i]);
        if (since) {
          for (const Rect& d : *since) dirty.push_back(Rect{d.MinX + mon.MinX, d.MinY + mon.MinY, d.MaxX + mon.MinX, d.MaxY + mon.MinY});
        } else {
          dirty.push_back(part);
        }
        (void)streams_[i]->WithFrame([&](const StreamFrame& f) {
          if (since && f.Serial != before) return;  // newer than what `since` describes
          for (const Rect& d0 : dirty) {
            // Cut to the monitor, the region and what the frame has.
            Rect d = d0.Intersect(part).Intersect(Rect{mon.MinX, mon.MinY, mon.MinX + f.Width, mon.MinY + f.Height});
            if (d.Empty()) continue;
            const std::size_t n = static_cast<std::size_t>(d.Dx()) * 4;
            for (int y = d.MinY; y < d.MaxY; ++y) {
              const std::uint8_t* from =
                  f.Data + static_cast<std::size_t>(y - mon.MinY) * f.Stride + 4 * static_cast<std::size_t>(d.MinX - mon.MinX);
              std::uint8_t* to =
                  dst + static_cast<std::size_t>(y - region.MinY) * stride + 4 * static_cast<std::size_t>(d.MinX - region.MinX);
              std::memcpy(to, from, n);
            }
          }
          b.serial[i] = f.Serial;
          done = true;
        });
        if (!done && !since) break;  // no frame at all
      }
    }
    b.cursor = Rect{};
    Image view;
    view.Borrow(dst, w, h, static_cast<int>(stride), PixelFormat::BGRX);
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      StreamCursor c = streams_[i]->Cursor();
      if (!c.Visible || c.W <= 0 || c.H <= 0 || c.ARGB.size() < static_cast<std::size_t>(c.W) * c.H) continue;
      const int x = rects_[i].MinX + c.X - c.HotX - region.MinX;
      const int y = rects_[i].MinY + c.Y - c.HotY - region.MinY;
      BlendCursor(view, x, y, c.W, c.H, c.ARGB.data());
      b.cursor = Rect{x, y, x + c.W, y + c.H}.Intersect(Rect{0, 0, w, h});
      break;  // one pointer
    }
  }

  std::uint64_t newestSerial(std::size_t i) {
    std::uint64_t serial = 0;
    (void)streams_[i]->WithFrame([&](const StreamFrame& f) { serial = f.Serial; });
    return serial;
  }

  // What the streams have shown so far, to tell whether a capture would show anything new:
  // read without copying a frame or the pointer's image.
  std::vector<std::uint64_t> state(const Rect& region) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (rects_[i].Intersect(region).Empty()) continue;
      out.insert(out.end(), {i, streams_[i]->Version()});
    }
    return out;
  }

  // Records where this capture differs from the one before it of the same region: what the
  // streams say changed since, and where the pointer was and is.
  // `serials`: the frame each stream's part of the capture shows.
  void logStep(const Rect& region, const Rect& cursor, std::vector<std::uint64_t> serials) {
    const std::uint64_t from = serial_;
    ++serial_;
    if (logRegion_ != region || from == 0) {
      steps_.clear();
    } else {
      ChangeLog::Step step{from, {}};
      const Rect whole{0, 0, region.Dx(), region.Dy()};
      for (std::size_t i = 0; i < streams_.size(); ++i) {
        const Rect part = rects_[i].Intersect(region);
        if (part.Empty()) continue;
        const Rect mon = rects_[i];
        std::optional<std::vector<Rect>> since;
        if (i < logSerials_.size() && logSerials_[i] != 0) since = streams_[i]->ChangedSince(logSerials_[i]);
        if (!since) {
          step.Rects.push_back(Rect{part.MinX - region.MinX, part.MinY - region.MinY, part.MaxX - region.MinX, part.MaxY - region.MinY});
          continue;
        }
        for (const Rect& d : *since) {
          const Rect v = Rect{d.MinX + mon.MinX, d.MinY + mon.MinY, d.MaxX + mon.MinX, d.MaxY + mon.MinY}.Intersect(part);
          if (!v.Empty()) step.Rects.push_back(Rect{v.MinX - region.MinX, v.MinY - region.MinY, v.MaxX - region.MinX, v.MaxY - region.MinY});
        }
      }
      for (const Rect& c : {logCursor_, cursor}) {
        if (!c.Intersect(whole).Empty()) step.Rects.push_back(c.Intersect(whole));
      }
      steps_.push_back(std::move(step));
      if (steps_.size() > kLogSteps) steps_.erase(steps_.begin());
    }
    logRegion_ = region;
    logSerials_ = std::move(serials);
    logCursor_ = cursor;
    auto log = std::make_shared<ChangeLog>();
    log->Steps = steps_;
    log_ = std::move(log);
  }

  base::Result<const Image*> capture(const Rect& r) {
    std::lock_guard lk(mu_);
    if (auto st = usable(); !st) return base::Fail(st.error());
    auto region = CaptureRegion(r, width_, height_);
    if (!region) return base::Fail(region.error());
    std::vector<std::uint64_t> now = state(*region);
    // Nothing new since the last capture of this region: the same pixels again.
    if (last_ != nullptr && last_->region == *region && now == lastState_) {
      img_.Borrow(last_->mem->data(), region->Dx(), region->Dy(), region->Dx() * 4, PixelFormat::BGRX,
                  std::shared_ptr<const void>(last_->mem, last_->mem->data()));
      img_.Serial = serial_;
      img_.Changes = log_;
      return &img_;
    }
    img_.Hold.reset();
    Buffer* b = freeBuffer(*region);
    Buffer spare;
    if (b == nullptr) b = &spare;  // every buffer held: a fresh one, not kept
    update(*b, *region);
    img_.Borrow(b->mem->data(), region->Dx(), region->Dy(), region->Dx() * 4, PixelFormat::BGRX,
                std::shared_ptr<const void>(b->mem, b->mem->data()));
    last_ = b == &spare ? nullptr : b;
    lastState_ = std::move(now);
    logStep(*region, b->cursor, b->serial);
    img_.Serial = serial_;
    img_.Changes = log_;
    return &img_;
  }

  base::Result<std::vector<Display>> displays() {
    std::lock_guard lk(mu_);
    if (auto st = usable(); !st) return base::Fail(st.error());
    std::vector<Display> list;
    for (std::size_t i = 0; i < monitors_.size(); ++i) {
      const Rect& r = rects_[i];
      list.push_back(Display{0, monitors_[i].Name, r.MinX, r.MinY, r.Dx(), r.Dy(), monitors_[i].Primary});
    }
    return SortDisplays(std::move(list));
  }

  // The monitor under virtual-screen point (x, y), the nearest one when it falls between them,
  // and the point in its own pixels.
  base::Status moveTo(int x, int y) {
    std::size_t best = 0;
    long long bestDist = -1;
    for (std::size_t i = 0; i < rects_.size(); ++i) {
      const Rect& r = rects_[i];
      const long long dx = x < r.MinX ? r.MinX - x : (x >= r.MaxX ? x - r.MaxX + 1 : 0);
      const long long dy = y < r.MinY ? r.MinY - y : (y >= r.MaxY ? y - r.MaxY + 1 : 0);
      const long long d = dx * dx + dy * dy;
      if (bestDist < 0 || d < bestDist) {
        best = i;
        bestDist = d;
      }
    }
    const Rect& r = rects_[best];
    const int lx = std::clamp(x, r.MinX, r.MaxX - 1) - r.MinX;
    const int ly = std::clamp(y, r.MinY, r.MaxY - 1) - r.MinY;
    const auto [sx, sy] = scale_[best];
    auto st = session_->PointerMotionAbsolute(monitors_[best], lx / sx, ly / sy);
    if (st) pointer_ = std::pair{x, y};
    return st;
  }

  template <typename F>
  base::Status input(F&& f) {
    std::unique_lock lk(mu_);
    if (closed_) return base::Fail(ClosedDesktopError());
    if (broken_) return base::Fail(*broken_);
    if (session_->Lost()) return base::Fail(lostError(*session_));
    return f();
  }

  class ScreenPart final : public Capturer {
   public:
    explicit ScreenPart(WaylandDesktop& d) : d_(d) {}
    Result<const Image*> Capture(const Rect& r) override { return d_.capture(r); }
    Result<std::vector<Display>> Displays() override { return d_.displays(); }

   private:
    WaylandDesktop& d_;
  };
  class InputPart final : public Injector {
   public:
    explicit InputPart(WaylandDesktop& d) : d_(d) {}
    Status Key(std::string_view name, bool down) override {
      const KeyDef* k = LookupKey(name);
      if (k == nullptr || k->evdev == 0) return {};  // keys we do not know are ignored
      return d_.input([&] { return d_.session_->KeyboardKeycode(k->evdev, down); });
    }
    Result<Locks> LockState() override {
      std::unique_lock lk(d_.mu_);
      if (d_.closed_) return base::Fail(ClosedDesktopError());
      return d_.session_->LockState();
    }
    Status MouseButton(int button, bool down, int x, int y) override {
      if (button < 0 || button > 2) return {};
      // The press or release happens where the viewer clicked. Mutter finds the window under
      // a pointer that moved at its next frame: a press sent at once after the move would go
      // to whatever was under the pointer before, so it waits for that frame (without holding
      // up captures meanwhile).
      bool moved = false;
      auto st = d_.input([&]() -> base::Status {
        moved = !d_.pointer_ || d_.pointer_->first != x || d_.pointer_->second != y;
        return d_.moveTo(x, y);
      });
      if (!st) return st;
      if (moved) std::this_thread::sleep_for(kRepickWait);
      return d_.input([&] { return d_.session_->PointerButton(kButtons[button], down); });
    }
    Status MouseMove(int x, int y) override {
      return d_.input([&] { return d_.moveTo(x, y); });
    }
    Status SendSAS() override {
      return base::Fail(
          "la séquence sécurisée Ctrl+Alt+Suppr est propre à Windows : elle n'existe pas sur un bureau Wayland");
    }
    Status Text(std::string_view text) override {
      std::u32string chars = DecodeUTF8(text);
      return d_.input([&]() -> base::Status {
        // Mutter types a keysym only when the keyboard map has it: what every map has goes
        // as keysyms, runs of other characters are pasted (where the session has a clipboard).
        const bool paste = d_.session_->GetClipboard() != nullptr;
        std::u32string run;
        auto flush = [&]() -> base::Status {
          if (run.empty()) return {};
          std::string utf8;
          for (char32_t r : run) AppendUTF8(utf8, r);
          auto st = d_.session_->PasteText(utf8);
          run.clear();
          return st;
        };
        for (char32_t c : chars) {
          if (paste && !inEveryKeymap(c)) {
            run.push_back(c);
            continue;
          }
          if (auto st = flush(); !st) return st;
          const std::uint32_t sym = keysymFor(c);
          if (auto st = d_.session_->KeyboardKeysym(sym, true); !st) return st;
          if (auto st = d_.session_->KeyboardKeysym(sym, false); !st) return st;
        }
        return flush();
      });
    }
    Status Wheel(int dx, int dy) override {
      return d_.input([&]() -> base::Status {
        // Positive amounts scroll up and right, as on X11; Wayland counts down and right.
        const int v = d_.wheelV_.Add(dy), h = d_.wheelH_.Add(dx);
        if (v != 0) {
          if (auto st = d_.session_->PointerAxisDiscrete(0, -v); !st) return st;
        }
        if (h != 0) return d_.session_->PointerAxisDiscrete(1, h);
        return {};
      });
    }

   private:
    WaylandDesktop& d_;
  };

  SessionFunc reopen_;
  std::mutex mu_;  // everything below; captures, listings and input take turns
  bool closed_ = false;
  std::optional<Error> broken_;  // set when the session could not follow a change of monitors
  std::unique_ptr<WaylandSession> session_;
  std::unique_ptr<PipeWireCore> core_;
  std::vector<WaylandStream> monitors_;
  std::vector<std::unique_ptr<PipeWireStream>> streams_;  // one per monitor, same order
  std::vector<Rect> rects_;                               // likewise, virtual-screen pixels
  std::vector<std::pair<double, double>> scale_;          // likewise, frame pixels per session unit
  int width_ = 0, height_ = 0;
  std::vector<Buffer> buffers_;
  Buffer* last_ = nullptr;  // the buffer of the last capture (it may since have been reused)
  std::vector<std::uint64_t> lastState_;
  // The captures' change log: serials count the captures, the steps lead from one to the next.
  static constexpr std::size_t kLogSteps = 32;
  std::uint64_t serial_ = 0;
  Rect logRegion_;
  std::vector<std::uint64_t> logSerials_;  // per stream: the frame the last capture showed
  Rect logCursor_;
  std::vector<ChangeLog::Step> steps_;
  std::shared_ptr<const ChangeLog> log_;
  Image img_;
  Clipboard* clip_ = nullptr;
  WheelAccumulator wheelV_, wheelH_;
  std::optional<std::pair<int, int>> pointer_;  // where the pointer was last sent
  ScreenPart screen_{*this};
  InputPart input_{*this};
};

}  // namespace

base::Result<DesktopPtr> OpenWaylandDesktop(std::unique_ptr<WaylandSession> session, SessionFunc reopen) {
  auto d = std::make_unique<WaylandDesktop>(std::move(reopen));
  if (auto st = d->attach(std::move(session)); !st) {
    d->Close();
    return base::Fail(st.error());
  }
  d->setClipboard();
  return DesktopPtr(std::move(d));
}

}  // namespace lv::platform
