#include "internal/agent/encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#if LV_TEST_LIBPNG
#include <png.h>
#endif
#if LV_TEST_VPX
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/bigendian.h"

namespace lv::agent {
namespace {

using platform::Image;

// ---- images ---------------------------------------------------------------------------------

std::uint32_t mix(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// Flat 16 × 16 blocks of random colours: they line up with JPEG's 4:2:0 blocks, so a decoded
// rectangle stays within a few levels of its source (kJpegTolerance) while one read from the
// wrong place is off by about 85 levels on average.
Image blocks(int w, int h, std::uint32_t seed) {
  Image img;
  img.Resize(w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = img.Row(y);
    for (int x = 0; x < w; ++x) {
      std::uint32_t c = mix(seed, static_cast<std::uint32_t>(x / 16), static_cast<std::uint32_t>(y / 16));
      row[4 * x + 0] = static_cast<std::uint8_t>(c);
      row[4 * x + 1] = static_cast<std::uint8_t>(c >> 8);
      row[4 * x + 2] = static_cast<std::uint8_t>(c >> 16);
      row[4 * x + 3] = 255;
    }
  }
  return img;
}

void paint(Image& img, rect r, std::uint32_t rgb) {
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) {
      std::uint8_t* p = img.Row(y) + 4 * x;
      p[0] = static_cast<std::uint8_t>(rgb >> 16);
      p[1] = static_cast<std::uint8_t>(rgb >> 8);
      p[2] = static_cast<std::uint8_t>(rgb);
      p[3] = 255;
    }
  }
}

// ---- payloads -------------------------------------------------------------------------------

struct Entry {
  rect r;
  std::vector<std::uint8_t> jpeg;  // the image: JPEG, or PNG when `codec` says so
  int codec = 0;                   // of a marked payload: 0 JPEG, 1 PNG
};

struct Frame {
  int width = -1;
  int height = -1;
  bool marked = false;
  std::vector<Entry> rects;
  std::vector<rect> Rects() const {
    std::vector<rect> out;
    for (const auto& e : rects) out.push_back(e.r);
    return out;
  }
};

int be16(const base::Bytes& b, std::size_t off) { return b[off] << 8 | b[off + 1]; }

// Reads a payload the way the page does; any inconsistency fails the test.
Frame parse(const base::Bytes& p) {
  Frame f;
  if (p.size() < kFrameHeaderSize) {
    ADD_FAILURE() << "payload of " << p.size() << " bytes";
    return f;
  }
  f.width = be16(p, 0);
  f.height = be16(p, 2);
  int n = be16(p, 4);
  f.marked = (n & 0x8000) != 0;
  n &= 0x7FFF;
  const std::size_t head = f.marked ? 13 : kRectHeaderSize;
  std::size_t off = kFrameHeaderSize;
  for (int i = 0; i < n; ++i) {
    if (off + head > p.size()) {
      ADD_FAILURE() << "entry " << i << " cut short";
      return f;
    }
    Entry e;
    e.r = rect{be16(p, off), be16(p, off + 2), be16(p, off + 4), be16(p, off + 6)};
    if (f.marked) {
      e.codec = p[off + 8];
      EXPECT_TRUE(e.codec >= 0 && e.codec <= 2) << "codec " << e.codec << " of entry " << i;
    }
    const std::size_t len = static_cast<std::size_t>(be16(p, off + head - 4)) << 16 | be16(p, off + head - 2);
    off += head;
    if (len > p.size() - off) {
      ADD_FAILURE() << "JPEG of entry " << i << " cut short";
      return f;
    }
    e.jpeg.assign(p.begin() + static_cast<std::ptrdiff_t>(off), p.begin() + static_cast<std::ptrdiff_t>(off + len));
    off += len;
    f.rects.push_back(std::move(e));
  }
  EXPECT_EQ(off, p.size()) << "bytes after the last entry";
  EXPECT_GE(n, 1) << "a payload has at least one rectangle";
  return f;
}

struct Decoded {
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> rgba;
};

Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  if (h == nullptr) {
    ADD_FAILURE() << "tjInitDecompress";
    return d;
  }
  int sub = 0, cs = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.w, &d.h, &sub, &cs) != 0) {
    ADD_FAILURE() << "header: " << tjGetErrorStr2(h);
  } else {
    d.rgba.resize(static_cast<std::size_t>(d.w) * d.h * 4);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgba.data(), d.w, 0, d.h, TJPF_RGBA, 0) != 0) {
      ADD_FAILURE() << "decode: " << tjGetErrorStr2(h);
    }
  }
  tjDestroy(h);
  return d;
}

// True when the frame header is SOF0, the baseline process.
bool isBaseline(const std::vector<std::uint8_t>& j) {
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return false;
  std::size_t pos = 2;
  while (pos + 4 <= j.size()) {
    if (j[pos] != 0xFF) return false;
    const int m = j[pos + 1];
    if (m == 0xC0) return true;
    const bool otherSof = m >= 0xC1 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (otherSof || m == 0xDA) return false;
    pos += 2 + static_cast<std::size_t>(j[pos + 2] << 8 | j[pos + 3]);
  }
  return false;
}

constexpr double kJpegTolerance = 8.0;

// Mean absolute difference per colour channel between a decoded rectangle and its source.
double meanError(const Decoded& d, const Image& src, rect r) {
  if (d.w != r.w || d.h != r.h) return 1e9;
  double sum = 0;
  for (int y = 0; y < r.h; ++y) {
    const std::uint8_t* s = src.Row(r.y + y) + 4 * r.x;
    const std::uint8_t* p = d.rgba.data() + static_cast<std::size_t>(y) * r.w * 4;
    for (int i = 0; i < r.w * 4; ++i) {
      if (i % 4 != 3) sum += std::abs(int(s[i]) - int(p[i]));
    }
  }
  return sum / (3.0 * r.w * r.h);
}

// The same region, copied out and compressed on its own at quality q.
std::vector<std::uint8_t> directJpeg(const Image& img, rect r, int q, int subsamp = kJpegSubsamp) {
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(r.w) * r.h * 4);
  for (int y = 0; y < r.h; ++y) {
    std::copy_n(img.Row(r.y + y) + 4 * r.x, r.w * 4, packed.data() + static_cast<std::size_t>(y) * r.w * 4);
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> res;
  if (tjCompress2(h, packed.data(), r.w, 0, r.h, TJPF_RGBA, &out, &size, subsamp, q, 0) == 0) {
    res.assign(out, out + size);
  } else {
    ADD_FAILURE() << tjGetErrorStr2(h);
  }
  tjFree(out);
  tjDestroy(h);
  return res;
}

Frame encodeOK(encoder& e, int q, bool full) {
  auto r = e.encode(q, full);
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  if (!*r) {
    ADD_FAILURE() << "no frame";
    return {};
  }
  return parse(**r);
}

// ---- complete frames ------------------------------------------------------------------------

