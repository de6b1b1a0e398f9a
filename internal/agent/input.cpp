// The reading loop and what it drives: input, displays and the clipboard.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "internal/agent/session.h"
#include "internal/base/bigendian.h"
#include "internal/platform/keymap.h"

namespace lv::agent {

using namespace std::chrono;

namespace {

proto::Display toProto(const platform::Display& d) {
  return proto::Display{static_cast<std::uint32_t>(d.ID), d.Name, d.X, d.Y, d.W, d.H, d.Primary};
}

// Left, middle and right: the only buttons a desktop acts on.
constexpr int kLastButton = 2;

// Clamped while still 64-bit, so a huge delta becomes the nearest limit instead of wrapping in the
// cast to int.
int clampWheel(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, -kMaxWheel, kMaxWheel)); }

// Input that waited longer than this in the connection is no longer what the operator means:
// the page has long stopped showing a live picture, and may have declared the session over.
constexpr std::chrono::seconds kStaleInput{3};
// How often the run watch looks at the clock: far below kStaleInput, so that a gap of
// kStaleInput between two looks can only mean that the process was held still.
constexpr std::chrono::milliseconds kRunWatchTick{200};
// The reading of what piled up while the process was held: bounded in time and in messages,
// since a viewer that keeps sending (an upload) keeps the backlog full.
constexpr std::chrono::seconds kBacklogTime{1};
constexpr int kBacklogMessages = 100000;

// Tells whether this process was held still (stopped by a signal, frozen under a debugger,
// its machine suspended): a thread that looks at the steady clock every tick sees a gap far
// beyond its tick. A message carries no sending time, so this is what tells a key that waited
// in the socket for a minute from one typed just now. It reads the real steady clock, not
// base::Clock: it is about the process running, which a test's fake clock does not model.
class RunWatch {
 public:
  RunWatch() : task_([this](std::stop_token st) { loop(st); }) {}
  ~RunWatch() {
    task_.request_stop();
    wake_.notify_all();
  }
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  // Whether the process was held still by more than kStaleInput since the previous call (the
  // first call: since the watch started). A gap is counted once, by whichever of this call and
  // the watch's thread sees it first.
  bool HeldSinceLastLook() {
    std::lock_guard lk(mu_);
    const auto t = std::chrono::steady_clock::now();
    bool held = holds_ != seenHolds_;
    if (t - lastLook_ > kStaleInput) {
      held = true;
      lastLook_ = t;
    }
    seenHolds_ = holds_;
    return held;
  }

 private:
  void loop(const std::stop_token& st) {
    std::mutex waitMu;
    std::unique_lock wl(waitMu);
    while (!st.stop_requested()) {
      wake_.wait_for(wl, st, kRunWatchTick, [] { return false; });
      std::lock_guard lk(mu_);
      const auto t = std::chrono::steady_clock::now();
      if (t - lastLook_ > kStaleInput) ++holds_;
      lastLook_ = t;
    }
  }

  std::mutex mu_;
  std::chrono::steady_clock::time_point lastLook_ = std::chrono::steady_clock::now();
  std::uint64_t holds_ = 0, seenHolds_ = 0;
  std::condition_variable_any wake_;
  std::jthread task_;  // last: it starts once everything above exists
};

// Messages read in pieces: a read that ends at its deadline in the middle of a message loses
// nothing, and the next call goes on where it stopped (proto::Read would leave the stream
// between two halves of a message).
class messageReader {
 public:
  explicit messageReader(net::Stream& s) : s_(s) {}

  base::Result<proto::Message> Next() {
    while (head_ < proto::kHeaderSize) {
      auto n = s_.Read(std::span(header_).subspan(head_));
      if (!n) return cut(n.error());
      head_ += *n;
    }
    if (!sized_) {
      const std::uint32_t len = base::GetU32(header_.data() + 1);
      if (len > proto::kMaxPayload) return base::Failf("message trop volumineux ({} octets)", len);
      msg_.type = proto::Type{header_[0]};
      msg_.payload.resize(len);
      got_ = 0;
      sized_ = true;
    }
    while (got_ < msg_.payload.size()) {
      auto n = s_.Read(std::span(msg_.payload).subspan(got_));
      if (!n) return cut(n.error());
      got_ += *n;
    }
    head_ = 0;
    sized_ = false;
    return std::exchange(msg_, proto::Message{});
  }

