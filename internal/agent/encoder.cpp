#include "internal/agent/encoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace lv::agent {

encoder::encoder(JpegPool* pool) : pool_(pool != nullptr ? pool : &JpegPool::Shared()) {}

void encoder::track(const platform::Image& img) {
  if (img.Width == width_ && img.Height == height_ && img.Format == format_) return;
  width_ = img.Width;
  height_ = img.Height;
  format_ = img.Format;
  prev.reset();
  gw = (std::max(width_, 0) + kTileSize - 1) / kTileSize;
  gh = (std::max(height_, 0) + kTileSize - 1) / kTileSize;
  tileQ.assign(static_cast<std::size_t>(gw) * gh, 0);
  tileFrame_.assign(tileQ.size(), 0);
  frames_ = 0;
}

namespace {

// Rectangle `r` of `src` into the same place of `dst`, an image of the same size and format.
void copyRect(const platform::Image& src, platform::Image& dst, const rect& r) {
  const std::size_t n = static_cast<std::size_t>(r.w) * 4;
  for (int y = r.y; y < r.y + r.h; ++y) std::memcpy(dst.Row(y) + 4 * r.x, src.Row(y) + 4 * r.x, n);
}

}  // namespace

template <typename F>
void encoder::forTiles(const rect& r, F&& f) const {
  const int r0 = r.y / kTileSize;
  const int r1 = std::min((r.y + r.h + kTileSize - 1) / kTileSize, gh);
  const int c0 = r.x / kTileSize;
  const int c1 = std::min((r.x + r.w + kTileSize - 1) / kTileSize, gw);
  for (int row = r0; row < r1; ++row) {
    for (int c = c0; c < c1; ++c) f(static_cast<std::size_t>(row) * gw + c);
  }
}

void encoder::load(const platform::Image& img) {
  track(img);
  // (A reference kept as a capture's held pixels may have been swapped in: never write there.)
  if (!cur || cur->Width != img.Width || cur->Height != img.Height || cur->View != nullptr) {
    cur.emplace();
    cur->Resize(std::max(img.Width, 0), std::max(img.Height, 0));
  }
  cur->Format = img.Format;
  cur->Serial = img.Serial;
  cur->Changes = img.Changes;
  // A capture may pad its rows (ours are packed) and an owned buffer may be cut short.
  if (img.Stride <= 0) return;
  const std::size_t avail = img.View != nullptr ? SIZE_MAX : img.Pix.size();
  for (int y = 0; y < cur->Height; ++y) {
    const std::size_t off = static_cast<std::size_t>(y) * img.Stride;
    if (off >= avail) break;
    std::memcpy(cur->Row(y), img.Data() + off, std::min(static_cast<std::size_t>(cur->Stride), avail - off));
  }
}

std::vector<rect> encoder::dirtyRects(bool full) {
  if (!cur) return {};
  return dirtyRects(*cur, full);
}