TEST(Encoder, CompleteFrameIsStripsTopToBottom) {
  struct Case {
    int w, h;
    std::vector<int> heights;  // of the strips, top to bottom
  };
  const Case cases[] = {
      {1920, 1080, {128, 128, 128, 128, 128, 128, 128, 128, 56}},
      {2560, 1440, {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 32}},
      {10, 10, {10}},
      {100, 300, {128, 128, 44}},
      {1366, 128, {128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Image img = blocks(c.w, c.h, 7);
    encoder e;
    e.load(img);
    Frame f = encodeOK(e, 70, false);  // no reference yet: complete whatever `full` says
    EXPECT_EQ(f.width, c.w);
    EXPECT_EQ(f.height, c.h);
    ASSERT_EQ(f.rects.size(), c.heights.size());
    int y = 0;
    for (std::size_t i = 0; i < f.rects.size(); ++i) {
      const Entry& en = f.rects[i];
      EXPECT_EQ(en.r, (rect{0, y, c.w, c.heights[i]})) << "strip " << i;
      EXPECT_TRUE(isBaseline(en.jpeg));
      Decoded d = decode(en.jpeg);
      EXPECT_LT(meanError(d, img, en.r), kJpegTolerance) << "strip " << i;
      y += c.heights[i];
    }
  }
}

TEST(Encoder, HeaderBytes) {
  encoder e;
  e.load(blocks(2560, 1440, 1));
  auto p = e.encode(50, true);
  ASSERT_TRUE(p && *p);
  const base::Bytes& b = **p;
  ASSERT_GE(b.size(), 18u);
  // 2560, 1440, 12 strips, then the first entry: (0, 0) 2560 × 128.
  const std::uint8_t want[] = {0x0A, 0x00, 0x05, 0xA0, 0x00, 0x0C, 0, 0, 0, 0, 0x0A, 0x00, 0x00, 0x80};
  EXPECT_TRUE(std::equal(std::begin(want), std::end(want), b.begin()));
}

// ---- change detection -----------------------------------------------------------------------

TEST(Encoder, ChangedTilesBecomeRuns) {
  struct Case {
    const char* name;
    int w, h;
    std::vector<std::pair<int, int>> touched;  // pixels altered after the first frame
    std::vector<rect> want;
  };
  const Case cases[] = {
      {"last narrow column", 1366, 768, {{1365, 100}}, {{1344, 64, 22, 64}}},
      {"run into the narrow column", 1366, 768, {{1300, 100}, {1365, 70}}, {{1280, 64, 86, 64}}},
      {"run of three across the edge", 1366, 768, {{1250, 0}, {1290, 10}, {1344, 63}}, {{1216, 0, 150, 64}}},
      {"bottom row, full height", 1366, 768, {{0, 767}}, {{0, 704, 64, 64}}},
      {"short bottom row", 200, 130, {{199, 129}}, {{192, 128, 8, 2}}},
      {"gap splits runs", 200, 130, {{0, 0}, {130, 5}}, {{0, 0, 64, 64}, {128, 0, 64, 64}}},
      {"adjacent tiles join", 200, 130, {{70, 5}, {10, 63}}, {{0, 0, 128, 64}}},
      {"rows top to bottom, runs left to right",
       200,
       200,
       {{150, 150}, {10, 70}, {199, 70}, {65, 0}},
       {{64, 0, 64, 64}, {0, 64, 64, 64}, {192, 64, 8, 64}, {128, 128, 64, 64}}},
      {"last pixel row of a tile", 128, 128, {{127, 63}}, {{64, 0, 64, 64}}},
      {"tiny image", 10, 10, {{9, 9}}, {{0, 0, 10, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = blocks(c.w, c.h, 3);
    encoder e;
    e.load(img);
    encodeOK(e, 70, true);
    for (auto [x, y] : c.touched) img.Row(y)[4 * x + 1] ^= 0x40;
    e.load(img);
    EXPECT_EQ(e.dirtyRects(false), c.want);
    EXPECT_EQ(e.tileColumns(), (c.w + 63) / 64);
    EXPECT_EQ(e.tileRows(), (c.h + 63) / 64);
  }
}

TEST(Encoder, AlphaOnlyChangeCounts) {
  // The comparison is on the raw bytes: a capture that changes only alpha is a change.
  Image img = blocks(128, 64, 2);
  encoder e;
  e.load(img);
  encodeOK(e, 70, true);
  img.Row(17)[4 * 100 + 3] = 0;
  e.load(img);
  EXPECT_EQ(e.dirtyRects(false), (std::vector<rect>{{64, 0, 64, 64}}));
}

TEST(Encoder, UnchangedImageGivesNone) {
  Image img = blocks(300, 200, 5);
  encoder e;
  auto nothingLoaded = e.encode(70, true);
  ASSERT_TRUE(nothingLoaded);
  EXPECT_FALSE(nothingLoaded->has_value());
  e.load(img);
  encodeOK(e, 70, false);
  for (int i = 0; i < 3; ++i) {
    e.load(img);
    const std::uint8_t* curPix = e.loaded()->Pix.data();
    const std::uint8_t* prevPix = e.shown()->Pix.data();
    auto r = e.encode(70, false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(e.loaded()->Pix.data(), curPix);
    EXPECT_EQ(e.shown()->Pix.data(), prevPix);
  }
  // A complete frame is sent all the same when asked for.
  e.load(img);
  EXPECT_EQ(encodeOK(e, 70, true).rects.size(), 2u);
}

// ---- qualities ------------------------------------------------------------------------------

TEST(Encoder, LargeChangesAreSentCoarser) {
  // 640 × 64 is ten tiles in one row: three changed tiles are exactly 30 % of the image.
  struct Case {
    int q;
    int tiles;
    bool full;
    int want;
  };
  const Case cases[] = {
      {60, 3, false, 60}, {60, 4, false, 35}, {40, 4, false, 25}, {10, 4, false, 25},
      {10, 3, false, 10}, {90, 10, false, 65}, {60, 10, true, 60}, {50, 4, false, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "q=" << c.q << " tiles=" << c.tiles << " full=" << c.full);
    Image img = blocks(640, 64, 11);
    encoder e;
    e.load(img);
    encodeOK(e, 90, true);
    ASSERT_EQ(e.tileQualities(), base::Bytes(10, 90));
    paint(img, rect{0, 0, 64 * c.tiles, 64}, 0x204080);
    e.load(img);
    Frame f = encodeOK(e, c.q, c.full);
    ASSERT_EQ(f.rects.size(), 1u);
    EXPECT_EQ(f.rects[0].jpeg, directJpeg(img, f.rects[0].r, c.want));
    base::Bytes wantQ(10, 90);
    const int covered = c.full ? 10 : c.tiles;
    std::fill_n(wantQ.begin(), covered, static_cast<std::uint8_t>(c.want));
    EXPECT_EQ(e.tileQualities(), wantQ);
  }
}

TEST(Encoder, QualityIsBroughtIntoRange) {
  const std::pair<int, int> cases[] = {{-7, 1}, {0, 1}, {1, 1}, {37, 37}, {100, 100}, {101, 100}, {1000, 100}};
  Image img = blocks(80, 70, 4);
  for (auto [q, want] : cases) {
    SCOPED_TRACE(q);
    encoder e;
    e.load(img);
    Frame f = encodeOK(e, q, true);
    ASSERT_EQ(f.rects.size(), 1u);
    EXPECT_TRUE(isBaseline(f.rects[0].jpeg));
    EXPECT_EQ(f.rects[0].jpeg, directJpeg(img, rect{0, 0, 80, 70}, want));
    EXPECT_EQ(e.tileQualities(), base::Bytes(4, static_cast<std::uint8_t>(want)));
  }
}

// ---- refinement -----------------------------------------------------------------------------

TEST(Encoder, RefineAfterCompleteFrame) {
  Image img = blocks(1920, 1080, 9);
  encoder e;
  e.load(img);
  encodeOK(e, 70, true);
  const std::uint8_t* curPix = e.loaded()->Pix.data();
  const std::uint8_t* prevPix = e.shown()->Pix.data();

  auto r = e.refine(85);
  ASSERT_TRUE(r && *r);
  Frame f = parse(**r);
  EXPECT_EQ(f.width, 1920);
  EXPECT_EQ(f.height, 1080);
  ASSERT_EQ(f.rects.size(), 17u);
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(f.rects[i].r, (rect{0, 64 * i, 1920, i < 16 ? 64 : 56}));
    EXPECT_EQ(f.rects[i].jpeg, directJpeg(img, f.rects[i].r, 85)) << "row " << i;
  }
  EXPECT_EQ(e.tileQualities(), base::Bytes(30 * 17, 85));
  EXPECT_EQ(e.loaded()->Pix.data(), curPix);
  EXPECT_EQ(e.shown()->Pix.data(), prevPix);

  auto again = e.refine(85);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST(Encoder, RefineInPartsTopToBottom) {
  // A complete frame at 70, then the refinement in parts of at least two and a half tile rows:
  // three rows a part (the last one shorter), each part the same images as the refinement in
  // one go, until nothing is left.
  Image img = blocks(1920, 1080, 9);
  encoder whole, parts;
  for (encoder* e : {&whole, &parts}) {
    e->load(img);
    encodeOK(*e, 70, true);
  }
  auto all = whole.refine(85);
  ASSERT_TRUE(all && *all);
  Frame want = parse(**all);
  ASSERT_EQ(want.rects.size(), 17u);
  std::size_t next = 0;
  for (int part = 0; part < 6; ++part) {
    auto r = parts.refine(85, 1920 * 64 * 5 / 2);
    ASSERT_TRUE(r && *r) << "part " << part;
    Frame f = parse(**r);
    ASSERT_EQ(f.rects.size(), part < 5 ? 3u : 2u) << "part " << part;
    for (const auto& got : f.rects) {
      ASSERT_LT(next, want.rects.size());
      EXPECT_EQ(got.r, want.rects[next].r);
      EXPECT_EQ(got.jpeg, want.rects[next].jpeg) << "row " << next;
      ++next;
    }
  }
  EXPECT_EQ(parts.tileQualities(), base::Bytes(30 * 17, 85));
  auto after = parts.refine(85, 1);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

TEST(Encoder, RefineWhatCameToRestWhileTheRestMoves) {
  // A complete frame at 70 (frame 1), then four frames at 40 (2 to 5) that change the top tile
  // row every time and the second row only in the first of them; the third row never changes.
  const int W = 256, H = 192;
  auto moved = [&](encoder& e) {
    ASSERT_TRUE(e.encode(blocks(W, H, 1), 70, true));
    for (int i = 0; i < 4; ++i) {
      Image img = blocks(W, H, 1);
      paint(img, rect{0, 0, W, 8}, 0x010101u * static_cast<std::uint32_t>(40 + i));
      paint(img, rect{0, 64, W, 8}, 0x404040u);
      auto r = e.encode(img, 40, false);
      ASSERT_TRUE(r && *r);
    }
  };
  struct Case {
    int stillFor;
    std::vector<int> rows;  // the tile rows refined
  } cases[] = {{0, {0, 1, 2}}, {1, {1, 2}}, {3, {1, 2}}, {4, {2}}, {5, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stillFor);
    encoder e;
    moved(e);
    auto r = e.refine(85, 0, c.stillFor);
    ASSERT_TRUE(r);
    std::vector<int> rows;
    if (*r) {
      for (const auto& en : parse(**r).rects) rows.push_back(en.r.y / 64);
    }
    EXPECT_EQ(rows, c.rows);
  }
}

TEST(Encoder, RefineSkipsTilesAlreadyGoodEnough) {
  Image img = blocks(640, 150, 21);  // 10 × 3 tiles, the last row 22 pixels high
  encoder e;
  e.load(img);
  encodeOK(e, 70, true);
  paint(img, rect{130, 70, 100, 20}, 0xFFFFFF);  // tiles 2 and 3 of the middle row
  e.load(img);
  Frame f = encodeOK(e, 90, false);
  EXPECT_EQ(f.Rects(), (std::vector<rect>{{128, 64, 128, 64}}));

  struct Step {
    int q;
    std::vector<rect> want;
  };
  const std::vector<rect> aroundTheChange = {{0, 0, 640, 64}, {0, 64, 128, 64}, {256, 64, 384, 64}, {0, 128, 640, 22}};
  const Step steps[] = {
      {85, aroundTheChange},
      {85, {}},
      {90, aroundTheChange},  // tiles just sent at 85 are below 90
      {90, {}},
      {91, {{0, 0, 640, 64}, {0, 64, 640, 64}, {0, 128, 640, 22}}},
      {91, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.q);
    auto r = e.refine(s.q);
    ASSERT_TRUE(r);
    if (s.want.empty()) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(parse(**r).Rects(), s.want);
  }
}

TEST(Encoder, RefineSendsWhatTheViewerAlreadyHas) {
  encoder e;
  auto none = e.refine(85);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  Image shown = blocks(200, 100, 1);
  Image later = blocks(200, 100, 2);
  e.load(shown);
  encodeOK(e, 40, true);
  e.load(later);  // captured but not sent
  auto r = e.refine(85);
  ASSERT_TRUE(r && *r);
  Frame f = parse(**r);
  ASSERT_EQ(f.rects.size(), 2u);
  for (const Entry& en : f.rects) {
    Decoded d = decode(en.jpeg);
    EXPECT_LT(meanError(d, shown, en.r), kJpegTolerance);
    EXPECT_GT(meanError(d, later, en.r), 5 * kJpegTolerance);
  }
  // The capture still waits for its own frame.
  EXPECT_EQ(e.dirtyRects(false), (std::vector<rect>{{0, 0, 200, 64}, {0, 64, 200, 36}}));
}

// ---- sizes and buffers ----------------------------------------------------------------------

TEST(Encoder, SizeChangeStartsOver) {
  encoder e;
  e.load(blocks(640, 480, 1));
  encodeOK(e, 70, true);
  e.load(blocks(320, 200, 1));
  EXPECT_FALSE(e.shown().has_value());
  EXPECT_EQ(e.tileColumns(), 5);
  EXPECT_EQ(e.tileRows(), 4);
  EXPECT_EQ(e.tileQualities(), base::Bytes(20, 0));

  Frame f = encodeOK(e, 70, false);
  EXPECT_EQ(f.width, 320);
  EXPECT_EQ(f.height, 200);
  EXPECT_EQ(f.Rects(), (std::vector<rect>{{0, 0, 320, 128}, {0, 128, 320, 72}}));
  // Not asked to be complete, so the whole-image change counts as a large one.
  EXPECT_EQ(e.tileQualities(), base::Bytes(20, 45));
  ASSERT_TRUE(e.shown().has_value());
  EXPECT_EQ(e.shown()->Width, 320);
}

TEST(Encoder, TwoBuffersTakeTurns) {
  encoder e;
  Image a = blocks(256, 256, 1);
  Image b = blocks(256, 256, 2);
  e.load(a);
  encodeOK(e, 70, true);
  const std::set<const std::uint8_t*> buffers = {e.loaded()->Pix.data(), e.shown()->Pix.data()};
  ASSERT_EQ(buffers.size(), 2u);
  for (int i = 0; i < 6; ++i) {
    e.load(i % 2 == 0 ? b : a);
    const std::uint8_t* loaded = e.loaded()->Pix.data();
    encodeOK(e, 70, false);
    EXPECT_EQ(e.shown()->Pix.data(), loaded) << "frame " << i;
    EXPECT_EQ((std::set<const std::uint8_t*>{e.loaded()->Pix.data(), e.shown()->Pix.data()}), buffers);
  }
}

TEST(Encoder, LoadCopiesRowsOfAnyPitch) {
  const int w = 100, h = 50;
  Image packed = blocks(w, h, 8);
  struct Case {
    const char* name;
    int pad;         // extra bytes per source row
    int shortBytes;  // bytes missing at the end of the source buffer
    int fullRows;    // rows expected to match
  };
  const Case cases[] = {
      {"same pitch", 0, 0, h},
      {"padded rows", 24, 0, h},
      {"padded, truncated source", 24, 200 + 24, h - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image src;
    src.Width = w;
    src.Height = h;
    src.Stride = w * 4 + c.pad;
    src.Pix.assign(static_cast<std::size_t>(src.Stride) * h, 0xEE);
    for (int y = 0; y < h; ++y) std::copy_n(packed.Row(y), w * 4, src.Row(y));
    src.Pix.resize(src.Pix.size() - c.shortBytes);

    encoder e;
    e.load(src);
    ASSERT_TRUE(e.loaded().has_value());
    EXPECT_EQ(e.loaded()->Stride, w * 4);
    for (int y = 0; y < c.fullRows; ++y) {
      ASSERT_TRUE(std::equal(packed.Row(y), packed.Row(y) + w * 4, e.loaded()->Row(y))) << "row " << y;
    }
    if (c.fullRows < h) {
      // The last row has only its first 200 bytes in the source.
      const std::uint8_t* last = e.loaded()->Row(h - 1);
      EXPECT_TRUE(std::equal(packed.Row(h - 1), packed.Row(h - 1) + 200, last));
      EXPECT_TRUE(std::all_of(last + 200, last + w * 4, [](std::uint8_t v) { return v == 0; }));
    }
  }
}

// ---- captures read where they lie ----------------------------------------------------------

// `rgba` written into `store` as BGRX with padded rows and a junk fourth byte, the way a capture
// leaves it in its shared segment, and an image borrowing it.
Image asCaptured(const Image& rgba, std::vector<std::uint8_t>& store) {
  const int stride = rgba.Width * 4 + 32;
  store.assign(static_cast<std::size_t>(stride) * rgba.Height, 0xEE);
  for (int y = 0; y < rgba.Height; ++y) {
    for (int x = 0; x < rgba.Width; ++x) {
      const std::uint8_t* p = rgba.Row(y) + 4 * x;
      std::uint8_t* q = store.data() + static_cast<std::size_t>(y) * stride + 4 * x;
      q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = 0x77;
    }
  }
  Image v;
  v.Borrow(store.data(), rgba.Width, rgba.Height, stride, platform::PixelFormat::BGRX);
  return v;
}

// A screen, then a narrow change to it, then a wide one on top.
std::tuple<Image, Image, Image> threeScreens(unsigned seed) {
  Image a = blocks(300, 200, seed);
  Image b = a;
  paint(b, rect{70, 10, 20, 100}, 0x336699);
  Image c = b;
  paint(c, rect{0, 150, 300, 50}, 0xF0F0F0);
  return {a, b, c};
}

TEST(Encoder, CapturesEncodedWhereTheyLieMatchLoadedImages) {
  // One screen through its changes, once as BGRX captures that all reuse one buffer (as the
  // shared segment is reused), once loaded as RGBA: the same payloads, frame after frame. Were
  // the reference to borrow the capture's buffer, the changes would go unseen.
  const auto [a, b, c] = threeScreens(1);
  std::vector<std::uint8_t> store;
  encoder direct, loaded;
  int i = 0;
  for (const Image* img : {&a, &b, &b, &c, &a}) {
    SCOPED_TRACE(i++);
    Image captured = asCaptured(*img, store);
    loaded.load(*img);
    auto want = loaded.encode(70, false);
    auto got = direct.encode(captured, 70, false);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(got->has_value(), want->has_value());
    if (want->has_value()) {
      EXPECT_EQ(**got, **want);
    }
  }
  auto wantRefined = loaded.refine(85);
  auto gotRefined = direct.refine(85);
  ASSERT_TRUE(wantRefined && gotRefined && *wantRefined && *gotRefined);
  EXPECT_EQ(**gotRefined, **wantRefined);
  // The reference is the encoder's own.
  ASSERT_TRUE(direct.shown().has_value());
  EXPECT_EQ(direct.shown()->View, nullptr);
}

TEST(Encoder, HeldCapturesBecomeTheReferenceUntouched) {
  // Captures that may be held (each in a buffer of its own, as the capture hands out) mixed with
  // ones that may not (one reused buffer): the same payloads as loaded images, a held capture is
  // kept as the reference without a copy, and the encoder never writes into held pixels.
  const auto [a, b, c] = threeScreens(3);
  struct Step {
    const Image* img;
    bool held;
  };
  const Step steps[] = {{&a, true}, {&b, false}, {&c, true}, {&c, true}, {&a, false}, {&b, true}};
  std::vector<std::uint8_t> reused;
  std::vector<std::pair<std::shared_ptr<std::vector<std::uint8_t>>, std::vector<std::uint8_t>>> heldCopies;
  encoder direct, loaded;
  int i = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(i++);
    Image captured;
    if (st.held) {
      auto store = std::make_shared<std::vector<std::uint8_t>>();
      captured = asCaptured(*st.img, *store);
      captured.Hold = store;
      heldCopies.emplace_back(store, *store);
    } else {
      captured = asCaptured(*st.img, reused);
    }
    loaded.load(*st.img);
    auto want = loaded.encode(70, false);
    auto got = direct.encode(captured, 70, false);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(got->has_value(), want->has_value());
    if (want->has_value()) {
      EXPECT_EQ(**got, **want);
      ASSERT_TRUE(direct.shown().has_value());
      if (st.held) {
        EXPECT_EQ(direct.shown()->View, captured.View);
      } else {
        EXPECT_EQ(direct.shown()->View, nullptr);
      }
    }
    for (const auto& [store, copy] : heldCopies) EXPECT_TRUE(*store == copy);
  }
  auto wantRefined = loaded.refine(85);
  auto gotRefined = direct.refine(85);
  ASSERT_TRUE(wantRefined && gotRefined && *wantRefined && *gotRefined);
  EXPECT_EQ(**gotRefined, **wantRefined);
  // Captures loaded into the same encoder later leave held pixels alone too.
  for (const Image* img : {&a, &c, &b}) {
    direct.load(asCaptured(*img, reused));
    ASSERT_TRUE(direct.encode(70, false));
  }
  for (const auto& [store, copy] : heldCopies) EXPECT_TRUE(*store == copy);
}

// ---- palette PNG for a viewer that decodes it ------------------------------------------------

constexpr unsigned kPng = 1u << 1;  // proto::CodecBits of {"png"}

// Colour i of a set of distinct colours: red and blue together tell i.
std::uint32_t shade(int i) {
  return static_cast<std::uint32_t>(i & 0xFF) << 16 | static_cast<std::uint32_t>((i * 37 + 90) & 0xFF) << 8 |
         static_cast<std::uint32_t>(i >> 8);
}

// Text-like: a background with strokes over it in exactly `colours` colours, shade(first) to
// shade(first + colours - 1); the first pixels of the rectangle take each of them once.
void paintText(Image& img, rect r, int colours, int first = 0) {
  int k = 0;
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x, ++k) {
      const std::uint32_t h = mix(7, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      int i = 0;
      if (k < colours) {
        i = k;
      } else if (colours > 1 && (x % 8 < 5) && (y % 14 < 10) && h % 3 == 0) {
        i = 1 + static_cast<int>(h >> 8) % (colours - 1);
      }
      paint(img, rect{x, y, 1, 1}, shade(first + i));
    }
  }
}

// Photo-like: a gradient of a different colour at every pixel of a tile.
void paintPhoto(Image& img, rect r) {
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) {
      std::uint8_t* p = img.Row(y) + 4 * x;
      p[0] = static_cast<std::uint8_t>(x * 3);
      p[1] = static_cast<std::uint8_t>(y * 4);
      p[2] = static_cast<std::uint8_t>(128 + (x + y) / 2);
      p[3] = 255;
    }
  }
}

// Checks one PNG entry against the pixels it stands for: a palette image of the rectangle's
// size with `bits` bits per pixel and, read back with libpng, exactly the source's colours.
void expectPng(const Entry& e, const Image& src, int bits) {
  const std::vector<std::uint8_t>& png = e.jpeg;
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_GE(png.size(), 33u);
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  const std::uint8_t ihdr[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  EXPECT_TRUE(std::equal(std::begin(ihdr), std::end(ihdr), png.begin() + 8));
  auto be32 = [&](std::size_t off) {
    return static_cast<int>(png[off] << 24 | png[off + 1] << 16 | png[off + 2] << 8 | png[off + 3]);
  };
  EXPECT_EQ(be32(16), e.r.w);
  EXPECT_EQ(be32(20), e.r.h);
  EXPECT_EQ(png[24], bits) << "bit depth";
  EXPECT_EQ(png[25], 3) << "colour type: palette";
#if LV_TEST_LIBPNG
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&im, png.data(), png.size())) << im.message;
  im.format = PNG_FORMAT_RGBA;
  Decoded d;
  d.w = static_cast<int>(im.width);
  d.h = static_cast<int>(im.height);
  d.rgba.resize(PNG_IMAGE_SIZE(im));
  ASSERT_TRUE(png_image_finish_read(&im, nullptr, d.rgba.data(), 0, nullptr)) << im.message;
  EXPECT_EQ(meanError(d, src, e.r), 0.0) << "the PNG is lossless";
#else
  (void)src;
#endif
}

struct Piece {
  rect r;
  int codec;  // 0 JPEG, 1 PNG
  int bits;   // of a PNG
};

// The image as the encoder gets it: loaded (RGBA), or read where a capture left it (BGRX).
Frame encodeAs(encoder& e, const Image& img, bool captured, int q, bool full) {
  std::vector<std::uint8_t> store;
  auto r = captured ? e.encode(asCaptured(img, store), q, full) : (e.load(img), e.encode(q, full));
  if (!r || !*r) {
    ADD_FAILURE() << (r ? "no frame" : r.error().Message());
    return {};
  }
  return parse(**r);
}

TEST(Encoder, FewColoursGoAsLosslessPng) {
  struct Case {
    const char* name;
    int w, h;
    std::vector<std::pair<rect, int>> text;  // rectangles and their colours (first shade: after the previous)
    std::vector<Piece> want;
    int q = 85;  // above what the automatic quality reaches: palettes of up to 256 colours
  };
  const Case cases[] = {
      {"two colours", 200, 100, {{{0, 0, 200, 100}, 2}}, {{{0, 0, 200, 100}, 1, 1}}},
      {"four colours", 200, 100, {{{0, 0, 200, 100}, 4}}, {{{0, 0, 200, 100}, 1, 2}}},
      {"sixteen colours", 200, 100, {{{0, 0, 200, 100}, 16}}, {{{0, 0, 200, 100}, 1, 4}}},
      {"seventeen colours", 200, 100, {{{0, 0, 200, 100}, 17}}, {{{0, 0, 200, 100}, 1, 8}}},
      {"256 colours", 64, 64, {{{0, 0, 64, 64}, 256}}, {{{0, 0, 64, 64}, 1, 8}}},
      {"257 colours", 64, 64, {{{0, 0, 64, 64}, 257}}, {{{0, 0, 64, 64}, 0, 0}}},
      // Two columns of 200 colours each are one palette too many: two images.
      {"columns too many together", 128, 64, {{{0, 0, 64, 64}, 200}, {{64, 0, 64, 64}, 200}},
       {{{0, 0, 64, 64}, 1, 8}, {{64, 0, 64, 64}, 1, 8}}},
      // At an automatic quality, only few colours are worth lossless.
      {"sixteen colours at 70", 200, 100, {{{0, 0, 200, 100}, 16}}, {{{0, 0, 200, 100}, 1, 4}}, 70},
      {"seventeen colours at 70", 200, 100, {{{0, 0, 200, 100}, 17}}, {{{0, 0, 200, 100}, 0, 0}}, 70},
      {"columns of 10 and 8 colours at 70", 128, 64, {{{0, 0, 64, 64}, 10}, {{64, 0, 64, 64}, 8}},
       {{{0, 0, 64, 64}, 1, 4}, {{64, 0, 64, 64}, 1, 4}}, 70},
  };
  for (const auto& c : cases) {
    for (bool captured : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (captured ? ", BGRX capture" : ", RGBA"));
      Image img = blocks(c.w, c.h, 1);
      int first = 0;
      for (const auto& [r, n] : c.text) {
        paintText(img, r, n, first);
        first += n;
      }
      encoder e;
      e.setCodecs(kPng);
      Frame f = encodeAs(e, img, captured, c.q, true);
      EXPECT_TRUE(f.marked);
      ASSERT_EQ(f.rects.size(), c.want.size());
      for (std::size_t i = 0; i < c.want.size(); ++i) {
        const Entry& en = f.rects[i];
        EXPECT_EQ(en.r, c.want[i].r) << i;
        ASSERT_EQ(en.codec, c.want[i].codec) << i;
        if (en.codec == 1) {
          expectPng(en, img, c.want[i].bits);
        } else {
          EXPECT_EQ(en.jpeg, directJpeg(img, en.r, c.q));
        }
      }
      // Lossless tiles are never refined; JPEG ones are, and stay JPEG.
      const bool allPng = std::all_of(c.want.begin(), c.want.end(), [](const Piece& p) { return p.codec == 1; });
      EXPECT_EQ(e.tileQualities(), base::Bytes(e.tileQualities().size(), static_cast<std::uint8_t>(allPng ? 100 : c.q)));
      auto refined = e.refine(85);
      ASSERT_TRUE(refined);
      const bool refines = !allPng && c.q < 85;
      ASSERT_EQ(refined->has_value(), refines);
      if (refines) {
        // At the refinement's quality a palette takes up to 256 colours: lossless at last.
        Frame rf = parse(**refined);
        ASSERT_EQ(rf.rects.size(), static_cast<std::size_t>((c.h + 63) / 64));  // a run per tile row
        for (const Entry& en : rf.rects) {
          ASSERT_EQ(en.codec, 1);
          ASSERT_GE(en.jpeg.size(), 25u);
          expectPng(en, img, en.jpeg[24]);  // whatever depth the row's colours need
        }
      }
    }
  }
}

// A strip of text beside a picture: the text as PNG, the picture as JPEG, cut on tile columns;
// changes and refinement follow the same choice.
TEST(Encoder, StripsSplitWhereThePictureBegins) {
  Image img = blocks(320, 100, 2);
  paintText(img, rect{0, 0, 128, 100}, 12);
  paintPhoto(img, rect{128, 0, 128, 100});
  paintText(img, rect{256, 0, 64, 100}, 5, 40);
  for (bool captured : {false, true}) {
    SCOPED_TRACE(captured ? "BGRX capture" : "RGBA");
    encoder e;
    e.setCodecs(kPng);
    Frame f = encodeAs(e, img, captured, 60, true);
    ASSERT_EQ(f.rects.size(), 3u);
    const Piece want[] = {{{0, 0, 128, 100}, 1, 4}, {{128, 0, 128, 100}, 0, 0}, {{256, 0, 64, 100}, 1, 4}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(f.rects[i].r, want[i].r) << i;
      ASSERT_EQ(f.rects[i].codec, want[i].codec) << i;
    }
    expectPng(f.rects[0], img, 4);
    expectPng(f.rects[2], img, 4);
    EXPECT_EQ(f.rects[1].jpeg, directJpeg(img, want[1].r, 60)) << "the same JPEG as without PNG";
    EXPECT_EQ(e.tileQualities(), (base::Bytes{100, 100, 60, 60, 100, 100, 100, 60, 60, 100}));

    // Refinement: the picture's tiles only, keeping all the colour detail (4:4:4) where the
    // change above halved it (4:2:0).
    auto r = e.refine(85);
    ASSERT_TRUE(r && *r);
    Frame rf = parse(**r);
    ASSERT_EQ(rf.rects.size(), 2u);
    EXPECT_EQ(rf.rects[0].r, (rect{128, 0, 128, 64}));
    EXPECT_EQ(rf.rects[1].r, (rect{128, 64, 128, 36}));
    EXPECT_EQ(rf.rects[0].codec, 0);
    EXPECT_EQ(rf.rects[0].jpeg, directJpeg(img, rf.rects[0].r, 85, TJSAMP_444));

    // A change in the text: one tile, PNG again.
    Image next = img;
    paintText(next, rect{64, 64, 64, 36}, 3, 60);
    f = encodeAs(e, next, captured, 60, false);
    ASSERT_EQ(f.rects.size(), 1u);
    EXPECT_EQ(f.rects[0].r, (rect{64, 64, 64, 36}));
    ASSERT_EQ(f.rects[0].codec, 1);
    expectPng(f.rects[0], next, 2);
  }
}

// The payload is marked exactly when PNG was asked for; otherwise it is the JPEG-only payload,
// byte for byte, whatever was asked before.
TEST(Encoder, MarkedOnlyWhenPngWasAskedFor) {
  Image img = blocks(320, 64, 3);
  paintText(img, rect{0, 0, 128, 64}, 3);
  paintPhoto(img, rect{128, 0, 192, 64});

  base::Bytes jpegOnly;
  proto::AppendFrameHeader(jpegOnly, 320, 64, 1);
  const auto strip = directJpeg(img, rect{0, 0, 320, 64}, 70);
  proto::AppendFrameRect(jpegOnly, 0, 0, 320, 64, strip);

  encoder e;
  e.load(img);
  auto plain = e.encode(70, true);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(**plain, jpegOnly);

  e.setCodecs(kPng);
  e.load(img);
  auto marked = e.encode(70, true);
  ASSERT_TRUE(marked && *marked);
  const base::Bytes& m = **marked;
  const auto png = parse(m).rects.at(0).jpeg;
  const auto jpeg = directJpeg(img, rect{128, 0, 192, 64}, 70);
  // 320, 64, 2 rectangles | 0x8000; (0, 0) 128 × 64 PNG; then (128, 0) 192 × 64 JPEG.
  base::Bytes want = {0x01, 0x40, 0x00, 0x40, 0x80, 0x02, 0, 0, 0, 0, 0x00, 0x80, 0x00, 0x40, 1};
  base::AppendU32(want, static_cast<std::uint32_t>(png.size()));
  want.insert(want.end(), png.begin(), png.end());
  const std::uint8_t second[] = {0x00, 0x80, 0, 0, 0x00, 0xC0, 0x00, 0x40, 0};
  want.insert(want.end(), std::begin(second), std::end(second));
  base::AppendU32(want, static_cast<std::uint32_t>(jpeg.size()));
  want.insert(want.end(), jpeg.begin(), jpeg.end());
  EXPECT_EQ(m, want);

  e.setCodecs(0);
  e.load(img);
  auto again = e.encode(70, true);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, jpegOnly);
}

// ---- a viewer's view ------------------------------------------------------------------------

// Frames drawn in order over a canvas must rebuild the screen, and each frame must carry
// exactly the tiles that changed, as separate rectangles inside the image.
TEST(Encoder, FramesRebuildTheScreen) {
  const int W = 700, H = 300;  // neither a multiple of the tile size
  const int gw = 11, gh = 5;
  std::mt19937 rng(1234);
  Image screen = blocks(W, H, 77);
  std::vector<std::uint8_t> canvas(static_cast<std::size_t>(W) * H * 4, 0);
  encoder e;

  for (int frame = 0; frame < 12; ++frame) {
    SCOPED_TRACE(frame);
    Image before = screen;
    if (frame > 0) {
      const int n = static_cast<int>(rng() % 4);  // sometimes nothing changes
      for (int i = 0; i < n; ++i) {
        const int x = static_cast<int>(rng() % W), y = static_cast<int>(rng() % H);
        const int w = 1 + static_cast<int>(rng() % 150), h = 1 + static_cast<int>(rng() % 90);
        paint(screen, rect{x, y, std::min(w, W - x), std::min(h, H - y)}, rng() & 0xFFFFFF);
      }
    }
    e.load(screen);
    auto r = e.encode(80, false);
    ASSERT_TRUE(r);

    // Which tiles differ, found the slow way.
    std::vector<bool> changed(gw * gh, frame == 0);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        if (!std::equal(screen.Row(y) + 4 * x, screen.Row(y) + 4 * x + 4, before.Row(y) + 4 * x)) {
          changed[(y / 64) * gw + x / 64] = true;
        }
      }
    }
    const bool any = std::find(changed.begin(), changed.end(), true) != changed.end();
    ASSERT_EQ(r->has_value(), any);
    if (!any) continue;

    Frame f = parse(**r);
    std::vector<int> cover(static_cast<std::size_t>(W) * H, 0);
    std::vector<bool> sentTiles(gw * gh, false);
    for (const Entry& en : f.rects) {
      const rect& rc = en.r;
      ASSERT_TRUE(rc.x >= 0 && rc.y >= 0 && rc.w > 0 && rc.h > 0 && rc.x + rc.w <= W && rc.y + rc.h <= H);
      Decoded d = decode(en.jpeg);
      ASSERT_EQ(d.w, rc.w);
      ASSERT_EQ(d.h, rc.h);
      for (int y = 0; y < rc.h; ++y) {
        for (int x = 0; x < rc.w; ++x) {
          ++cover[static_cast<std::size_t>(rc.y + y) * W + rc.x + x];
          sentTiles[((rc.y + y) / 64) * gw + (rc.x + x) / 64] = true;
        }
        std::copy_n(d.rgba.data() + static_cast<std::size_t>(y) * rc.w * 4, rc.w * 4,
                    canvas.data() + (static_cast<std::size_t>(rc.y + y) * W + rc.x) * 4);
      }
    }
    EXPECT_TRUE(std::all_of(cover.begin(), cover.end(), [](int c) { return c <= 1; })) << "rectangles overlap";
    EXPECT_EQ(sentTiles, changed);

    double err = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W * 4; ++x) {
        if (x % 4 != 3) err += std::abs(int(screen.Row(y)[x]) - int(canvas[static_cast<std::size_t>(y) * W * 4 + x]));
      }
    }
    EXPECT_LT(err / (3.0 * W * H), kJpegTolerance);
  }
}

