// A session's stream of frames: pacing, the window of frames in flight, the quality (fixed or
// following the acknowledgements), and the refinement of a still screen.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "internal/agent/capturesource.h"
#include "internal/agent/encoder.h"
#include "internal/base/sync.h"
#include "internal/platform/platform.h"
#include "internal/proto/frame.h"
#include "internal/proto/proto.h"

namespace lv::agent {

// Frames sent and not yet acknowledged, and how long a full window may wait for an
// acknowledgement before the loop gives up on those frames and sends a complete one.
inline constexpr int kFramesInFlight = 3;
inline constexpr std::chrono::seconds kWindowStall{10};
inline constexpr int kInitialAutoQ = 70;
// A screen that has been still for more than kIdleTurns turns is looked at no more often than
// every kIdleInterval; a capture that failed is tried again after kCaptureRetry.
inline constexpr int kIdleTurns = 10;
inline constexpr std::chrono::milliseconds kIdleInterval{100};
inline constexpr std::chrono::seconds kCaptureRetry{1};
// The quality a still screen is refined to, once it has been still for kRefineAfter frames.
inline constexpr int kRefineQuality = 85;
inline constexpr int kRefineAfter = 2;
// With pacing by throughput the refinement goes in parts of about kLinkBudget of link time each,
// reckoning kRefineBytesPerPixel for its images (text as PNG weighs less, photos as JPEG more).
inline constexpr double kRefineBytesPerPixel = 0.25;
// With pacing by throughput, while the screen keeps moving, every kRefineMovingEvery-th turn
// refines a part of the tiles that have not changed for kRefineRestFrames frames, if any: a still
// window beside a moving one becomes sharp without waiting for the whole screen to stop.
inline constexpr unsigned kRefineMovingEvery = 4;
inline constexpr int kRefineRestFrames = 8;

// With pacing by throughput, how much link time the frames already on their way may hold when
// another one leaves.
inline constexpr std::chrono::milliseconds kLinkBudget{150};

// Below this link rate (bits per second) a viewer that decodes VP8 gets video for full motion.
// Measured with bench/wan (a busy 1080p desktop, two cores), against JPEG rectangles alone in
// the same run: at 3 Mbit/s 23.3 frames/s at 10.8 KiB a frame against 4.2 at 72.8; at 10 Mbit/s
// 24.8 at 16.5 KiB against 17.5 at 66.3 (video about three quarters of the frames).
inline constexpr double kVideoBelow = 12e6;

// The smallest frame whose queued acknowledgement shows the link full by its size alone
// (VideoRate). Small frames show it too once the pacing must hold them back: on a fast machine
// a moving picture comes in frames small and quick enough that none is late, however slow the
// link.
inline constexpr std::size_t kVideoSampleBytes = 16 * 1024;

// The bit rate the video aims at. Set when an acknowledgement shows the link full, that is
// when it comes late (more than twice kLinkBudget) or ends a frame that waited behind another
// and either held kVideoSampleBytes or more or had been held back by the pacing (FrameLoop
// tells which): 3/4 of the rate the acknowledgements show, or 0, no video, when
// it is kVideoBelow or more. Then 1/16 more for every frame acknowledged within kLinkBudget (the
// link had room), up to 3/4 of kVideoBelow. 0 until then: small frames on an idle link say
// nothing of it, and a link that never fills needs no video.
class VideoRate {
 public:
  void Acked(double linkBytesPerSecond, std::chrono::nanoseconds delay, bool linkFull);
  std::uint32_t BitsPerSecond() const { return static_cast<std::uint32_t>(bps_); }

 private:
  double bps_ = 0;
};

// 1 s ÷ fps (fps below 1 counts as 1), in whole nanoseconds.
std::chrono::nanoseconds frameInterval(int fps);
// The automatic quality after an acknowledgement that took `delay`, kept within 30–80.
int adjustAutoQ(int autoQ, std::chrono::nanoseconds delay);
// The same, also told how long the frame alone held the link (its size over the link rate; 0
// when unknown): more than 300 ms lowers the quality by 10 at least, more than 100 ms keeps it
// from rising, so that the frames in flight stay within a few hundred milliseconds of the link.
int adjustAutoQ(int autoQ, std::chrono::nanoseconds delay, std::chrono::nanoseconds linkTime);

// How long a stretch of acknowledgements of queued frames one sample of LinkRate spans at least.
inline constexpr std::chrono::milliseconds kRateSpan{250};

// What the acknowledgements tell of the way to the viewer: how many bytes a second get through.
// A frame sent onto an idle link gives one sample: its size over the time from when it left to
// its acknowledgement, which holds a round trip too and so never overstates the rate. Frames
// queued behind others, acknowledged one after the other, give one sample per acknowledgement
// once they span kRateSpan: the bytes of the latest of them that do, over the time from the
// acknowledgement before the first of those to the last. Not one frame alone: the viewer may
// acknowledge two frames at once (the second waited while the first was drawn), and that one
// frame's sample would show a link many times faster than it is. The estimate is the best sample
// of the last two seconds (at least of the last four samples), which follows a link that gets
// slower within two seconds.
class LinkRate {
 public:
  // True when the frame had waited behind the one acknowledged before it: its sample then
  // measures the link, not the round trip.
  bool Delivered(std::size_t bytes, base::TimePoint sent, base::TimePoint acked);
  // Bytes per second; 0 before the first sample.
  double BytesPerSecond() const;
  // Whether another frame may leave while `inFlight` bytes are unacknowledged: always with
  // nothing in flight or no estimate yet, otherwise while they drain within `budget`.
  bool Allows(std::size_t inFlight, std::chrono::nanoseconds budget) const;

 private:
  struct Sample {
    base::TimePoint at;
    double rate;
  };
  struct Queued {
    base::TimePoint from;  // the acknowledgement before it
    std::size_t bytes;
  };
  std::deque<Sample> samples_;
  std::deque<Queued> run_;  // the latest frames acknowledged one after the other
  base::TimePoint lastAck_{};
};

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
  // Pacing by throughput (asked for by the viewer): a frame also waits until the frames on their
  // way hold at most kLinkBudget of link time, as LinkRate estimates it.
  void PaceByThroughput(bool on) {
    {
      std::lock_guard lk(slotMu_);
      pace_ = on;
    }
    slotCv_.notify_all();
  }

 private:
  // How many pixels of tiles one part of the refinement may cover; 0 for all at once.
  std::int64_t refinePart();
  bool takeSlot(const base::Context& ctx);
  bool mayTake() const;  // under slotMu_
  void releaseSlot();    // under slotMu_
  void freeSlot();
  void resetWindow();

  std::atomic<int> quality_;
  std::atomic<int> fps_;
  std::atomic<unsigned> codecs_{0};  // proto::CodecBits of the viewer's codecs
  std::atomic<int> autoQ_{kInitialAutoQ};
  std::atomic<std::uint32_t> videoBps_{0};  // VideoRate's, for the encoder
  std::atomic<bool> refresh_{false};
  std::mutex slotMu_;
  std::condition_variable slotCv_;
  int slotsTaken_ = 0;
  bool pace_ = false;            // under slotMu_, as the two below
  std::size_t inFlightBytes_ = 0;
  LinkRate rate_;
  VideoRate video_;
  struct Sent {
    base::TimePoint at;
    std::size_t bytes;
    bool waited;  // it left only once the link had room for it
  };
  bool waitedForLink_ = false;  // takeSlot's, for the frame it lets go
  std::mutex sentMu_;
  std::deque<Sent> sent_;  // each frame in flight: when it left, its size, whether it waited
};

}  // namespace lv::agent