std::vector<rect> encoder::dirtyRects(const platform::Image& img, bool full) {
  std::vector<rect> out;
  const int W = img.Width;
  const int H = img.Height;
  if (full || !prev) {
    for (int y = 0; y < H; y += kStripRows) out.push_back(rect{0, y, W, std::min(kStripRows, H - y)});
    return out;
  }

  // Where the capture says it changed since the reference, only those tiles are compared;
  // the others are known to be the same (marked 2, as if already looked at).
  std::optional<std::vector<platform::Rect>> hint;
  if (img.Changes && prev->Serial != 0) hint = img.Changes->Since(prev->Serial, img.Serial);
  if (hint) {
    hintTiles_.assign(static_cast<std::size_t>(gw) * gh, 0);
    const platform::Rect whole{0, 0, W, H};
    for (const platform::Rect& r0 : *hint) {
      const platform::Rect r = r0.Intersect(whole);
      if (r.Empty()) continue;
      forTiles(rect{r.MinX, r.MinY, r.Dx(), r.Dy()}, [&](std::size_t i) { hintTiles_[i] = 1; });
    }
  }

  const int tileBytes = kTileSize * 4;
  const int rowBytes = W * 4;
  changed_.resize(static_cast<std::size_t>(gw));
  for (int ty = 0; ty < H; ty += kTileSize) {
    const int th = std::min(kTileSize, H - ty);
    int unchanged = gw;
    if (hint) {
      const std::uint8_t* row = hintTiles_.data() + static_cast<std::size_t>(ty / kTileSize) * gw;
      unchanged = 0;
      for (int c = 0; c < gw; ++c) {
        changed_[c] = row[c] ? 0 : 2;
        unchanged += row[c];
      }
    } else {
      std::fill(changed_.begin(), changed_.end(), 0);
    }
    // Every tile's rows are compared top to bottom and a tile is left alone from its first
    // difference on. Going along whole pixel rows, and comparing each stretch of tiles still
    // unchanged in one call, reads memory in order; only a stretch that differs is looked at
    // tile by tile. An unchanged screen thus costs one sequential pass over both images.
    for (int y = ty; y < ty + th && unchanged > 0; ++y) {
      const std::uint8_t* a = img.Row(y);
      const std::uint8_t* b = prev->Row(y);
      int c = 0;
      while (c < gw) {
        if (changed_[c]) {
          ++c;
          continue;
        }
        int e = c;
        while (e < gw && !changed_[e]) ++e;
        const int from = c * tileBytes;
        const int to = std::min(e * tileBytes, rowBytes);
        if (std::memcmp(a + from, b + from, static_cast<std::size_t>(to - from)) != 0) {
          for (int k = c; k < e; ++k) {
            const int x0 = k * tileBytes;
            const int n = std::min(tileBytes, rowBytes - x0);
            if (std::memcmp(a + x0, b + x0, static_cast<std::size_t>(n)) != 0) {
              changed_[k] = 1;
              --unchanged;
            }
          }
        }
        c = e;
      }
    }
    for (int c = 0; c < gw;) {
      if (changed_[c] != 1) {
        ++c;
        continue;
      }
      const int start = c;
      while (c < gw && changed_[c] == 1) ++c;
      const int x = start * kTileSize;
      out.push_back(rect{x, ty, std::min(c * kTileSize, W) - x, th});
    }
  }
  return out;
}

base::Result<std::optional<base::Bytes>> encoder::encode(int q, bool full) {
  if (!cur) return std::nullopt;
  auto out = encodeImage(*cur, q, full);
  if (out && !*out && prev) prev->Serial = cur->Serial;  // nothing changed: the same picture
  if (!out || !*out) return out;
  const int W = cur->Width;
  const int H = cur->Height;
  if (prev && prev->Width == W && prev->Height == H) {
    // The old reference's memory takes the next load.
    std::swap(cur, prev);
  } else {
    prev = std::move(cur);
    cur.emplace();
    cur->Resize(W, H);
    cur->Format = prev->Format;
  }
  return out;
}

base::Result<std::optional<base::Bytes>> encoder::encode(const platform::Image& img, int q, bool full) {
  track(img);
  const bool fits = prev.has_value();
  auto out = encodeImage(img, q, full);
  if (out && !*out && prev) prev->Serial = img.Serial;  // nothing changed: the same picture
  if (!out || !*out) return out;
  if (img.Hold && img.View != nullptr) {
    // The capture lets us keep its pixels as they are: they become the reference.
    prev.emplace();
    prev->Borrow(img.View, img.Width, img.Height, img.Stride, img.Format, img.Hold);
    prev->Serial = img.Serial;
    return out;
  }
  // The reference takes what changed (all of it when there was none, or when it is a capture's
  // held pixels, which are not ours to write to).
  if (!fits || prev->View != nullptr) {
    prev.emplace();
    prev->Resize(img.Width, img.Height);
    prev->Format = img.Format;
    copyRect(img, *prev, rect{0, 0, img.Width, img.Height});
  } else {
    for (const rect& r : lastRects_) copyRect(img, *prev, r);
  }
  prev->Serial = img.Serial;
  return out;
}

