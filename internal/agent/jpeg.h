// JPEG compression of parts of 32-bit images, on a pool of worker threads that lives as long as
// the process; for a viewer that decodes PNG, the parts of few colours go out as palette PNG
// instead (png.h). Every worker owns one TurboJPEG compressor, created when the worker starts,
// and one PNG writer, so a frame never pays for creating threads or compressor state.
#pragma once

#include <turbojpeg.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/png.h"
#include "internal/base/error.h"

namespace lv::agent {

// Settings shared by every frame. 4:2:0 keeps a quarter of the colour detail: screen content
// in motion reads well with it at the qualities in use, and it is the cheapest mode to compute
// and send. The refinement of a still screen, for a viewer that decodes more than JPEG, keeps all
// of it (4:4:4): coloured text and thin coloured lines stay sharp.
// NOREALLOC: the output always goes to a slice reserved for it beforehand (JpegBufSize).
inline constexpr int kJpegSubsamp = TJSAMP_420;
inline constexpr int kJpegRefineSubsamp = TJSAMP_444;
inline constexpr int kJpegFlags = TJFLAG_NOREALLOC;

// Worst-case size of the JPEG of a width × height region with the settings above and the
// chroma subsampling `subsamp`; 0 when the region cannot be a JPEG image (empty or beyond the
// format's limits).
std::size_t JpegBufSize(int width, int height, int subsamp = kJpegSubsamp);

// Worst-case size of what a task with `palette` set writes for a width × height region cut
// into columns `column` pixels wide: every column as the larger of a JPEG and a PNG image.
// 0 when the region cannot be an image.
std::size_t PaletteBufSize(int width, int height, int column, int subsamp = kJpegSubsamp);

// One image of a task with `palette` set.
struct JpegPiece {
  int x = 0;             // its left edge, from the task's region's
  int width = 0;         // its height is the region's
  bool png = false;      // a palette PNG image, else a JPEG one
  std::size_t off = 0;   // where it starts at the task's `out`
  std::size_t size = 0;  // its bytes there
};

// One region to compress and the room its image goes to.
struct JpegTask {
  const std::uint8_t* pix = nullptr;  // the region's top-left pixel inside its image
  int width = 0;
  int height = 0;
  int stride = 0;   // bytes from one row of the source image to the next
  int format = TJPF_RGBA;  // TurboJPEG's name for the pixel layout (TJPF_RGBA or TJPF_BGRX)
  int quality = 0;  // 1 … 100
  int subsamp = kJpegSubsamp;  // TurboJPEG's chroma subsampling for the JPEG images
  // For a viewer that decodes PNG: the region is cut at every `column` pixels from its left
  // edge, and each run of columns that holds at most 256 colours together (of columns with at
  // most 256 each) becomes one palette PNG image; the runs of the other columns stay JPEG
  // images. A region of few colours is thus one PNG image, one of many is one JPEG image, and
  // a screen strip of text beside a picture splits where the picture begins.
  bool palette = false;
  // With palette: the most colours a PNG image may have (at most ColourSet::kMax).
  int maxColours = 256;
  int column = 64;
  std::uint8_t* out = nullptr;
  // At least JpegBufSize(width, height, subsamp), or PaletteBufSize(width, height, column,
  // subsamp) with palette, or the task fails.
  std::size_t outCap = 0;

  // Results, written by the worker that ran the task.
  std::size_t size = 0;  // bytes of image data at out
  std::vector<JpegPiece> pieces;  // with palette: the images at out, left to right
  std::string err;       // empty on success

 private:
  friend class JpegPool;
  JpegTask* next_ = nullptr;
  struct JpegBatch* batch_ = nullptr;
};

class JpegPool {
 public:
  // Starts `workers` threads (at least one).
  explicit JpegPool(unsigned workers);
  // Lets the workers finish what is queued, then joins them.
  ~JpegPool();
  JpegPool(const JpegPool&) = delete;
  JpegPool& operator=(const JpegPool&) = delete;

  // The pool every session shares, one worker per logical processor. Sharing it keeps the
  // whole agent at one compressing thread per processor however many sessions are streaming;
  // separate pools would multiply the threads and make the sessions fight for the cores.
  static JpegPool& Shared();

  unsigned Size() const { return static_cast<unsigned>(threads_.size()); }

  // Compresses every task and returns once all of them are done. At most Size() tasks run at
  // once, across all callers: one per worker. Returns the first failure, in task order; every
  // task is attempted whatever happens to the others. Safe to call from several threads at once.
  base::Status Run(std::span<JpegTask> tasks);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  JpegTask* head_ = nullptr;
  JpegTask* tail_ = nullptr;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lv::agent
