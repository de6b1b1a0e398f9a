// A VP8 stream of whole screen images (libvpx in real-time mode), for full motion on a link too
// slow for JPEG rectangles: one image after the other, each frame coding only what moved since
// the previous one, at the bit rate the link carries.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/platform/platform.h"

namespace lv::agent {

// The libvpx speed setting (-16 … 16 in real-time mode, higher is faster and coarser): screen
// content at 1080p then codes in a few tens of milliseconds on two cores.
inline constexpr int kVideoCpuUsed = 12;

// The rate control gives a frame the bits of the time since the previous one, up to this many
// milliseconds (15 frames a second): over a slow link frames come further apart, and without the
// cap each would grow with the gap, so that fewer could be on their way at once, and the frame
// rate would fall further.
inline constexpr int kVideoMaxFrameMs = 66;

// Screens wider than this go as pictures of half their width and height: a quarter of the
// pixels to code and to carry, which the viewer scales back up. Video only runs while the screen
// moves on a slow link, and the refinement that follows a run makes the picture sharp again.
inline constexpr int kVideoHalfAbove = 1280;

// The size of a stream's pictures for screen images of `width` × `height`.
struct VideoSize {
  int width = 0, height = 0;
};
inline VideoSize VideoPictureSize(int width, int height) {
  if (width > kVideoHalfAbove) return {(width + 1) / 2, (height + 1) / 2};
  return {width, height};
}

class VideoStream {
 public:
  VideoStream();
  ~VideoStream();
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

  // Whether this build can encode video (libvpx was there when it was built).
  static bool Available();

  // The next frame of the stream for `img` (BGRX or RGBA), taken at `at`, aiming at
  // `bitsPerSecond`; its picture is VideoPictureSize of the image's. A key frame (which depends on nothing before it) when `key` is set, at the
  // stream's start and when the image changes size; otherwise a frame that depends on the
  // previous ones. Its colours are full-range BT.601 YCbCr, as in JPEG. After a failure the next
  // frame is a key frame.
  base::Result<base::Bytes> Encode(const platform::Image& img, bool key, std::uint32_t bitsPerSecond,
                                   base::TimePoint at);

  // Drops the stream: the next frame starts a new one with a key frame.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a VP8 frame is a key frame (bit 0 of its first byte clear).
inline bool IsVp8KeyFrame(const base::Bytes& frame) { return !frame.empty() && (frame[0] & 1) == 0; }

}  // namespace lv::agent
