// Frame payloads: width, height, a count of rectangles, then for each its place, size (and,
// marked, its codec) and image. The only C++ reader is the one of the tests (the viewer hands
// frames to the page undecoded, and the page decodes them in the browser), so it is the one
// fuzzed here, with the agent's real encoder on the other side. The first byte of the input picks the case:
//   even  the rest is a payload from the peer: it reads or is refused, and what reads is
//         consistent with its header;
//   odd   the rest draws a small image that the agent's encoder turns into a complete frame,
//         which must read back with the image's size and rectangles inside it.
#include "fuzz/fuzz_util.h"
#include "internal/agent/encoder.h"
#include "internal/agent/testviewer_test.h"
#include "internal/platform/platform.h"

namespace {

void checkFrame(const lv::agent::testing::Frame& f) {
  for (const auto& r : f.rects) {
    LV_FUZZ_CHECK(r.x + r.w <= f.width && r.y + r.h <= f.height);
    LV_FUZZ_CHECK(r.rgb.size() == static_cast<std::size_t>(r.w) * r.h * 3);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lv::fuzz::Input in(data, size);
  const std::uint8_t mode = in.Byte();
  std::string why;
  if (mode % 2 == 0) {
    auto rest = in.Rest();
    auto f = lv::agent::testing::DecodeFrame(lv::base::Bytes(rest.begin(), rest.end()), &why);
    if (f) {
      // A marked count carries its flag beside the number of rectangles.
      const std::size_t n = std::size_t{rest[4]} << 8 | rest[5];
      LV_FUZZ_CHECK(f->rects.size() == (n & lv::proto::kFrameMarked ? n & lv::proto::kFrameMaxRects : n));
      checkFrame(*f);
    } else {
      LV_FUZZ_CHECK(!why.empty());
    }
    return 0;
  }

  const int w = 1 + in.Byte() % 96;
  const int h = 1 + in.Byte() % 96;
  const int q = in.Byte() % 101;
  auto pix = in.Rest();
  lv::platform::Image img;
  img.Resize(w, h);
  for (std::size_t i = 0; i < img.Pix.size(); ++i) img.Pix[i] = pix.empty() ? 0 : pix[i % pix.size()];

  lv::agent::encoder enc;
  enc.load(img);
  auto payload = enc.encode(q, true);
  LV_FUZZ_CHECK(payload && payload->has_value());
  auto f = lv::agent::testing::DecodeFrame(**payload, &why);
  if (!f) std::fprintf(stderr, "frame refused: %s\n", why.c_str());
  LV_FUZZ_CHECK(f.has_value());
  LV_FUZZ_CHECK(f->width == w && f->height == h && !f->rects.empty());
  checkFrame(*f);
  return 0;
}
