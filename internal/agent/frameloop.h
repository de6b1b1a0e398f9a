// A session's stream of frames: pacing, the window of frames in flight, the quality (fixed or
// following the acknowledgements), and the refinement of a still screen.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "internal/agent/capturesource.h"
#include "internal/agent/encoder.h"
#include "internal/base/sync.h"
#include "internal/platform/platform.h"
#include "internal/proto/proto.h"

namespace lv::agent {

// Frames sent and not yet acknowledged, and how long a full window may wait for an
// acknowledgement before the loop gives up on those frames and sends a complete one.
inline constexpr int kFramesInFlight = 3;
inline constexpr std::chrono::seconds kWindowStall{10};
inline constexpr int kInitialAutoQ = 70;
// The quality a still screen is refined to.
inline constexpr int kRefineQuality = 85;

// 1 s ÷ fps (fps below 1 counts as 1), in whole nanoseconds.
std::chrono::nanoseconds frameInterval(int fps);
// The automatic quality after an acknowledgement that took `delay`, kept within 30–80.
int adjustAutoQ(int autoQ, std::chrono::nanoseconds delay);

class FrameLoop {
 public:
  // What the loop needs from its session.
  struct Hooks {
    std::function<platform::Rect()> region;     // the part of the screen the viewer watches
    std::function<void()> checkDisplays;        // called every 3 s
    std::function<void(const base::Error&)> lost;  // the desktop is gone for good
    std::function<void(const std::string&)> log;
  };

  // `quality` 0 is automatic; `fps` frames per second at most.
  FrameLoop(int quality, int fps) : quality_(quality), fps_(fps) {}

  // Sends frames of `screen` through `w` until `done` fires, the connection fails or the desktop
  // is lost (after hooks.lost). The first frame is the image already loaded into `enc`.
  void Run(const base::Context& done, CaptureSource::Lease& screen, encoder& enc, proto::Writer& w,
           const Hooks& hooks);

  // From the reading task: an acknowledgement, new settings, a request for a complete frame.
  void OnAck();
  void Store(const proto::Settings& s);
  void Refresh() { refresh_ = true; }

 private:
  bool takeSlot(const base::Context& ctx);
  void freeSlot();
  void resetWindow();

  std::atomic<int> quality_;
  std::atomic<int> fps_;
  std::atomic<int> autoQ_{kInitialAutoQ};
  std::atomic<bool> refresh_{false};
  std::mutex slotMu_;
  std::condition_variable slotCv_;
  int slotsTaken_ = 0;
  std::mutex sentMu_;
  std::deque<base::TimePoint> sent_;  // when each frame in flight left
};

}  // namespace lv::agent