 private:
  // The end of the stream in the middle of a message cuts it in two.
  std::unexpected<base::Error> cut(const base::Error& e) const {
    if (e.Is(base::ErrorKind::eof) && head_ > 0) return base::Fail(base::UnexpectedEofError());
    return base::Fail(e);
  }

  net::Stream& s_;
  std::array<std::uint8_t, proto::kHeaderSize> header_{};
  std::size_t head_ = 0, got_ = 0;
  bool sized_ = false;
  proto::Message msg_;
};

}  // namespace

void session::readLoop() {
  RunWatch watch;
  messageReader in(conn);

  // After the process was held still, what piled up meanwhile is read at once: everything is
  // handled as usual but input, which waited at least as long as the process was held, maybe
  // behind the viewer's closing of the session. It is dropped. False once the connection ended.
  auto readBacklog = [&](proto::Message m) {
    int dropped = 0;
    bool open = true;
    const base::TimePoint until = base::Clock::now() + kBacklogTime;
    (void)conn.SetReadDeadline(base::Clock::now());  // only what has already arrived
    for (int i = 1;; ++i) {
      if (m.type == proto::TypeInput) {
        ++dropped;
      } else {
        handle(m);
      }
      if (i >= kBacklogMessages || base::Clock::now() >= until) break;
      auto next = in.Next();
      if (!next) {
        open = next.error().Is(base::ErrorKind::timeout);
        break;
      }
      m = std::move(*next);
    }
    if (dropped > 0) a.logf("entrées en attente ignorées après un arrêt de l'agent : {}", dropped);
    return open;
  };

  for (;;) {
    (void)conn.SetReadDeadline(base::Clock::now() + kReadSilence);
    auto m = in.Next();
    if (!m) return;
    if (watch.HeldSinceLastLook()) {
      if (!readBacklog(std::move(*m))) return;
      continue;
    }
    handle(*m);
  }
}

// An unknown type, or a payload that does not decode here, is dropped and the reading loop goes
// on.
void session::handle(const proto::Message& m) {
  const Config& cfg = a.Config;
  auto t = m.type;
  if (t == proto::TypePing) {
    (void)w.Write(proto::TypePong);
  } else if (t == proto::TypeFrameAck) {
    frames.OnAck();
  } else if (t == proto::TypeSettings) {
    if (auto s = proto::Unmarshal<proto::Settings>(m.payload)) frames.Store(*s);
  } else if (t == proto::TypeRefresh) {
    frames.Refresh();
  } else if (t == proto::TypeSelectDisplay) {
    if (auto s = proto::Unmarshal<proto::SelectDisplay>(m.payload)) selectDisplay(s->Display);
  } else if (t == proto::TypeInput) {
    if (cfg.DisableInput) return;
    if (auto in = proto::Unmarshal<proto::Input>(m.payload)) input(*in);
  } else if (t == proto::TypeListDir || t == proto::TypeDownload || t == proto::TypeFileData ||
             t == proto::TypeFileEnd || t == proto::TypeUploadBegin || t == proto::TypeMkdir ||
             t == proto::TypeCancelDownload) {
    if (cfg.DisableFiles) {
      // Refused file data gets no answer; the other file messages each get the error, so a stream
      // of data does not repeat it.
      if (t != proto::TypeFileData) (void)w.JSON(proto::TypeError, proto::ErrFilesDisabled());
      return;
    }
    files->fileMsg(t, m.payload);
  } else if (t == proto::TypeClipboard) {
    if (auto c = proto::Unmarshal<proto::Clipboard>(m.payload)) setClipboard(c->Text);
  }
}