base::Result<std::optional<base::Bytes>> encoder::encodeImage(const platform::Image& img, int q, bool full) {
  lastRects_ = dirtyRects(img, full);
  const std::vector<rect>& rects = lastRects_;
  if (rects.empty()) {
    if (++still_ >= 2) motion_ = false;
    return std::nullopt;
  }
  still_ = 0;
  const int W = img.Width;
  const int H = img.Height;
  ++frames_;
  std::int64_t area = 0;
  for (const rect& r : rects) {
    area += static_cast<std::int64_t>(r.w) * r.h;
    forTiles(r, [&](std::size_t i) { tileFrame_[i] = frames_; });
  }
  // A large change is usually a window moving or scrolling, or a video playing.
  const bool large = 10 * area > 3 * static_cast<std::int64_t>(W) * H;
  const bool video = videoRate_ != 0 && (codecs_ & proto::CodecBit(proto::Codec::VP8)) != 0 && VideoStream::Available();
  motion_ = video && (motion_ || (large && !full));
  if (motion_) {
    auto payload = buildVideo(img, full || videoKey_);
    if (payload) {
      videoKey_ = false;
      return std::optional<base::Bytes>(std::move(*payload));
    }
    // No video frame: this change goes as rectangles, the next one tries a new stream.
    motion_ = false;
  }
  // A complete frame asked for between runs (perhaps by a viewer whose decoder failed): the
  // next run starts with a key frame.
  if (full) videoKey_ = true;
  // Otherwise fast and coarse: the refinement of a still screen brings the detail back.
  if (!full && large) q = std::max(q - 25, 25);
  auto payload = build(img, rects, q);
  if (!payload) return base::Fail(payload.error());
  return std::optional<base::Bytes>(std::move(*payload));
}

base::Result<base::Bytes> encoder::buildVideo(const platform::Image& img, bool key) {
  // The picture is drawn where the screen changed, rectangle by rectangle: the tiles around them
  // keep their sharper images and need no refinement later. Beyond kVideoMaxRects, the box
  // around them all.
  std::vector<rect> box;
  std::span<const rect> draw = lastRects_;
  if (lastRects_.size() > kVideoMaxRects) {
    int x0 = img.Width, y0 = img.Height, x1 = 0, y1 = 0;
    for (const rect& r : lastRects_) {
      x0 = std::min(x0, r.x);
      y0 = std::min(y0, r.y);
      x1 = std::max(x1, r.x + r.w);
      y1 = std::max(y1, r.y + r.h);
    }
    box.push_back(rect{x0, y0, x1 - x0, y1 - y0});
    draw = box;
  }
  auto frame = video_.Encode(img, key, videoRate_, base::Clock::now());
  if (!frame) return base::Fail(frame.error());
  base::Bytes payload;
  payload.reserve(kFrameHeaderSize + draw.size() * proto::kFrameMarkedRectHeaderSize + frame->size());
  proto::AppendFrameHeader(payload, img.Width, img.Height, static_cast<int>(draw.size()), true);
  for (std::size_t i = 0; i < draw.size(); ++i) {
    const rect& r = draw[i];
    // The frame goes with the first rectangle; the others are drawn from the same picture.
    proto::AppendFrameRect(payload, r.x, r.y, r.w, r.h, proto::Codec::VP8,
                           i == 0 ? std::span<const std::uint8_t>(*frame) : std::span<const std::uint8_t>());
    markTiles(r, 1);
  }
  return payload;
}

base::Result<std::optional<base::Bytes>> encoder::refine(int q, std::int64_t maxPixels, int stillFor) {
  if (!prev) return std::nullopt;
  const int W = prev->Width;
  const int H = prev->Height;
  std::vector<rect> rects;
  std::int64_t area = 0;
  for (int r = 0; r < gh; ++r) {
    if (maxPixels > 0 && area >= maxPixels) break;
    const std::size_t at = static_cast<std::size_t>(r) * gw;
    // Whether the tile in column c of this row is to be sent again.
    auto due = [&](int c) {
      return tileQ[at + c] < q &&
             (stillFor <= 0 || frames_ - tileFrame_[at + c] >= static_cast<std::uint32_t>(stillFor));
    };
    for (int c = 0; c < gw;) {
      if (!due(c)) {
        ++c;
        continue;
      }
      const int start = c;
      while (c < gw && due(c)) ++c;
      const int x = start * kTileSize;
      const int y = r * kTileSize;
      const rect run{x, y, std::min(W, c * kTileSize) - x, std::min(H - y, kTileSize)};
      rects.push_back(run);
      area += static_cast<std::int64_t>(run.w) * run.h;
    }
  }
  if (rects.empty()) return std::nullopt;
  auto payload = build(*prev, rects, q, codecs_ != 0 ? kJpegRefineSubsamp : kJpegSubsamp);
  if (!payload) return base::Fail(payload.error());
  return std::optional<base::Bytes>(std::move(*payload));
}

void encoder::markTiles(const rect& r, int q) {
  forTiles(r, [&](std::size_t i) { tileQ[i] = static_cast<std::uint8_t>(q); });
}