// ---- video on a slow link --------------------------------------------------------------------

#if LV_TEST_VPX
constexpr unsigned kVp8 = 1u << 2;  // proto::CodecBits of {"vp8"}

// The viewer's side of the stream: libvpx's decoder, its pictures turned back into RGB with the
// full-range BT.601 equations (those of JPEG) and only each entry's rectangle painted.
// The pixels a frame's entries cover.
std::int64_t areaOf(const std::vector<Entry>& es) {
  std::int64_t a = 0;
  for (const Entry& e : es) a += static_cast<std::int64_t>(e.r.w) * e.r.h;
  return a;
}

class Vp8Canvas {
 public:
  Vp8Canvas(int w, int h) : w_(w), h_(h), rgba_(static_cast<std::size_t>(w) * h * 4, 0) {
    ok_ = vpx_codec_dec_init(&ctx_, vpx_codec_vp8_dx(), nullptr, 0) == VPX_CODEC_OK;
  }
  ~Vp8Canvas() {
    if (ok_) vpx_codec_destroy(&ctx_);
  }
  void Set(const Image& img) {
    for (int y = 0; y < h_; ++y) std::copy_n(img.Row(y), w_ * 4, rgba_.data() + static_cast<std::size_t>(y) * w_ * 4);
  }
  // A video payload's entries: the first carries the frame, every one a rectangle to draw.
  void Paint(const std::vector<Entry>& es) {
    ASSERT_TRUE(ok_);
    ASSERT_FALSE(es.empty());
    const Entry& first = es[0];
    ASSERT_EQ(first.codec, 2);
    ASSERT_FALSE(first.jpeg.empty());
    ASSERT_EQ(vpx_codec_decode(&ctx_, first.jpeg.data(), static_cast<unsigned>(first.jpeg.size()), nullptr, 0), VPX_CODEC_OK)
        << vpx_codec_error(&ctx_);
    vpx_codec_iter_t it = nullptr;
    vpx_image_t* pic = vpx_codec_get_frame(&ctx_, &it);
    ASSERT_NE(pic, nullptr);
    for (std::size_t i = 0; i < es.size(); ++i) {
      ASSERT_EQ(es[i].codec, 2);
      if (i > 0) {
        ASSERT_TRUE(es[i].jpeg.empty()) << "only the first entry carries the frame";
      }
      draw(pic, es[i].r);
    }
  }
  void Paint(const Entry& e) { Paint(std::vector<Entry>{e}); }
  // Draws rectangle `r` of the screen from `pic`.
  void draw(const vpx_image_t* pic, const rect& r) {
    // A wide screen's picture is smaller: each screen pixel reads the picture's nearest sample.
    const VideoSize size = VideoPictureSize(w_, h_);
    ASSERT_EQ(static_cast<int>(pic->d_w), size.width);
    ASSERT_EQ(static_cast<int>(pic->d_h), size.height);
    ASSERT_TRUE(r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 && r.x + r.w <= w_ && r.y + r.h <= h_);
    for (int y = r.y; y < r.y + r.h; ++y) {
      for (int x = r.x; x < r.x + r.w; ++x) {
        const int px = x * size.width / w_, py = y * size.height / h_;
        const double Y = pic->planes[0][py * pic->stride[0] + px];
        const double U = pic->planes[1][(py / 2) * pic->stride[1] + px / 2] - 128.0;
        const double V = pic->planes[2][(py / 2) * pic->stride[2] + px / 2] - 128.0;
        std::uint8_t* p = rgba_.data() + (static_cast<std::size_t>(y) * w_ + x) * 4;
        p[0] = static_cast<std::uint8_t>(std::clamp(Y + 1.402 * V, 0.0, 255.0) + 0.5);
        p[1] = static_cast<std::uint8_t>(std::clamp(Y - 0.344136 * U - 0.714136 * V, 0.0, 255.0) + 0.5);
        p[2] = static_cast<std::uint8_t>(std::clamp(Y + 1.772 * U, 0.0, 255.0) + 0.5);
      }
    }
  }
  // Mean difference per colour channel from `img`.
  double Error(const Image& img) const {
    double sum = 0;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_ * 4; ++x) {
        if (x % 4 != 3) sum += std::abs(int(img.Row(y)[x]) - int(rgba_[static_cast<std::size_t>(y) * w_ * 4 + x]));
      }
    }
    return sum / (3.0 * w_ * h_);
  }

 private:
  int w_, h_;
  std::vector<std::uint8_t> rgba_;
  vpx_codec_ctx_t ctx_{};
  bool ok_ = false;
};

