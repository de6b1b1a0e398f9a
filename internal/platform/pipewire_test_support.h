// Test helpers for PipeWire streams: a private PipeWire daemon with WirePlumber and the session
// bus it wants, and a video producer of the test's own whose frames, damage and cursor the test
// chooses. No GoogleTest inside, so that a benchmark can use them too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/platform.h"

namespace lv::platform::testing {

// pipewire, wireplumber and dbus-daemon, each started by us in a temporary XDG_RUNTIME_DIR
// (0700) of its own; their environment names that folder and the private bus, the test
// process's environment is left alone. Stopped by their PIDs.
class PipeWireDaemon {
 public:
  static bool Installed();  // the three programs are in PATH
  // Returns once the daemon accepts connections and WirePlumber has joined it.
  static base::Result<std::unique_ptr<PipeWireDaemon>> Start();
  ~PipeWireDaemon();  // stops all three (SIGTERM, then SIGKILL) and removes the folder

  const std::string& RuntimeDir() const { return dir_; }
  std::string Socket() const { return dir_ + "/pipewire-0"; }
  const std::string& BusAddress() const { return bus_; }
  // A new connection to the daemon, as a portal would hand one out.
  base::Result<int> Connect() const;
  // Kills the daemon at once (SIGKILL), as a crash would.
  void KillDaemon();

 private:
  PipeWireDaemon() = default;
  std::string dir_, bus_;
  pid_t dbus_ = -1, pipewire_ = -1, wireplumber_ = -1;
};

// The pointer as the producer sends it in a buffer's cursor metadata.
struct ProducedCursor {
  std::uint32_t Id = 1;  // 0: no cursor on this stream
  int X = 0, Y = 0;      // the hotspot's position
  bool Bitmap = false;   // an image comes with this buffer
  bool Empty = false;    // with Bitmap: an empty image (the pointer is hidden)
  int HotX = 0, HotY = 0;
  std::uint32_t Format = 0;  // a spa_video_format; 0 gives RGBA
  int W = 0, H = 0;
  std::vector<std::uint8_t> Pixels;  // W × H × 4 bytes in Format, rows packed
};

// What one buffer carries.
struct ProducedFrame {
  // Width × Height BGRx pixels, rows packed, written whole into the buffer; null: a buffer
  // without picture (chunk size 0), as a compositor sends when only the pointer moved.
  const std::vector<std::uint8_t>* Pixels = nullptr;
  std::vector<Rect> Damage;  // into the damage metadata, when the stream has it
  bool Corrupted = false;       // the header's "corrupted" flag
  bool ChunkCorrupted = false;  // the chunk's
  std::optional<ProducedCursor> Cursor;  // nullopt: cursor metadata with id 0
};

struct ProducerOptions {
  int Width = 64, Height = 48;
  bool Damage = true;  // offer damage metadata
  bool Cursor = true;  // offer cursor metadata (images up to 64 × 64)
  int DamageRegions = 16;
};

// A video source node driving its own graph: one graph cycle per Send, nothing else.
class Producer {
 public:
  // Connects on `fd` (taken over) and waits until the node exists.
  static base::Result<std::unique_ptr<Producer>> Start(int fd, ProducerOptions o);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  std::uint32_t Node() const { return node_; }
  const ProducerOptions& Options() const { return opts_; }
  // Waits until a consumer is linked and the stream runs.
  base::Status WaitStreaming(std::chrono::milliseconds limit);
  // Fills a buffer with `f`, queues it and runs one graph cycle; returns once the cycle has
  // completed, that is once every linked consumer has received the buffer. A timeout error
  // when the cycle did not report its end within `limit` (as happens while a consumer joins).
  base::Status Send(const ProducedFrame& f, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Runs one graph cycle without a new buffer. A consumer that joined the graph after the last
  // cycle gets the buffer left for it then.
  base::Status Cycle(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Destroys the stream: its node leaves the graph.
  void Stop();
  // Whether the last buffer filled had damage metadata.
  bool HadDamageMeta() const;

  struct Impl;

 private:
  Producer();
  base::Status cycle(const ProducedFrame* f, std::chrono::milliseconds limit);
  std::unique_ptr<Impl> impl_;
  ProducerOptions opts_;
  std::uint32_t node_ = 0;
};

// A Width × Height BGRx picture (rows packed) filled with `bgrx` (0xXXRRGGBB as a 32-bit word).
std::vector<std::uint8_t> SolidPicture(int w, int h, std::uint32_t bgrx);
// Fills `r` of a picture `w` pixels wide.
void FillRect(std::vector<std::uint8_t>& pic, int w, const Rect& r, std::uint32_t bgrx);
// The pixel at (x, y) of 32-bit rows `stride` bytes apart, as a 32-bit word.
std::uint32_t PixelAt(const std::uint8_t* data, int stride, int x, int y);

// Waits until `cond` holds, checking every few milliseconds, at most `limit`.
template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 1000000; ++i) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts{0, 2'000'000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

}  // namespace lv::platform::testing