base::Result<base::Bytes> encoder::build(const platform::Image& img, std::span<const rect> rects, int q,
                                         int subsamp) {
  q = std::clamp(q, 1, 100);
  const std::size_t n = rects.size();
  // PNG needs the codec of every rectangle: the payload is marked.
  const bool palette = (codecs_ & proto::CodecBit(proto::Codec::PNG)) != 0;

  // Reserve each rectangle's worst case in one buffer, so that the workers write their images
  // straight to where they wait for the payload.
  std::size_t total = 0;
  tasks_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const rect& r = rects[i];
    if (r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0 || r.x > img.Width - r.w || r.y > img.Height - r.h) {
      return base::Failf("rectangle {}×{} en ({}, {}) hors de l'image {}×{}", r.w, r.h, r.x, r.y, img.Width,
                         img.Height);
    }
    const std::size_t cap =
        palette ? PaletteBufSize(r.w, r.h, kTileSize, subsamp) : JpegBufSize(r.w, r.h, subsamp);
    if (cap == 0) return base::Failf("rectangle {}×{} trop grand pour une image JPEG", r.w, r.h);
    JpegTask& t = tasks_[i];
    t.pix = img.Row(r.y) + static_cast<std::size_t>(r.x) * 4;
    t.width = r.w;
    t.height = r.h;
    t.stride = img.Stride;
    t.format = img.Format == platform::PixelFormat::BGRX ? TJPF_BGRX : TJPF_RGBA;
    t.quality = q;
    t.subsamp = subsamp;
    t.palette = palette;
    // Lossless is worth its bytes where few colours make it small (plain text, flat shapes), or
    // when the quality asked for is above what the automatic quality goes to (a refinement, or
    // a quality the viewer fixed): anti-aliased text at a low quality is smaller as JPEG.
    t.maxColours = q > kPaletteAllColoursAbove ? ColourSet::kMax : kPaletteFewColours;
    // Cut into tile columns (the rectangles are tile runs): a tile is then all PNG or all JPEG.
    t.column = kTileSize;
    t.outCap = cap;
    total += cap;
  }
  if (total > jpegCap_) {
    jpegBuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(total);
    jpegCap_ = total;
  }
  std::size_t off = 0;
  for (JpegTask& t : tasks_) {
    t.out = jpegBuf_.get() + off;
    off += t.outCap;
  }

  if (auto st = pool_->Run(tasks_); !st) return base::Fail(st.error());

  std::size_t entries = n;
  std::size_t size = kFrameHeaderSize;
  if (palette) {
    entries = 0;
    for (const JpegTask& t : tasks_) {
      entries += t.pieces.size();
      size += t.pieces.size() * proto::kFrameMarkedRectHeaderSize + t.size;
    }
  } else {
    for (const JpegTask& t : tasks_) size += kRectHeaderSize + t.size;
  }
  if (entries > proto::kFrameMaxRects) return base::Failf("trop de rectangles pour une trame ({})", entries);
  base::Bytes payload;
  payload.reserve(size);
  proto::AppendFrameHeader(payload, img.Width, img.Height, entries, palette);
  for (std::size_t i = 0; i < n; ++i) {
    const rect& r = rects[i];
    const JpegTask& t = tasks_[i];
    if (!palette) {
      proto::AppendFrameRect(payload, r.x, r.y, r.w, r.h, std::span<const std::uint8_t>(t.out, t.size));
      continue;
    }
    for (const JpegPiece& pc : t.pieces) {
      proto::AppendFrameRect(payload, r.x + pc.x, r.y, pc.width, r.h, pc.png ? proto::Codec::PNG : proto::Codec::JPEG,
                             std::span<const std::uint8_t>(t.out + pc.off, pc.size));
    }
  }

  // A PNG image is lossless: its tiles are at the best quality there is. (PNG first, so that a
  // tile shared with a JPEG image, were a rectangle not to start on a tile, keeps the lower.)
  for (std::size_t i = 0; i < n; ++i) {
    const rect& r = rects[i];
    if (!palette) {
      markTiles(r, q);
      continue;
    }
    for (bool png : {true, false}) {
      for (const JpegPiece& pc : tasks_[i].pieces) {
        if (pc.png == png) markTiles(rect{r.x + pc.x, r.y, pc.width, r.h}, png ? 100 : q);
      }
    }
  }
  return payload;
}

}  // namespace lv::agent
