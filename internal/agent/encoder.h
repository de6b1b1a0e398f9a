// Turns successive screen images into frame payloads (internal/proto/frame.h): the rectangles
// that changed since the previous frame, each an independent JPEG image, or, for a viewer that
// decodes PNG, a palette PNG image where the rectangle has few colours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/agent/jpeg.h"
#include "internal/agent/video.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/platform/platform.h"
#include "internal/proto/frame.h"

namespace lv::agent {

// Changes are found per tile of kTileSize × kTileSize pixels; complete frames go out as
// full-width strips of kStripRows rows so that the strips compress in parallel.
inline constexpr int kTileSize = 64;
inline constexpr int kStripRows = 128;
inline constexpr std::size_t kFrameHeaderSize = proto::kFrameHeaderSize;
inline constexpr std::size_t kRectHeaderSize = proto::kFrameRectHeaderSize;

// The most rectangles a video frame draws one by one (13 bytes each); more changed rectangles
// than that draw the box around them all.
inline constexpr std::size_t kVideoMaxRects = 256;

// A rectangle in image coordinates.
struct rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  friend bool operator==(const rect&, const rect&) = default;
};

// Below or at this quality a PNG image may have at most kPaletteFewColours colours.
inline constexpr int kPaletteAllColoursAbove = 80;
inline constexpr int kPaletteFewColours = 16;

// One per session. Not safe for concurrent use: the session's capture and its frame task take
// turns.
class encoder {
 public:
  // Compresses on `pool`, or on the pool shared by every session when it is null.
  explicit encoder(JpegPool* pool = nullptr);

  // Copies an image into `cur`, for a later encode(q, full). A new size or pixel format starts
  // over: no reference image, every tile unsent, so the next frame covers the whole image.
  void load(const platform::Image& img);

  // The frame for the image last loaded, or none when nothing changed. `full` asks for the whole
  // image. On success the image becomes the reference of the next frame. On failure nothing
  // changes: the same changes are found again at the next call.
  base::Result<std::optional<base::Bytes>> encode(int q, bool full);

  // The same for `img` read where it lies (a capture's own pixels, which must not change during
  // the call): nothing is copied but the parts that changed, into the reference, and nothing at
  // all when the capture lets its pixels be held (Image::Hold): they become the reference.
  base::Result<std::optional<base::Bytes>> encode(const platform::Image& img, int q, bool full);

  // The tiles last sent below quality q, again at quality q, from the image the viewer already
  // shows (for a viewer that decodes more than JPEG, JPEG images in 4:4:4); none when there are
  // none. With `maxPixels` above 0, only the first tile rows that hold
  // such tiles, top to bottom, until their tiles cover `maxPixels` or more (one row at least): a
  // slow link then gets the refinement in parts, each drawn as it arrives, and the next call
  // gives the next part. With `stillFor` above 0, only the tiles that have not changed in the
  // last `stillFor` frames: the parts of a moving screen that have come to rest.
  base::Result<std::optional<base::Bytes>> refine(int q, std::int64_t maxPixels = 0, int stillFor = 0);

  // The codecs the viewer decodes besides JPEG, as proto::CodecBits gives them; from the next
  // payload on. With PNG among them every payload is marked and a rectangle, or a run of its
  // tile columns, of at most 256 colours goes out as a lossless palette PNG, whose tiles then
  // count as sent at quality 100 and are never refined. Without, payloads are JPEG only and
  // unmarked.
  void setCodecs(unsigned codecs) { codecs_ = codecs; }

  // Video, for a viewer that decodes VP8 (among the codecs above), while `bitsPerSecond` is not
  // 0: the frame loop sets it when the link is too slow for full motion in JPEG rectangles. A
  // large change then starts a run of VP8 frames of the whole image, each painting the part
  // that changed; the run lasts until the screen has been still for two frames, and the tiles it
  // painted count as sent at quality 1, so that the refinement of the still screen makes them
  // sharp. A complete frame asked for during a run is a key frame; one asked for between runs
  // makes the next run start with one.
  void setVideoRate(std::uint32_t bitsPerSecond) { videoRate_ = bitsPerSecond; }
  bool inMotion() const { return motion_; }

  // The rectangles of the next frame for the image last loaded, tile rows top to bottom and runs
  // left to right; the whole image in strips when `full` is set or there is no reference.
  std::vector<rect> dirtyRects(bool full);

  // The payload of `rects` of `img` at quality q (brought into 1 … 100); records the quality
  // sent for every tile the rectangles touch (100 where it went as PNG).
  // JPEG images use the chroma subsampling `subsamp` (TurboJPEG's).
  base::Result<base::Bytes> build(const platform::Image& img, std::span<const rect> rects, int q,
                                  int subsamp = kJpegSubsamp);

  // The working state, for reading.
  const std::optional<platform::Image>& loaded() const { return cur; }
  const std::optional<platform::Image>& shown() const { return prev; }
  const base::Bytes& tileQualities() const { return tileQ; }
  int tileColumns() const { return gw; }
  int tileRows() const { return gh; }

 private:
  std::optional<platform::Image> cur;   // the image last loaded
  std::optional<platform::Image> prev;  // what the viewer shows: the image last encoded (owned or held)
  base::Bytes tileQ;                    // gw × gh, row by row: quality last sent, 0 = never
  std::vector<std::uint32_t> tileFrame_;  // gw × gh: the frame in which the tile last changed
  std::uint32_t frames_ = 0;            // frames with a change so far
  int gw = 0;                           // tiles per row
  int gh = 0;                           // tile rows

  // Follows the size and format of the images coming in; a change starts over.
  void track(const platform::Image& img);
  std::vector<rect> dirtyRects(const platform::Image& img, bool full);
  base::Result<std::optional<base::Bytes>> encodeImage(const platform::Image& img, int q, bool full);

  // Calls f with the index of every tile `r` touches.
  template <typename F>
  void forTiles(const rect& r, F&& f) const;
  // Records quality q for the tiles `r` touches.
  void markTiles(const rect& r, int q);
  // The frame of the video run for `img`, painting lastRects_ from its picture.
  base::Result<base::Bytes> buildVideo(const platform::Image& img, bool key);

  JpegPool* pool_;
  unsigned codecs_ = 0;
  int width_ = -1;
  int height_ = -1;
  platform::PixelFormat format_ = platform::PixelFormat::RGBA;
  std::vector<rect> lastRects_;  // the rectangles of the frame being built
  std::vector<std::uint8_t> changed_;  // dirtyRects: one flag per tile of the current tile row
  std::vector<std::uint8_t> hintTiles_;  // dirtyRects: gw × gh, the tiles the capture says changed
  std::vector<JpegTask> tasks_;
  VideoStream video_;
  std::uint32_t videoRate_ = 0;
  bool motion_ = false;  // in a video run
  bool videoKey_ = false;  // the next video frame is a key frame
  int still_ = 0;        // frames without a change since the last one with
  // Compressed rectangles before they are gathered into the payload; kept between frames and
  // only ever grown, so a steady stream of frames allocates nothing here.
  std::unique_ptr<std::uint8_t[]> jpegBuf_;
  std::size_t jpegCap_ = 0;
};

}  // namespace lv::agent