// Colours that change slowly across the image, like a photo or a film, with a sharp square.
Image scene(int w, int h, int shift) {
  Image img;
  img.Resize(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.Row(y) + 4 * x;
      const int u = x + shift;
      p[0] = static_cast<std::uint8_t>(128 + 100 * std::sin(u / 40.0));
      p[1] = static_cast<std::uint8_t>(128 + 90 * std::cos(y / 30.0 + u / 90.0));
      p[2] = static_cast<std::uint8_t>((u + y) / 4);
      p[3] = 255;
    }
  }
  paint(img, rect{(200 + shift) % (w - 80), h / 3, 80, std::min(80, h - h / 3)}, 0xF0F0F0);
  return img;
}

TEST(Encoder, MotionGoesAsVideoWhileTheLinkIsSlow) {
  const int W = 640, H = 360;  // the height is not a multiple of the tile size
  encoder e;
  e.setCodecs(kPng | kVp8);
  e.setVideoRate(8'000'000);
  Vp8Canvas canvas(W, H);

  // The first frame (complete) goes as rectangles.
  Image screen = scene(W, H, 0);
  auto r = e.encode(screen, 70, true);
  ASSERT_TRUE(r && *r);
  for (const Entry& en : parse(**r).rects) EXPECT_NE(en.codec, 2);
  EXPECT_FALSE(e.inMotion());
  canvas.Set(screen);

  // The picture pans: a video run, each frame drawn over the whole picture, a key frame first.
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    screen = scene(W, H, 6 * i);
    r = e.encode(screen, 70, false);
    ASSERT_TRUE(r && *r);
    Frame f = parse(**r);
    ASSERT_TRUE(f.marked);
    ASSERT_FALSE(f.rects.empty());
    EXPECT_EQ(areaOf(f.rects), static_cast<std::int64_t>(W) * H);
    EXPECT_EQ(IsVp8KeyFrame(f.rects[0].jpeg), i == 1);
    canvas.Paint(f.rects);
    EXPECT_LT(canvas.Error(screen), 6.0);
    EXPECT_TRUE(e.inMotion());
  }

  // A small change in the run: still video, painting only the tiles that changed.
  paint(screen, rect{300, 200, 20, 20}, 0x102030);
  r = e.encode(screen, 70, false);
  ASSERT_TRUE(r && *r);
  Frame small = parse(**r);
  ASSERT_EQ(small.rects.size(), 1u);
  EXPECT_EQ(small.rects[0].r, (rect{256, 192, 64, 64}));
  canvas.Paint(small.rects[0]);
  EXPECT_LT(canvas.Error(screen), 6.0);

  // A complete frame asked for in the run is a key frame.
  r = e.encode(screen, 70, true);
  ASSERT_TRUE(r && *r);
  Frame key = parse(**r);
  ASSERT_FALSE(key.rects.empty());
  EXPECT_EQ(areaOf(key.rects), static_cast<std::int64_t>(W) * H);
  EXPECT_TRUE(IsVp8KeyFrame(key.rects[0].jpeg));
  canvas.Paint(key.rects);

  // Still for two frames: the run ends, and the refinement sends every tile video painted, as
  // JPEG or PNG, after which nothing is below the refinement quality.
  for (int i = 0; i < 2; ++i) {
    r = e.encode(screen, 70, false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_FALSE(e.inMotion());
  auto refined = e.refine(85);
  ASSERT_TRUE(refined && *refined);
  std::int64_t area = 0;
  for (const Entry& en : parse(**refined).rects) {
    EXPECT_NE(en.codec, 2);
    area += static_cast<std::int64_t>(en.r.w) * en.r.h;
  }
  EXPECT_EQ(area, static_cast<std::int64_t>(W) * H);
  EXPECT_TRUE(std::all_of(e.tileQualities().begin(), e.tileQualities().end(), [](std::uint8_t q) { return q >= 85; }));
  canvas.Set(screen);

  // The first frame of a run: its entries, the first carrying the frame.
  auto runStart = [&]() {
    auto p = e.encode(screen, 70, false);
    Frame f = p && *p ? parse(**p) : Frame{};
    EXPECT_FALSE(f.rects.empty());
    return f.rects;
  };

  // The next run carries on with the same stream: no key frame, and it still decodes. It draws
  // only what changed (here the top two tile rows and one tile further down), and the tiles in
  // between keep the quality they were refined to.
  const Image before = screen;
  screen = scene(W, H, 100);
  for (int y = 2 * kTileSize; y < H; ++y) std::copy_n(before.Row(y), W * 4, screen.Row(y));
  paint(screen, rect{600, 300, 10, 10}, 0x00FF00);
  std::vector<Entry> again = runStart();
  ASSERT_FALSE(again.empty());
  EXPECT_FALSE(IsVp8KeyFrame(again[0].jpeg));
  EXPECT_EQ(areaOf(again), static_cast<std::int64_t>(W) * 2 * kTileSize + kTileSize * kTileSize);
  canvas.Paint(again);
  EXPECT_LT(canvas.Error(screen), 6.0);
  const auto& tq = e.tileQualities();
  for (int row = 0; row < e.tileRows(); ++row) {
    for (int col = 0; col < e.tileColumns(); ++col) {
      const bool drawn = row < 2 || (row == 4 && col == 9);
      SCOPED_TRACE(testing::Message() << "tile " << col << "," << row);
      if (drawn) EXPECT_EQ(tq[static_cast<std::size_t>(row) * e.tileColumns() + col], 1);
      else EXPECT_GE(tq[static_cast<std::size_t>(row) * e.tileColumns() + col], 85);
    }
  }

  // A complete frame between runs (a viewer whose decoder failed asks for one) goes as
  // rectangles, and the next run starts with a key frame, which a fresh decoder can take.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(e.encode(screen, 70, false));
  r = e.encode(screen, 70, true);
  ASSERT_TRUE(r && *r);
  for (const Entry& en : parse(**r).rects) EXPECT_NE(en.codec, 2);
  screen = scene(W, H, 150);
  std::vector<Entry> restart = runStart();
  ASSERT_FALSE(restart.empty());
  EXPECT_TRUE(IsVp8KeyFrame(restart[0].jpeg));
  Vp8Canvas fresh(W, H);
  fresh.Paint(restart);
  EXPECT_LT(fresh.Error(screen), 6.0);
}

// Wide screens go as pictures of half their size (odd sizes rounded up), narrower ones whole;
// either way the stream decodes to the screen's picture, key frame and the frames after it.
TEST(Encoder, VideoOfWideScreensIsHalved) {
  struct Case {
    int w, h;
    VideoSize want;
  } cases[] = {{1280, 720, {1280, 720}}, {1920, 1080, {960, 540}}, {1281, 721, {641, 361}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const VideoSize got = VideoPictureSize(c.w, c.h);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    VideoStream v;
    Vp8Canvas canvas(c.w, c.h);
    const auto t0 = base::Clock::now();
    for (int i = 0; i < 3; ++i) {
      Image screen = scene(c.w, c.h, 8 * i);
      auto f = v.Encode(screen, i == 0, 4'000'000, t0 + std::chrono::milliseconds(100 * i));
      ASSERT_TRUE(f.has_value()) << f.error().Message();
      EXPECT_EQ(IsVp8KeyFrame(*f), i == 0);
      canvas.Paint(Entry{rect{0, 0, c.w, c.h}, *f, 2});
      // The square's edges blur at half size; the smooth colours around it do not.
      EXPECT_LT(canvas.Error(screen), 6.0);
    }
  }
}

TEST(Encoder, VideoFramesDoNotGrowWithTheTimeBetweenThem) {
  // The same images at the same bit rate, taken 66 ms apart and 400 ms apart: a frame gets at
  // most the bits of 66 ms, however long the link kept the next image waiting.
  const int W = 640, H = 360;
  double mean[2] = {0, 0};
  const int gaps[2] = {66, 400};
  for (int g = 0; g < 2; ++g) {
    VideoStream v;
    const auto t0 = base::Clock::now();
    std::size_t bytes = 0;
    for (int i = 0; i < 16; ++i) {
      Image img = scene(W, H, 0);
      // Every image new all over: a frame costs what the rate control grants it.
      Image noise = blocks(W, H, static_cast<std::uint32_t>(i + 1));
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W * 4; ++x) img.Row(y)[x] = static_cast<std::uint8_t>(img.Row(y)[x] / 2 + noise.Row(y)[x] / 16);
      }
      auto f = v.Encode(img, i == 0, 300'000, t0 + std::chrono::milliseconds(gaps[g] * i));
      ASSERT_TRUE(f.has_value()) << f.error().Message();
      if (i >= 8) bytes += f->size();
    }
    mean[g] = static_cast<double>(bytes) / 8;
  }
  EXPECT_GT(mean[0], 1000.0);  // frames that use their bits (2.5 KB a frame at 66 ms)
  EXPECT_LT(mean[1], 1.5 * mean[0]) << "66 ms apart: " << mean[0] << " bytes a frame, 400 ms apart: " << mean[1];
}

TEST(Encoder, NoVideoUnlessAskedForAndTheLinkIsSlow) {
  const int W = 320, H = 192;
  struct Case {
    const char* what;
    unsigned codecs;
    std::uint32_t rate;
  } cases[] = {{"JPEG only", 0, 2'000'000}, {"PNG, no VP8", kPng, 2'000'000}, {"VP8 on a fast link", kPng | kVp8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    encoder e;
    e.setCodecs(c.codecs);
    e.setVideoRate(c.rate);
    ASSERT_TRUE(e.encode(scene(W, H, 0), 70, true));
    for (int i = 1; i <= 3; ++i) {
      auto r = e.encode(scene(W, H, 10 * i), 70, false);
      ASSERT_TRUE(r && *r);
      Frame f = parse(**r);
      EXPECT_EQ(f.marked, c.codecs != 0);
      for (const Entry& en : f.rects) EXPECT_NE(en.codec, 2);
    }
    EXPECT_FALSE(e.inMotion());
  }
}
#endif

// ---- errors and the pool --------------------------------------------------------------------

TEST(Encoder, BuildRejectsRectanglesOutsideTheImage) {
  const rect bad[] = {{-1, 0, 10, 10}, {0, -1, 10, 10}, {0, 0, 0, 10}, {0, 0, 10, 0}, {95, 0, 10, 10}, {0, 45, 10, 10}};
  encoder e;
  Image img = blocks(100, 50, 1);
  e.load(img);
  for (const rect& r : bad) {
    SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
    const rect list[] = {{0, 0, 10, 10}, r};
    auto p = e.build(img, list, 70);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Message().find("hors de l'image"), std::string::npos) << p.error().Message();
  }
  EXPECT_EQ(e.tileQualities(), base::Bytes(2, 0)) << "a failed build records nothing";
}

TEST(JpegPool, FailureIsReportedAndOthersFinish) {
  Image img = blocks(64, 64, 1);
  JpegPool pool(2);
  std::vector<std::vector<std::uint8_t>> bufs(5, std::vector<std::uint8_t>(JpegBufSize(64, 64)));
  std::vector<JpegTask> tasks(5);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tasks[i].pix = img.Pix.data();
    tasks[i].width = 64;
    tasks[i].height = 64;
    tasks[i].stride = img.Stride;
    tasks[i].quality = 70;
    tasks[i].out = bufs[i].data();
    tasks[i].outCap = bufs[i].size();
  }
  tasks[1].pix = nullptr;  // refused by TurboJPEG itself
  tasks[3].outCap = 1000;  // less than the worst case
  auto st = pool.Run(tasks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("compression JPEG : ", 0), 0u) << st.error().Message();
  EXPECT_EQ(st.error().Message(), tasks[1].err) << "the first failure in task order";
  EXPECT_EQ(tasks[3].err, "compression JPEG : tampon de sortie trop petit");
  const auto want = directJpeg(img, rect{0, 0, 64, 64}, 70);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i == 1 || i == 3) {
      EXPECT_FALSE(tasks[i].err.empty());
      EXPECT_EQ(tasks[i].size, 0u);
      continue;
    }
    EXPECT_TRUE(tasks[i].err.empty());
    EXPECT_EQ(std::vector<std::uint8_t>(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(tasks[i].size)),
              want);
  }
}