void session::input(const proto::Input& in) {
  // Held across both the injection and the bookkeeping: releaseAll cannot slip between a press and
  // its insertion, which would leave that press down after the release.
  std::lock_guard lk(inMu);
  const std::string& k = in.T;
  if (k == "mm") {
    auto [x, y] = toDesktop(in.X, in.Y);
    // Kept for releaseLocked, which has no coordinates of its own when it lets the buttons go.
    lastX = x, lastY = y;
    (void)injector->MouseMove(x, y);
  } else if (k == "md" || k == "mu") {
    auto [x, y] = toDesktop(in.X, in.Y);
    lastX = x, lastY = y;
    // A plain cast would turn 4294967296 into 0, the left button; clamped, it becomes 2147483647
    // and stays out of range.
    int b = static_cast<int>(std::clamp<std::int64_t>(in.B, INT32_MIN, INT32_MAX));
    bool down = k == "md";
    auto st = injector->MouseButton(b, down, x, y);
    // Only a button that really went down is released later.
    if (!down) {
      buttons.erase(b);
    } else if (st && b >= 0 && b <= kLastButton) {
      buttons.insert(b);
    }
  } else if (k == "wh") {
    (void)injector->Wheel(clampWheel(in.DX), clampWheel(in.DY));
  } else if (k == "kd" || k == "ku") {
    bool down = k == "kd";
    // Done before the key goes down, so that the key is typed under the viewer's lock state.
    if (down && in.Locks) syncLocks(*in.Locks, in.Code);
    auto st = injector->Key(in.Code, down);
    // Only a key of the table that the desktop took is released later: a viewer cannot fill
    // the set with names that press nothing.
    if (!down) {
      keys.erase(in.Code);
    } else if (st && platform::LookupKey(in.Code) != nullptr) {
      keys.insert(in.Code);
    }
  } else if (k == "text") {
    // Text over the limit is dropped whole, not cut.
    if (in.Text.size() <= kMaxTypedText) (void)injector->Text(in.Text);
  } else if (k == "cad") {
    if (auto st = injector->SendSAS(); !st) a.logf("Ctrl+Alt+Suppr : {}", st.error().Message());
    // Recorded whether or not the sequence could be sent.
    a.audit(auditBase("ctrl_alt_del"));
  } else if (k == "release") {
    releaseLocked();
  }
}

// Bit 0 of `l` is the wanted Caps Lock state, bit 1 that of Num Lock. Each lock that differs is
// tapped once, since a tap toggles it: with l = 2, Caps on and Num off, both are tapped.
void session::syncLocks(std::int64_t l, const std::string& code) {
  // The press that follows toggles the lock itself; a tap here as well could undo it.
  if (code == "CapsLock" || code == "NumLock") return;
  auto st = injector->LockState();
  if (!st) return;
  if (st->Caps != ((l & 1) != 0)) {
    (void)injector->Key("CapsLock", true);
    (void)injector->Key("CapsLock", false);
  }
  if (st->Num != ((l & 2) != 0)) {
    (void)injector->Key("NumLock", true);
    (void)injector->Key("NumLock", false);
  }
}

// The caller holds inMu. Emptying both sets makes a second call send nothing.
void session::releaseLocked() {
  if (injector == nullptr) return;
  for (const auto& name : keys) (void)injector->Key(name, false);
  for (int b : buttons) (void)injector->MouseButton(b, false, lastX, lastY);
  keys.clear();
  buttons.clear();
}

// For callers that do not hold inMu; input() already does and goes straight to releaseLocked.
void session::releaseAll() {
  std::lock_guard lk(inMu);
  releaseLocked();
}

// Viewer coordinates count from the captured region's corner. For a display at X = 1920 and 1280
// wide, x = 1300 is held to 1279 and gives 3199, the last column, and x = -5 gives 1920. Without a
// region they are desktop coordinates already and are only narrowed to int.
std::pair<int, int> session::toDesktop(std::int64_t x, std::int64_t y) {
  std::lock_guard lk(dispMu);
  if (region.Empty()) {
    return {static_cast<int>(std::clamp<std::int64_t>(x, INT32_MIN, INT32_MAX)),
            static_cast<int>(std::clamp<std::int64_t>(y, INT32_MIN, INT32_MAX))};
  }
  auto cx = std::clamp<std::int64_t>(x, 0, region.Dx() - 1);
  auto cy = std::clamp<std::int64_t>(y, 0, region.Dy() - 1);
  return {region.MinX + static_cast<int>(cx), region.MinY + static_cast<int>(cy)};
}

void session::initDisplays() {
  auto list = desk->Screen().Displays();
  std::lock_guard lk(dispMu);
  if (!list || list->empty()) {
    displays.reset();
    current = -1;
    region = {};
    return;
  }
  displays = std::move(*list);
  // -1 means no particular display, with an empty region; a lone display needs no choice, and with
  // several the first is taken.
  current = displays->size() == 1 ? -1 : 0;
  applyLocked();
}

