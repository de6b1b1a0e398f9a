// The frame task: pacing, the window of frames in flight, automatic quality, refinement.
#include <algorithm>

#include "internal/agent/session.h"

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

bool session::takeSlot(const base::Context& ctx) {
  base::CancelHook hook(ctx, [this] {
    std::lock_guard l(slotMu);
    slotCv.notify_all();
  });
  std::unique_lock lk(slotMu);
  slotCv.wait(lk, [&] { return slotsTaken < kFramesInFlight || ctx.Done(); });
  if (slotsTaken >= kFramesInFlight) return false;
  ++slotsTaken;
  return true;
}

void session::freeSlot() {
  std::lock_guard lk(slotMu);
  if (slotsTaken > 0) {
    --slotsTaken;
    slotCv.notify_one();
  }
}

void session::resetWindow() {
  {
    std::lock_guard lk(sentMu);
    sent.clear();
  }
  std::lock_guard lk(slotMu);
  slotsTaken = 0;
  slotCv.notify_all();
}

void session::onAck() {
  base::TimePoint t0;
  {
    std::lock_guard lk(sentMu);
    if (sent.empty()) return;
    t0 = sent.front();
    sent.pop_front();
  }
  freeSlot();
  if (quality.load() != 0) return;
  autoQ = adjustAutoQ(autoQ.load(), base::Clock::now() - t0);
}

void session::storeSettings(const proto::Settings& s) {
  if (s.Quality == 0 || (s.Quality >= 10 && s.Quality <= 95)) quality = static_cast<int>(s.Quality);
  if (s.FPS >= 1 && s.FPS <= 30) fps = static_cast<int>(s.FPS);
}

void session::frameLoop(encoder& enc) {
  base::TimePoint lastFrame{};  // long ago
  base::TimePoint lastCheck = base::Clock::now();
  int idle = 0;
  bool first = true;
  // Bounded by the session: every wait below ends when `done` fires.
  while (!done.Done()) {
    auto interval = frameInterval(fps.load());
    if (idle > 10) interval = std::max<nanoseconds>(interval, milliseconds(100));
    auto since = base::Clock::now() - lastFrame;
    if (since < interval) {
      if (done.WaitFor(interval - since)) return;
    }

    auto slotCtx = base::Context::WithTimeout(done, kWindowStall);
    if (!takeSlot(slotCtx)) {
      if (done.Done()) return;
      resetWindow();
      refresh = true;
      continue;
    }

    auto now = base::Clock::now();
    bool full = first ? true : refresh.exchange(false);
    int q = quality.load();
    if (q == 0) q = autoQ.load();
    base::Result<std::optional<base::Bytes>> encoded = std::nullopt;
    if (first) {
      // The image captured for the welcome.
      encoded = enc.encode(q, full);
    } else {
      if (now - lastCheck > seconds(3)) {
        lastCheck = base::Clock::now();
        checkDisplays();
      }
      auto st = screen->WithCapture(captureRegion(),
                                    [&](const platform::Image& img) { encoded = enc.encode(img, q, full); });
      if (!st) {
        freeSlot();
        if (st.error().Is(base::ErrorKind::closed)) {
          // The desktop will not come back (the display server went away): end the session
          // and say why, rather than trying again for ever.
          a.logf("capture : {} ; fin de la session", st.error().Message());
          (void)w.JSON(proto::TypeError, proto::ErrCaptureFailed(st.error().Message()));
          done.WaitFor(milliseconds(100));  // let the notice leave before the connection closes
          doneSig.Close();
          done.Cancel();
          (void)conn.Close();
          return;
        }
        a.logf("capture : {}", st.error().Message());
        if (done.WaitFor(seconds(1))) return;
        lastFrame = now;
        continue;
      }
    }

    std::optional<base::Bytes> payload;
    if (encoded && *encoded) {
      payload = std::move(**encoded);
      idle = 0;
    } else {
      if (idle == 3 && q < kRefineQuality) {
        auto refined = enc.refine(kRefineQuality);
        if (refined && *refined) payload = std::move(**refined);
      }
      ++idle;
    }
    if (!encoded) a.logf("encodage : {}", encoded.error().Message());

    if (payload) {
      {
        std::lock_guard lk(sentMu);
        sent.push_back(base::Clock::now());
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
