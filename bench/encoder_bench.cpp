// Frame encoder against what the hardware and TurboJPEG allow, measured in the same run:
//   complete 1920 × 1080 frame (9 strips, quality 70) vs one single-threaded TurboJPEG call on
//   the whole image; unchanged screen through dirtyRects vs memcmp of the two buffers; a frame
//   where 5 % of the tiles changed vs a row-by-row memcmp plus single-threaded TurboJPEG of
//   those tiles;
//   load vs memcpy; the desktop panning (every tile changes) as JPEG and PNG rectangles vs as a
//   VP8 run at 3 Mbit/s (time and bytes per frame). The ratios are printed after the table.
//
// The screen is a synthetic desktop: a photo-like wallpaper (gradients and grain), a large
// white editor window full of text-like glyphs, a terminal with light text on black, an image
// viewer with a photo, flat title bars, a side panel and a taskbar with icons.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/agent/encoder.h"

namespace {

using lv::agent::encoder;
using lv::agent::rect;
using lv::platform::Image;

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kQuality = 70;

void fill(Image& img, rect r, std::uint32_t rgb) {
  for (int y = r.y; y < r.y + r.h; ++y) {
    std::uint8_t* p = img.Row(y) + 4 * r.x;
    for (int x = 0; x < r.w; ++x, p += 4) {
      p[0] = static_cast<std::uint8_t>(rgb >> 16);
      p[1] = static_cast<std::uint8_t>(rgb >> 8);
      p[2] = static_cast<std::uint8_t>(rgb);
      p[3] = 255;
    }
  }
}

// Smooth colour fields with grain, like a photograph.
void photo(Image& img, rect r, std::mt19937& rng) {
  std::uniform_int_distribution<int> grain(-6, 6);
  for (int y = r.y; y < r.y + r.h; ++y) {
    std::uint8_t* p = img.Row(y) + 4 * r.x;
    for (int x = r.x; x < r.x + r.w; ++x, p += 4) {
      const double fx = x / 311.0, fy = y / 197.0;
      const int red = static_cast<int>(120 + 80 * std::sin(fx + 0.7 * fy) + grain(rng));
      const int green = static_cast<int>(110 + 70 * std::sin(1.3 * fy - 0.4 * fx) + grain(rng));
      const int blue = static_cast<int>(140 + 60 * std::cos(0.8 * fx + fy) + grain(rng));
      p[0] = static_cast<std::uint8_t>(std::clamp(red, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(green, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(blue, 0, 255));
      p[3] = 255;
    }
  }
}

// Lines of text-like glyphs: 5 × 9 random bitmaps in 8 × 16 cells, words of 2 to 9 letters.
void text(Image& img, rect r, std::uint32_t ink, std::mt19937& rng) {
  static const std::vector<std::uint64_t> glyphs = [] {
    std::mt19937_64 g(42);
    std::vector<std::uint64_t> v(96);
    for (auto& m : v) m = g() & g();  // about a quarter of the pixels inked
    return v;
  }();
  for (int ly = r.y + 4; ly + 16 <= r.y + r.h; ly += 18) {
    const int lineEnd = r.x + static_cast<int>(rng() % static_cast<unsigned>(std::max(1, r.w - 8)));
    int x = r.x + 6;
    while (x + 8 <= lineEnd) {
      const int word = 2 + static_cast<int>(rng() % 8);
      for (int c = 0; c < word && x + 8 <= lineEnd; ++c, x += 8) {
        const std::uint64_t m = glyphs[rng() % glyphs.size()];
        for (int gy = 0; gy < 9; ++gy) {
          for (int gx = 0; gx < 5; ++gx) {
            if ((m >> (gy * 5 + gx)) & 1) fill(img, rect{x + 1 + gx, ly + 3 + gy, 1, 1}, ink);
          }
        }
      }
      x += 8;  // space
    }
  }
}

Image desktop(std::uint32_t seed) {
  std::mt19937 rng(seed);
  Image img;
  img.Resize(kW, kH);
  photo(img, rect{0, 0, kW, kH}, rng);  // wallpaper
  // Editor: title bar, side panel, text.
  fill(img, rect{40, 30, 1180, 32}, 0x2B579A);
  text(img, rect{40, 30, 600, 32}, 0xFFFFFF, rng);
  fill(img, rect{40, 62, 240, 900}, 0xF3F3F3);
  text(img, rect{40, 62, 240, 900}, 0x333333, rng);
  fill(img, rect{280, 62, 940, 900}, 0xFFFFFF);
  text(img, rect{290, 62, 920, 900}, 0x1E1E1E, rng);
  // Terminal.
  fill(img, rect{1260, 30, 620, 28}, 0x3C3C3C);
  fill(img, rect{1260, 58, 620, 480}, 0x0C0C0C);
  text(img, rect{1264, 58, 612, 480}, 0xC8C8C8, rng);
  // Image viewer.
  fill(img, rect{1260, 570, 620, 28}, 0xE6E6E6);
  photo(img, rect{1260, 598, 620, 400}, rng);
  // Taskbar with icons.
  fill(img, rect{0, kH - 40, kW, 40}, 0x202020);
  for (int i = 0; i < 12; ++i) fill(img, rect{60 + 48 * i, kH - 32, 24, 24}, 0x3080C0 + 0x101010 * i);
  text(img, rect{kW - 200, kH - 40, 190, 40}, 0xFFFFFF, rng);
  return img;
}

const Image& screen() {
  static const Image img = desktop(1);
  return img;
}

// An encoder whose current and reference images both hold the screen, as after two frames of
// the same desktop.
void prime(encoder& e, const Image& img) {
  for (int i = 0; i < 2; ++i) {
    e.load(img);
    auto p = e.encode(kQuality, true);
    if (!p || !*p) std::abort();
  }
  if (std::memcmp(e.loaded()->Pix.data(), img.Pix.data(), img.Pix.size()) != 0) std::abort();
}

// ---- complete frame ---------------------------------------------------------------------------

void RawTurboJpegWholeFrame(benchmark::State& state) {
  const Image& img = screen();
  tjhandle h = tjInitCompress();
  std::vector<unsigned char> out(tjBufSize(kW, kH, lv::agent::kJpegSubsamp));
  for (auto _ : state) {
    unsigned char* buf = out.data();
    unsigned long size = out.size();
    if (tjCompress2(h, img.Pix.data(), kW, img.Stride, kH, TJPF_RGBA, &buf, &size, lv::agent::kJpegSubsamp, kQuality,
                    lv::agent::kJpegFlags) != 0) {
      state.SkipWithError(tjGetErrorStr2(h));
      break;
    }
    benchmark::DoNotOptimize(size);
    state.counters["bytes"] = static_cast<double>(size);
  }
  tjDestroy(h);
}

void EncoderCompleteFrame(benchmark::State& state) {
  encoder e;
  prime(e, screen());
  for (auto _ : state) {
    auto p = e.encode(kQuality, true);
    if (!p || !*p) {
      state.SkipWithError("encode");
      break;
    }
    state.counters["bytes"] = static_cast<double>((*p)->size());
  }
  state.counters["workers"] = lv::agent::JpegPool::Shared().Size();
}

// ---- unchanged screen -------------------------------------------------------------------------

void RawMemcmpScreen(benchmark::State& state) {
  const Image& img = screen();
  std::vector<std::uint8_t> a = img.Pix, b = img.Pix;
  for (auto _ : state) {
    int r = std::memcmp(a.data(), b.data(), a.size());
    benchmark::DoNotOptimize(r);
  }
}

void EncoderDirtyRectsUnchanged(benchmark::State& state) {
  encoder e;
  prime(e, screen());
  for (auto _ : state) {
    auto rects = e.dirtyRects(false);
    if (!rects.empty()) {
      state.SkipWithError("changes found on an unchanged screen");
      break;
    }
    benchmark::DoNotOptimize(rects);
  }
}

// ---- 5 % of the tiles change -------------------------------------------------------------------

constexpr int kGW = (kW + 63) / 64;
constexpr int kGH = (kH + 63) / 64;
constexpr int kChangedTiles = kGW * kGH / 20;  // 25 of 510

std::vector<rect> pickTiles(std::mt19937& rng) {
  std::vector<int> idx(kGW * kGH);
  for (int i = 0; i < kGW * kGH; ++i) idx[i] = i;
  std::shuffle(idx.begin(), idx.end(), rng);
  std::vector<rect> out;
  for (int i = 0; i < kChangedTiles; ++i) {
    const int x = idx[i] % kGW * 64, y = idx[i] / kGW * 64;
    out.push_back(rect{x, y, std::min(64, kW - x), std::min(64, kH - y)});
  }
  return out;
}

// New text over each tile, as typing or a small redraw would do.
void redraw(Image& img, const std::vector<rect>& tiles, std::mt19937& rng) {
  for (const rect& t : tiles) {
    fill(img, t, 0xFFFFFF);
    text(img, t, 0x1E1E1E, rng);
    img.Row(t.y)[4 * t.x] ^= 1;  // never identical to what was there
  }
}

// The same work done plainly on one thread, with the same memory traffic as the encoder: the
// new screen is copied into one of two buffers (untimed, as load is), compared with the other
// row by row (one memcmp of the whole buffers would stop at the first change), and its changed
// tiles compressed one by one; then the buffers trade places.
void RawMemcmpPlusTiles(benchmark::State& state) {
  Image img = screen();
  std::vector<std::uint8_t> cur = img.Pix, prev = img.Pix;
  std::mt19937 rng(7);
  tjhandle h = tjInitCompress();
  std::vector<unsigned char> out(tjBufSize(64, 64, lv::agent::kJpegSubsamp));
  for (auto _ : state) {
    state.PauseTiming();
    auto tiles = pickTiles(rng);
    redraw(img, tiles, rng);
    std::memcpy(cur.data(), img.Pix.data(), cur.size());
    state.ResumeTiming();
    int differing = 0;
    for (int y = 0; y < kH; ++y) {
      const std::size_t off = static_cast<std::size_t>(y) * img.Stride;
      differing += std::memcmp(cur.data() + off, prev.data() + off, static_cast<std::size_t>(img.Stride)) != 0;
    }
    benchmark::DoNotOptimize(differing);
    for (const rect& t : tiles) {
      unsigned char* buf = out.data();
      unsigned long size = out.size();
      tjCompress2(h, cur.data() + static_cast<std::size_t>(t.y) * img.Stride + 4 * t.x, t.w, img.Stride, t.h,
                  TJPF_RGBA, &buf, &size, lv::agent::kJpegSubsamp, kQuality, lv::agent::kJpegFlags);
      benchmark::DoNotOptimize(size);
    }
    state.PauseTiming();
    cur.swap(prev);
    state.ResumeTiming();
  }
  tjDestroy(h);
}

void EncoderFrame5PercentTiles(benchmark::State& state) {
  Image img = screen();
  encoder e;
  prime(e, img);
  std::mt19937 rng(7);
  double rects = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    redraw(img, pickTiles(rng), rng);
    e.load(img);
    state.ResumeTiming();
    auto p = e.encode(kQuality, false);
    if (!p || !*p) {
      state.SkipWithError("encode");
      break;
    }
    rects += ((*p)->at(4) << 8) | (*p)->at(5);
    bytes += static_cast<double>((*p)->size());
  }
  state.counters["rects"] = benchmark::Counter(rects, benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
}

// ---- full motion: JPEG rectangles vs a VP8 run --------------------------------------------------

// The desktop panning 8 pixels a frame (every tile changes), as a window dragged or a page
// scrolled sideways: 16 frames, taken in turn.
const std::vector<Image>& panned() {
  static const std::vector<Image> frames = [] {
    std::vector<Image> v;
    const Image& base = screen();
    for (int i = 0; i < 16; ++i) {
      Image img;
      img.Resize(kW, kH);
      const int shift = 8 * i;
      for (int y = 0; y < kH; ++y) {
        std::memcpy(img.Row(y), base.Row(y) + 4 * shift, static_cast<std::size_t>(kW - shift) * 4);
        std::memcpy(img.Row(y) + 4 * (kW - shift), base.Row(y), static_cast<std::size_t>(shift) * 4);
      }
      v.push_back(std::move(img));
    }
    return v;
  }();
  return frames;
}

// The same frames as the page that decodes PNG gets them on a fast link (JPEG and palette
// rectangles), and on a link of `rate` bits per second with VP8 (a video run).
void panning(benchmark::State& state, bool video) {
  constexpr unsigned kPng = 1u << 1, kVp8 = 1u << 2;  // proto::CodecBits of "png", "vp8"
  encoder e;
  e.setCodecs(video ? kPng | kVp8 : kPng);
  e.setVideoRate(video ? 3'000'000 : 0);
  const auto& frames = panned();
  if (auto p = e.encode(frames[0], kQuality, true); !p || !*p) std::abort();
  std::size_t i = 1;
  double bytes = 0;
  for (auto _ : state) {
    auto p = e.encode(frames[i++ % frames.size()], kQuality, false);
    if (!p || !*p) {
      state.SkipWithError("encode");
      break;
    }
    bytes += static_cast<double>((*p)->size());
  }
  if (video != e.inMotion()) state.SkipWithError("not the mode measured");
  state.counters["bytes"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
}

void EncoderPanningRectangles(benchmark::State& state) { panning(state, false); }
void EncoderPanningVideo(benchmark::State& state) { panning(state, true); }

BENCHMARK(EncoderPanningRectangles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncoderPanningVideo)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- load -------------------------------------------------------------------------------------

void RawMemcpyScreen(benchmark::State& state) {
  const Image& img = screen();
  std::vector<std::uint8_t> dst(img.Pix.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), img.Pix.data(), dst.size());
    benchmark::ClobberMemory();
  }
}

void EncoderLoad(benchmark::State& state) {
  encoder e;
  prime(e, screen());
  for (auto _ : state) {
    e.load(screen());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(RawTurboJpegWholeFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncoderCompleteFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawMemcmpScreen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncoderDirtyRectsUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawMemcmpPlusTiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncoderFrame5PercentTiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawMemcpyScreen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncoderLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's real time per iteration (the median when repeated) for the ratios.
// All benchmarks report in milliseconds, so the times compare directly.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians_[r.run_name.str()] = r.GetAdjustedRealTime();
      } else {
        last_[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio(const char* what, const std::string& num, const std::string& den, const char* target) const {
    const double n = time(num), d = time(den);
    if (n <= 0 || d <= 0) return;
    std::printf("%-58s %.3f  (%.3f ms / %.3f ms)%s\n", what, n / d, n, d, target);
  }

 private:
  double time(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (auto it = last_.find(name); it != last_.end()) return it->second;
    return 0;
  }

  std::map<std::string, double> medians_;  // of repeated runs
  std::map<std::string, double> last_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nRatios (real time):\n");
  rep.PrintRatio("complete frame, 9 strips / single TurboJPEG call", "EncoderCompleteFrame/real_time",
                 "RawTurboJpegWholeFrame/real_time", "   target <= 0.65");
  rep.PrintRatio("unchanged screen, dirtyRects / memcmp", "EncoderDirtyRectsUnchanged/real_time",
                 "RawMemcmpScreen/real_time", "   target <= 1.5");
  rep.PrintRatio("5 % tiles changed, encode / (row memcmp + 1-thread tiles)", "EncoderFrame5PercentTiles/real_time",
                 "RawMemcmpPlusTiles/real_time", "");
  rep.PrintRatio("load / memcpy", "EncoderLoad/real_time", "RawMemcpyScreen/real_time", "");
  rep.PrintRatio("full motion, VP8 run / JPEG and PNG rectangles", "EncoderPanningVideo/real_time",
                 "EncoderPanningRectangles/real_time", "");
  benchmark::Shutdown();
  return 0;
}