// The caller holds dispMu. Must follow each change of `displays` or `current`, since `region` is
// derived from them; an index outside the list falls back to -1.
void session::applyLocked() {
  if (!displays || current < 0 || current >= static_cast<int>(displays->size())) {
    current = -1;
    region = {};
    return;
  }
  const auto& d = (*displays)[static_cast<std::size_t>(current)];
  int x0 = d.X, x1 = d.X + d.W, y0 = d.Y, y1 = d.Y + d.H;
  region = platform::Rect{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

platform::Rect session::captureRegion() {
  std::lock_guard lk(dispMu);
  return region;
}

proto::Displays session::displayInfo() {
  std::lock_guard lk(dispMu);
  proto::Displays out;
  if (displays) {
    for (const auto& d : *displays) out.List.push_back(toProto(d));
  }
  out.Current = current;
  return out;
}

void session::selectDisplay(std::int64_t i) {
  {
    std::lock_guard lk(dispMu);
    std::int64_t n = displays ? static_cast<std::int64_t>(displays->size()) : 0;
    // With two displays, -1, 0 and 1 are accepted; -1 goes back to no particular display.
    if (i < -1 || i >= n) return;
    current = static_cast<int>(i);
    applyLocked();
  }
  // dispMu is released by now, because displayInfo takes it again.
  frames.Refresh();
  (void)w.JSON(proto::TypeDisplays, displayInfo());
}

void session::checkDisplays() {
  auto list = desk->Screen().Displays();
  // A listing that fails or comes back empty keeps the displays already known.
  if (!list || list->empty()) return;
  {
    std::lock_guard lk(dispMu);
    if (displays && *displays == *list) return;
    displays = std::move(*list);
    // The cast keeps the comparison signed: against an unsigned size, -1 would count as huge and
    // become 0. With three displays and current = 2, losing one gives 0; losing two gives 0 here,
    // then -1 below.
    if (current >= static_cast<int>(displays->size())) current = 0;
    if (displays->size() == 1) current = -1;
    applyLocked();
  }
  frames.Refresh();
  (void)w.JSON(proto::TypeDisplays, displayInfo());
}

void session::clipboardLoop(platform::Clipboard* clip) {
  {
    std::lock_guard lk(clipMu);
    // The starting point: what the clipboard held before the loop is not sent until it changes.
    clipSeq = clip->Seq();
  }
  while (!done.WaitFor(kClipboardPoll)) {
    // Read before the text, so a change that comes in between shows up as a new number at the next
    // poll.
    std::uint32_t seq = clip->Seq();
    {
      std::lock_guard lk(clipMu);
      bool changed = seq != clipSeq;
      clipSeq = seq;
      if (!changed) continue;
    }
    auto text = clip->Get();
    if (!text || text->empty() || text->size() > platform::kMaxClipboardText) continue;
    {
      std::lock_guard lk(clipMu);
      // Stops echoes that the sequence number misses: if setClipboard runs just after `seq` was
      // read, clipSeq differs from it and the text looks changed, but it equals clipLast and is
      // not sent back.
      bool same = *text == clipLast;
      clipLast = *text;
      if (same) continue;
    }
    (void)w.JSON(proto::TypeClipboard, proto::Clipboard{*text});
  }
}

void session::setClipboard(const std::string& text) {
  const Config& cfg = a.Config;
  platform::Clipboard* clip = desk->GetClipboard();
  // Disabling input also stops the viewer from writing to the clipboard.
  if (clip == nullptr || cfg.DisableClipboard || cfg.DisableInput || text.size() > platform::kMaxClipboardText) return;
  std::lock_guard lk(clipMu);
  if (text == clipLast) return;
  if (auto st = clip->Set(text); !st) {
    a.logf("presse-papiers : {}", st.error().Message());
    return;
  }
  // Updated only once the write succeeded, so the same text can be tried again after a failure.
  // Taking the new sequence number keeps clipboardLoop from treating this write as a local change.
  clipLast = text;
  clipSeq = clip->Seq();
}

}  // namespace lv::agent