// The payload depends neither on the pool's size nor on other sessions using it meanwhile.
TEST(JpegPool, SameOutputWhateverThePool) {
  std::vector<Image> shots;
  for (std::uint32_t s = 0; s < 4; ++s) {
    Image img = blocks(1000, 600, 50);
    paint(img, rect{static_cast<int>(s) * 200, 100, 150, 300}, 0x102030 * (s + 1));
    shots.push_back(std::move(img));
  }
  auto run = [&](JpegPool* pool) {
    std::vector<base::Bytes> out;
    encoder e(pool);
    for (const Image& img : shots) {
      e.load(img);
      auto r = e.encode(75, false);
      if (!r || !*r) {
        ADD_FAILURE() << "no frame";
        return out;
      }
      out.push_back(std::move(**r));
    }
    auto r = e.refine(85);
    if (r && *r) out.push_back(std::move(**r));
    return out;
  };

  const std::vector<base::Bytes> want = run(nullptr);
  ASSERT_EQ(want.size(), shots.size() + 1);
  for (unsigned n : {1u, 3u}) {
    JpegPool pool(n);
    EXPECT_EQ(pool.Size(), n);
    EXPECT_EQ(run(&pool), want) << n << " workers";
  }

  // Four sessions at once on the shared pool.
  std::vector<std::vector<base::Bytes>> got(4);
  {
    std::vector<std::jthread> sessions;
    for (auto& g : got) sessions.emplace_back([&run, &g] { g = run(nullptr); });
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace lv::agent

namespace lv::agent {
namespace {

std::shared_ptr<const platform::ChangeLog> logOf(std::vector<platform::ChangeLog::Step> steps) {
  auto log = std::make_shared<platform::ChangeLog>();
  log->Steps = std::move(steps);
  return log;
}

// The rectangles of the frame `img` makes after `ref`, loaded or encoded where it lies.
std::vector<rect> rectsAfter(const Image& ref, const Image& img, bool loaded) {
  encoder e;
  if (loaded) {
    e.load(ref);
    encodeOK(e, 70, true);
    e.load(img);
    auto out = e.encode(70, false);
    if (!out || !*out) return {};
    return parse(**out).Rects();
  }
  auto first = e.encode(ref, 70, true);
  if (!first || !*first) return {{-1, -1, -1, -1}};
  auto out = e.encode(img, 70, false);
  if (!out || !*out) return {};
  return parse(**out).Rects();
}

TEST(Encoder, CapturesSayingWhereTheyChangedAreComparedThereOnly) {
  // A capturer that knows where its images changed (a compositor's damage) lets the encoder
  // compare those tiles only; where it cannot tell, every tile is compared.
  const rect tileA{0, 0, 64, 64}, tileB{128, 64, 64, 64};
  struct Case {
    const char* name;
    std::uint64_t from;  // the log's step starts from this serial (0: no log)
    std::vector<platform::Rect> said;
    std::vector<rect> want;
  };
  // Both tiles change from serial 7 to serial 8.
  const Case cases[] = {
      {"only where it says", 7, {{10, 10, 20, 20}}, {tileA}},
      {"a rectangle without change finds none", 7, {{10, 10, 20, 20}, {300, 0, 310, 10}}, {tileA}},
      {"both", 7, {{0, 0, 200, 200}}, {tileA, tileB}},
      {"nothing, it says", 7, {}, {}},
      {"a log from another image: all compared", 6, {{10, 10, 20, 20}}, {tileA, tileB}},
      {"no log", 0, {}, {tileA, tileB}},
  };
  for (bool loaded : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (loaded ? " (loaded)" : " (where it lies)"));
      Image a = blocks(320, 192, 5);
      Image b = a;
      paint(b, {5, 5, 8, 8}, 0x123456);
      paint(b, {130, 70, 4, 4}, 0x654321);
      a.Serial = 7;
      b.Serial = 8;
      if (c.from != 0) b.Changes = logOf({{c.from, c.said}});
      EXPECT_EQ(rectsAfter(a, b, loaded), c.want);
    }
  }
}

TEST(Encoder, AStillCaptureBecomesTheImageTheLogCountsFrom) {
  // Serial 2 shows what serial 1 showed: no frame, and the next log may start from 2.
  for (bool loaded : {true, false}) {
    SCOPED_TRACE(loaded ? "loaded" : "where it lies");
    Image a = blocks(320, 192, 5);
    a.Serial = 1;
    Image same = a;
    same.Serial = 2;
    same.Changes = logOf({{1, {}}});
    Image b = a;
    paint(b, {5, 5, 8, 8}, 0x123456);
    paint(b, {130, 70, 4, 4}, 0x654321);
    b.Serial = 3;
    b.Changes = logOf({{2, {{0, 0, 64, 64}}}});
    encoder e;
    std::optional<base::Bytes> out;
    if (loaded) {
      e.load(a);
      encodeOK(e, 70, true);
      e.load(same);
      auto r = e.encode(70, false);
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->has_value());
      e.load(b);
      auto f = e.encode(70, false);
      ASSERT_TRUE(f && *f);
      out = **f;
    } else {
      ASSERT_TRUE(e.encode(a, 70, true));
      auto r = e.encode(same, 70, false);
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->has_value());
      auto f = e.encode(b, 70, false);
      ASSERT_TRUE(f && *f);
      out = **f;
    }
    EXPECT_EQ(parse(*out).Rects(), (std::vector<rect>{{0, 0, 64, 64}}));
  }
}

TEST(ChangeLog, SinceJoinsTheStepsThatFollow) {
  platform::ChangeLog log;
  log.Steps = {{4, {{0, 0, 1, 1}}}, {5, {}}, {6, {{2, 2, 3, 3}}}};
  using R = std::vector<platform::Rect>;
  EXPECT_EQ(log.Since(4, 7), (R{{0, 0, 1, 1}, {2, 2, 3, 3}}));
  EXPECT_EQ(log.Since(5, 7), (R{{2, 2, 3, 3}}));
  EXPECT_EQ(log.Since(7, 7), R{});
  EXPECT_FALSE(log.Since(3, 7).has_value());
  EXPECT_FALSE(log.Since(0, 7).has_value());
  platform::ChangeLog many;
  for (int i = 0; i < 70; ++i) many.Steps.push_back({static_cast<std::uint64_t>(i + 1), {{i, 0, i + 1, 2}}});
  EXPECT_EQ(many.Since(1, 71), (R{{0, 0, 70, 2}}));
}

}  // namespace
}  // namespace lv::agent
