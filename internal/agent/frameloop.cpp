// The frame task: pacing, the window of frames in flight, automatic quality, refinement.
#include <algorithm>

#include "internal/agent/frameloop.h"

namespace lv::agent {

using namespace std::chrono;

nanoseconds frameInterval(int fps) { return nanoseconds(1'000'000'000LL / std::max(fps, 1)); }

int adjustAutoQ(int q, nanoseconds delay) {
  if (delay > milliseconds(400)) {
    q -= 15;
  } else if (delay > milliseconds(200)) {
    q -= 5;
  } else if (delay < milliseconds(90)) {
    q += 2;
  }
  return std::clamp(q, 30, 80);
}

int adjustAutoQ(int q, nanoseconds delay, nanoseconds linkTime) {
  int next = adjustAutoQ(q, delay);
  if (linkTime > milliseconds(300)) {
    next = std::min(next, q - 10);
  } else if (linkTime > milliseconds(100)) {
    next = std::min(next, q);
  }
  return std::clamp(next, 30, 80);
}

bool LinkRate::Delivered(std::size_t bytes, base::TimePoint sent, base::TimePoint acked) {
  const bool queued = lastAck_ > sent;
  const auto from = std::max(sent, lastAck_);
  lastAck_ = std::max(lastAck_, acked);
  // The sample: sampleBytes delivered from `start` to `acked`.
  double sampleBytes = static_cast<double>(bytes);
  base::TimePoint start = from;
  if (!queued) {
    run_.clear();
  } else {
    run_.push_back({from, bytes});
    while (run_.size() > 1 && acked - run_[1].from >= kRateSpan) run_.pop_front();
    if (run_.size() > 64) run_.pop_front();
    start = run_.front().from;
    if (acked - start < kRateSpan) return queued;  // too short a stretch yet
    sampleBytes = 0;
    for (const Queued& q : run_) sampleBytes += static_cast<double>(q.bytes);
  }
  const double secs = duration<double>(acked - start).count();
  if (secs < 1e-4 || sampleBytes == 0) return queued;  // nothing measurable
  samples_.push_back({acked, sampleBytes / secs});
  while (samples_.size() > 4 && acked - samples_.front().at > seconds(2)) samples_.pop_front();
  if (samples_.size() > 64) samples_.pop_front();
  return queued;
}

double LinkRate::BytesPerSecond() const {
  double best = 0;
  for (const Sample& s : samples_) best = std::max(best, s.rate);
  return best;
}

bool LinkRate::Allows(std::size_t inFlight, nanoseconds budget) const {
  const double rate = BytesPerSecond();
  if (inFlight == 0 || rate <= 0) return true;
  return static_cast<double>(inFlight) <= rate * duration<double>(budget).count();
}

void VideoRate::Acked(double linkBytesPerSecond, nanoseconds delay, bool linkFull) {
  const double link = linkBytesPerSecond * 8;
  if (link <= 0) {
    bps_ = 0;
  } else if (linkFull || delay > 2 * kLinkBudget) {
    // The link is full, and its estimate true.
    bps_ = link < kVideoBelow ? link * 3 / 4 : 0;
  } else if (bps_ > 0 && delay < kLinkBudget) {
    // (The probing alone never ends video: only a measured link rate does.)
    bps_ = std::min(bps_ + bps_ / 16, kVideoBelow * 3 / 4);
  }
}

std::int64_t FrameLoop::refinePart() {
  std::lock_guard lk(slotMu_);
  const double rate = rate_.BytesPerSecond();
  if (!pace_ || rate <= 0) return 0;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(rate * duration<double>(kLinkBudget).count() /
                                                               kRefineBytesPerPixel));
}

bool FrameLoop::mayTake() const {
  if (slotsTaken_ >= kFramesInFlight) return false;
  return !pace_ || rate_.Allows(inFlightBytes_, kLinkBudget);
}

bool FrameLoop::takeSlot(const base::Context& ctx) {
  base::CancelHook hook(ctx, [this] {
    std::lock_guard l(slotMu_);
    slotCv_.notify_all();
  });
  std::unique_lock lk(slotMu_);
  // Held back by the pacing: what is on its way already fills the link.
  waitedForLink_ = pace_ && !rate_.Allows(inFlightBytes_, kLinkBudget);
  slotCv_.wait(lk, [&] { return mayTake() || ctx.Done(); });
  if (!mayTake()) return false;
  ++slotsTaken_;
  return true;
}

void FrameLoop::releaseSlot() {
  if (slotsTaken_ > 0) {
    --slotsTaken_;
    slotCv_.notify_one();
  }
}

void FrameLoop::freeSlot() {
  std::lock_guard lk(slotMu_);
  releaseSlot();
}

void FrameLoop::resetWindow() {
  {
    std::lock_guard lk(sentMu_);
    sent_.clear();
  }
  std::lock_guard lk(slotMu_);
  slotsTaken_ = 0;
  inFlightBytes_ = 0;
  slotCv_.notify_all();
}

void FrameLoop::OnAck() {
  Sent f;
  {
    std::lock_guard lk(sentMu_);
    if (sent_.empty()) return;
    f = sent_.front();
    sent_.pop_front();
  }
  const auto now = base::Clock::now();
  nanoseconds linkTime{0};  // with pacing: how long the frame alone held the link
  {
    // The frame leaves the window: its bytes, what it tells of the link, its slot.
    std::lock_guard lk(slotMu_);
    inFlightBytes_ -= std::min(inFlightBytes_, f.bytes);
    const bool queued = rate_.Delivered(f.bytes, f.at, now);
    const double bps = rate_.BytesPerSecond();
    video_.Acked(bps, now - f.at, queued && (f.waited || f.bytes >= kVideoSampleBytes));
    videoBps_ = video_.BitsPerSecond();
    if (pace_ && bps > 0) linkTime = duration_cast<nanoseconds>(duration<double>(static_cast<double>(f.bytes) / bps));
    releaseSlot();
  }
  if (quality_.load() != 0) return;
  autoQ_ = adjustAutoQ(autoQ_.load(), now - f.at, linkTime);
}

void FrameLoop::Store(const proto::Settings& s) {
  if (s.Quality == 0 || (s.Quality >= 10 && s.Quality <= 95)) quality_ = static_cast<int>(s.Quality);
  if (s.FPS >= 1 && s.FPS <= 30) fps_ = static_cast<int>(s.FPS);
  // Every message says all the codecs the viewer decodes: none named, JPEG only.
  codecs_ = proto::CodecBits(s.Codecs);
  PaceByThroughput(s.Pace);
}

void FrameLoop::Run(const base::Context& done, CaptureSource::Lease& screen, encoder& enc, proto::Writer& w,
                    const Hooks& hooks) {
  base::TimePoint lastFrame{};  // long ago
  base::TimePoint lastCheck = base::Clock::now();
  int idle = 0;
  bool refining = true;  // the refinement may have more to send
  unsigned moving = 0;   // turns that found the screen moving
  bool first = true;
  // Bounded by the session: every wait below ends when `done` fires.
  while (!done.Done()) {
    auto interval = frameInterval(fps_.load());
    if (idle > kIdleTurns) interval = std::max<nanoseconds>(interval, kIdleInterval);
    auto since = base::Clock::now() - lastFrame;
    if (since < interval) {
      if (done.WaitFor(interval - since)) return;
    }

    auto slotCtx = base::Context::WithTimeout(done, kWindowStall);
    if (!takeSlot(slotCtx)) {
      if (done.Done()) return;
      resetWindow();
      refresh_ = true;
      continue;
    }

    auto now = base::Clock::now();
    bool full = first ? true : refresh_.exchange(false);
    int q = quality_.load();
    if (q == 0) q = autoQ_.load();
    enc.setCodecs(codecs_.load());
    enc.setVideoRate(videoBps_.load());
    base::Result<std::optional<base::Bytes>> encoded = std::nullopt;
    // While the screen moves, one turn in kRefineMovingEvery refines what has come to rest, if
    // anything has, instead of taking a new image.
    bool rested = false;
    if (!first && !full && idle == 0 && ++moving % kRefineMovingEvery == 0) {
      if (const std::int64_t part = refinePart(); part > 0) {
        auto refined = enc.refine(std::max(q, kRefineQuality), part, kRefineRestFrames);
        rested = refined && *refined;
        if (rested) encoded = std::move(refined);
      }
    }
    if (first) {
      // The image captured for the welcome.
      encoded = enc.encode(q, full);
    } else if (!rested) {
      if (now - lastCheck > seconds(3)) {
        lastCheck = base::Clock::now();
        hooks.checkDisplays();
      }
      auto st = screen.WithCapture(hooks.region(),
                                    [&](const platform::Image& img) { encoded = enc.encode(img, q, full); });
      if (!st) {
        freeSlot();
        if (st.error().Is(base::ErrorKind::closed)) {
          // The desktop will not come back (the display server went away): the session ends,
          // rather than trying again for ever.
          hooks.lost(st.error());
          return;
        }
        hooks.log("capture : " + st.error().Message());
        if (done.WaitFor(kCaptureRetry)) return;
        lastFrame = now;
        continue;
      }
    }

    std::optional<base::Bytes> payload;
    if (encoded && *encoded) {
      payload = std::move(**encoded);
      idle = 0;
      refining = true;
    } else {
      // (At a quality of the refinement's or above, only what went below it is sent again: the
      // video's tiles, or those of a lower quality chosen earlier.) Part after part, while the
      // screen stays still, until nothing is left below that quality.
      if (idle >= kRefineAfter && refining) {
        auto refined = enc.refine(std::max(q, kRefineQuality), refinePart());
        if (refined && *refined) {
          payload = std::move(**refined);
        } else {
          // Done, or failed: nothing more until the screen changes again.
          refining = false;
          if (!refined) hooks.log("affinage : " + refined.error().Message());
        }
      }
      ++idle;
    }
    if (!encoded) hooks.log("encodage : " + encoded.error().Message());

    if (payload) {
      {
        std::lock_guard lk(slotMu_);
        inFlightBytes_ += payload->size();
      }
      {
        std::lock_guard lk(sentMu_);
        sent_.push_back({base::Clock::now(), payload->size(), waitedForLink_});
      }
      if (!w.Write(proto::TypeFrame, *payload)) return;
    } else {
      freeSlot();
    }
    lastFrame = now;
    first = false;
  }
}

}  // namespace lv::agent
