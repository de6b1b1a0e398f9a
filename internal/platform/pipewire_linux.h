// Screen frames from PipeWire: a connection to a PipeWire daemon with a thread loop of its own,
// and video streams consumed from it in memory buffers (memfd or plain memory), each keeping
// only its newest frame, the regions that changed from frame to frame, and the cursor sent
// beside the picture as metadata.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/platform.h"

namespace lv::platform {

// A connection to a PipeWire daemon. Streams opened on it run on its thread loop.
class PipeWireCore {
 public:
  // fd < 0: the session's own daemon (PIPEWIRE_REMOTE, else XDG_RUNTIME_DIR/pipewire-0);
  // otherwise a descriptor connected to a daemon (as a desktop portal hands one out), taken
  // over whatever the result.
  static base::Result<std::unique_ptr<PipeWireCore>> Connect(int fd = -1);
  ~PipeWireCore();
  PipeWireCore(const PipeWireCore&) = delete;
  PipeWireCore& operator=(const PipeWireCore&) = delete;

  // The daemon has gone away or the connection failed.
  bool Lost() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  PipeWireCore();
  std::unique_ptr<Impl> impl_;
};

// The pointer as a stream reports it, in the stream's pixels.
struct StreamCursor {
  bool Visible = false;     // known and on this stream
  int X = 0, Y = 0;         // the hotspot's position
  int HotX = 0, HotY = 0;   // the hotspot within the image
  int W = 0, H = 0;         // the image's size; 0 when the stream sent no image yet
  std::vector<unsigned long> ARGB;  // W × H premultiplied ARGB pixels, as BlendCursor takes them
  std::uint64_t Shape = 0;  // changes whenever the image does
};

// The newest frame of a stream, borrowed for the time of a call.
struct StreamFrame {
  const std::uint8_t* Data = nullptr;  // Height rows of Width pixels, Stride bytes apart
  int Width = 0, Height = 0, Stride = 0;
  PixelFormat Format = PixelFormat::BGRX;
  std::uint64_t Serial = 0;  // 1 for the first frame, one more for each frame after it
};

// One video stream consumed from a PipeWire node.
class PipeWireStream {
 public:
  // Connects to node `node` of `core`, asking for 32-bit pixels in memory buffers with damage
  // and cursor metadata. `changed` (may be empty) is called on the loop's thread whenever a
  // frame or a cursor change arrives; it must not call back into the stream.
  static base::Result<std::unique_ptr<PipeWireStream>> Open(PipeWireCore& core, std::uint32_t node,
                                                            std::function<void()> changed = {});
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Waits (real time) until the first frame has arrived; fails after `timeout`, or at once when
  // the stream has ended.
  base::Status WaitFirstFrame(std::chrono::milliseconds timeout);

  // Calls `use` with the newest frame while no newer one can replace it; fails without calling
  // it when no frame has arrived yet or the stream has ended. `use` must be brief.
  base::Status WithFrame(const std::function<void(const StreamFrame&)>& use);

  // The rectangles (stream pixels) outside which the newest frame equals the frame `serial`:
  // empty when they are the same frame; nullopt when the stream cannot tell (a frame without
  // damage since, a size change, or `serial` too old to be remembered).
  std::optional<std::vector<Rect>> ChangedSince(std::uint64_t serial);

  StreamCursor Cursor();

  // Advances with every new frame and every change of the cursor: a cheap way to tell that
  // nothing has changed since it was last read.
  std::uint64_t Version() const;

  // The stream is over: its node went away, the daemon did, or an error ended it.
  bool Ended() const;

  struct Impl;

 private:
  PipeWireStream();
  std::unique_ptr<Impl> impl_;
};

}  // namespace lv::platform
