// The PipeWire consumer against a real daemon: a producer of the test's own sends chosen
// frames, damage and cursors; the consumer must show exactly what arrived.
#include <gtest/gtest.h>

#include <spa/buffer/buffer.h>
#include <spa/param/video/raw.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/platform/pipewire_linux.h"
#include "internal/platform/pipewire_test_support.h"

namespace lv::platform {
namespace {

using namespace std::chrono_literals;
using testing::PipeWireDaemon;
using testing::PixelAt;
using testing::ProducedCursor;
using testing::ProducedFrame;
using testing::Producer;
using testing::ProducerOptions;
using testing::SolidPicture;
using testing::WaitFor;

// The daemon the tests of this binary share, started on first use.
PipeWireDaemon* sharedDaemon(std::string* why) {
  static std::unique_ptr<PipeWireDaemon> d;
  static std::string err;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto r = PipeWireDaemon::Start();
    if (r) d = std::move(*r);
    else err = r.error().Message();
  }
  *why = err;
  return d.get();
}

std::vector<Rect> sorted(std::vector<Rect> v) {
  std::sort(v.begin(), v.end(), [](const Rect& a, const Rect& b) {
    return std::tie(a.MinY, a.MinX, a.MaxY, a.MaxX) < std::tie(b.MinY, b.MinX, b.MaxY, b.MaxX);
  });
  return v;
}

// A producer, and a consumer of its node on a connection of its own.
struct Pair {
  std::unique_ptr<Producer> producer;
  std::unique_ptr<PipeWireCore> core;
  std::unique_ptr<PipeWireStream> stream;
  std::vector<std::uint8_t> pic;  // the producer's picture as last sent
  std::atomic<int> changes{0};
  // While `hold` is set, the consumer's `changed` callback waits until it is cleared.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, holding = false;
  std::uint64_t holdFrom = 0;

  std::uint64_t Serial() {
    std::uint64_t s = 0;
    if (!stream->WithFrame([&](const StreamFrame& f) { s = f.Serial; })) return 0;
    return s;
  }
  std::uint32_t Pixel(int x, int y) {
    std::uint32_t v = 0xdeadbeef;
    EXPECT_TRUE(stream->WithFrame([&](const StreamFrame& f) { v = PixelAt(f.Data, f.Stride, x, y); }));
    return v;
  }
  // The consumer's frame equals `want` (rows packed, the producer's size) everywhere.
  bool FrameIs(const std::vector<std::uint8_t>& want) {
    bool same = false;
    auto st = stream->WithFrame([&](const StreamFrame& f) {
      const int w = producer->Options().Width, h = producer->Options().Height;
      if (f.Width != w || f.Height != h) return;
      same = true;
      for (int y = 0; y < h && same; ++y)
        same = std::memcmp(f.Data + static_cast<std::size_t>(y) * f.Stride, want.data() + static_cast<std::size_t>(y) * w * 4,
                           static_cast<std::size_t>(w) * 4) == 0;
    });
    return st && same;
  }
  // Sends `f`, then runs empty graph cycles until `cond` holds (at most 5 s): a buffer may
  // wait in the link for the consumer's next cycle, and a cycle without a new buffer changes
  // nothing else.
  template <typename F>
  bool Deliver(const ProducedFrame& f, F cond) {
    auto st = producer->Send(f, 500ms);
    EXPECT_TRUE(st || st.error().Is(base::ErrorKind::timeout)) << st.error().Message();
    return (st || st.error().Is(base::ErrorKind::timeout)) && Pump(cond);
  }
  template <typename F>
  bool Pump(F cond) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; i < 10000; ++i) {
      if (WaitFor(cond, 20ms)) return true;
      if (std::chrono::steady_clock::now() >= end) break;
      auto st = producer->Cycle(500ms);
      EXPECT_TRUE(st || st.error().Is(base::ErrorKind::timeout)) << st.error().Message();
      if (!st && !st.error().Is(base::ErrorKind::timeout)) break;
    }
    return cond();
  }
  // Sends `f` and waits until the consumer has kept it as frame `serial`.
  void SendFrame(const ProducedFrame& f, std::uint64_t serial) {
    ASSERT_TRUE(Deliver(f, [&] { return Serial() >= serial; })) << "frame " << serial << " never arrived";
    ASSERT_EQ(Serial(), serial);
  }
  void onChanged() {
    changes.fetch_add(1);
    {
      std::lock_guard lk(mu);
      if (!hold) return;
    }
    // Only a change that brings frame `holdFrom` or a later one is held: an earlier callback
    // (the pointer, a frame already counted) must not hold the loop before that frame comes.
    if (Serial() < holdFrom) return;
    std::unique_lock lk(mu);
    if (!hold) return;
    holding = true;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return !hold; });
    holding = false;
  }
};

class PipeWireStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PipeWireDaemon::Installed()) GTEST_SKIP() << "pipewire, wireplumber or dbus-daemon is not installed";
    std::string why;
    daemon_ = sharedDaemon(&why);
    ASSERT_NE(daemon_, nullptr) << why;
  }

  // A producer of `o`, a consumer linked to it, and the first frame (`first`) received.
  std::unique_ptr<Pair> Connect(ProducerOptions o, std::uint32_t first = 0x00102030, PipeWireDaemon* d = nullptr) {
    if (d == nullptr) d = daemon_;
    auto p = std::make_unique<Pair>();
    auto pfd = d->Connect();
    EXPECT_TRUE(pfd) << pfd.error().Message();
    if (!pfd) return nullptr;
    auto prod = Producer::Start(*pfd, o);
    EXPECT_TRUE(prod) << prod.error().Message();
    if (!prod) return nullptr;
    p->producer = std::move(*prod);
    auto cfd = d->Connect();
    EXPECT_TRUE(cfd);
    if (!cfd) return nullptr;
    auto core = PipeWireCore::Connect(*cfd);
    EXPECT_TRUE(core) << core.error().Message();
    if (!core) return nullptr;
    p->core = std::move(*core);
    Pair* raw = p.get();
    auto s = PipeWireStream::Open(*p->core, p->producer->Node(), [raw] { raw->onChanged(); });
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return nullptr;
    p->stream = std::move(*s);
    auto st = p->producer->WaitStreaming(10s);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return nullptr;
    p->pic = SolidPicture(o.Width, o.Height, first);
    ProducedFrame f{.Pixels = &p->pic, .Damage = {Rect{0, 0, o.Width, o.Height}}};
    // The consumer may join the graph only after that cycle: the buffer waits for it there.
    EXPECT_TRUE(p->Deliver(f, [&] { return p->Serial() > 0; }));
    auto w = p->stream->WaitFirstFrame(1ms);
    EXPECT_TRUE(w) << w.error().Message();
    if (!w) return nullptr;
    return p;
  }

  PipeWireDaemon* daemon_ = nullptr;
};

TEST_F(PipeWireStreamTest, FramesArriveWithTheirDamage) {
  auto p = Connect({.Width = 64, .Height = 48});
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->producer->HadDamageMeta());
  ASSERT_TRUE(p->stream->WithFrame([](const StreamFrame& f) {
    EXPECT_EQ(f.Width, 64);
    EXPECT_EQ(f.Height, 48);
    EXPECT_GE(f.Stride, 64 * 4);
    EXPECT_EQ(f.Format, PixelFormat::BGRX);
    EXPECT_EQ(f.Serial, 1u);
  }));
  EXPECT_TRUE(p->FrameIs(p->pic));

  // Two damaged rectangles, one reaching past the frame's edge.
  const Rect a{3, 4, 10, 9}, b{50, 40, 70, 60};
  testing::FillRect(p->pic, 64, a, 0x00aa0000);
  testing::FillRect(p->pic, 64, b.Intersect(Rect{0, 0, 64, 48}), 0x0000bb00);
  p->SendFrame({.Pixels = &p->pic, .Damage = {a, b}}, 2);
  EXPECT_TRUE(p->FrameIs(p->pic));
  EXPECT_EQ(p->Pixel(3, 4), 0x00aa0000u);
  EXPECT_EQ(p->Pixel(63, 47), 0x0000bb00u);
  EXPECT_EQ(p->Pixel(11, 4), 0x00102030u);

  auto since1 = p->stream->ChangedSince(1);
  ASSERT_TRUE(since1.has_value());
  EXPECT_EQ(sorted(*since1), sorted({a, Rect{50, 40, 64, 48}}));
  auto since2 = p->stream->ChangedSince(2);
  ASSERT_TRUE(since2.has_value());
  EXPECT_TRUE(since2->empty());
  EXPECT_FALSE(p->stream->ChangedSince(3).has_value());
  EXPECT_FALSE(p->stream->ChangedSince(1000).has_value());
  EXPECT_FALSE(p->stream->ChangedSince(0).has_value());

  // The frame is the producer's picture as it is, read where the producer put it; what
  // changed is what the producer says.
  const Rect c{20, 20, 30, 30};
  testing::FillRect(p->pic, 64, c, 0x00cc0000);
  p->SendFrame({.Pixels = &p->pic, .Damage = {c}}, 3);
  EXPECT_TRUE(p->FrameIs(p->pic));
  EXPECT_EQ(p->Pixel(25, 25), 0x00cc0000u);
  auto since1b = p->stream->ChangedSince(1);
  ASSERT_TRUE(since1b.has_value());
  EXPECT_EQ(sorted(*since1b), sorted({a, Rect{50, 40, 64, 48}, c}));
}

TEST_F(PipeWireStreamTest, NewestFrameOfABurstWins) {
  auto p = Connect({.Width = 64, .Height = 48});
  ASSERT_NE(p, nullptr);
  // Hold the consumer's loop in its callback while three frames arrive behind it.
  {
    std::lock_guard lk(p->mu);
    p->hold = true;
    p->holdFrom = 2;
  }
  const Rect r1{0, 0, 8, 8};
  testing::FillRect(p->pic, 64, r1, 0x00010101);
  p->SendFrame({.Pixels = &p->pic, .Damage = {r1}}, 2);
  {
    std::unique_lock lk(p->mu);
    ASSERT_TRUE(p->cv.wait_for(lk, 5s, [&] { return p->holding; }));
  }
  const Rect burst[] = {{10, 10, 20, 20}, {30, 5, 40, 15}, {12, 12, 18, 18}};
  std::uint32_t colour = 0x00202020;
  for (const Rect& r : burst) {
    testing::FillRect(p->pic, 64, r, colour);
    colour += 0x00101010;
    // A cycle may not report its end while the link settles: a timeout is no failure here.
    auto sent = p->producer->Send({.Pixels = &p->pic, .Damage = {r}}, 500ms);
    ASSERT_TRUE(sent || sent.error().Is(base::ErrorKind::timeout)) << sent.error().Message();
    // Empty cycles for a buffer left waiting in the link (the consumer's loop is held, not its
    // data thread, which takes buffers in).
    for (int i = 0; i < 2; ++i) {
      auto st = p->producer->Cycle(500ms);
      ASSERT_TRUE(st || st.error().Is(base::ErrorKind::timeout)) << st.error().Message();
    }
  }
  {
    std::lock_guard lk(p->mu);
    p->hold = false;
  }
  p->cv.notify_all();
  ASSERT_TRUE(p->Pump([&] { return p->FrameIs(p->pic); }));
  // The frames that waited became one: the newest, with the damage of all of them. (Normally
  // all three waited; one left in the link until after the release makes a second frame.)
  EXPECT_GE(p->Serial(), 3u);
  EXPECT_LE(p->Serial(), 4u);
  auto since = p->stream->ChangedSince(2);
  ASSERT_TRUE(since.has_value());
  EXPECT_EQ(sorted(*since), sorted({burst[0], burst[1]}));  // the third lies inside the first
}

// Buffers without a picture to keep: the frame stays, the cursor they carry still counts.
TEST_F(PipeWireStreamTest, BuffersWithoutPictureAreSkipped) {
  struct Case {
    const char* name;
    bool corrupted, chunkCorrupted, noPixels;
    bool nextWhole;  // the next frame kept is read whole
  } cases[] = {
      {"pointer only", false, false, true, false},
      {"header flag", true, false, false, true},
      {"chunk flag", false, true, false, true},
  };
  auto p = Connect({.Width = 64, .Height = 48});
  ASSERT_NE(p, nullptr);
  std::uint64_t serial = 1;
  int x = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = SolidPicture(64, 48, 0x00ff00ff);
    const int before = p->changes.load();
    ++x;
    ProducedFrame f{.Pixels = c.noPixels ? nullptr : &bad, .Damage = {Rect{0, 0, 64, 48}}, .Corrupted = c.corrupted,
                    .ChunkCorrupted = c.chunkCorrupted, .Cursor = ProducedCursor{.X = x, .Y = 5}};
    ASSERT_TRUE(p->Deliver(f, [&] { return p->stream->Cursor().X == x; }));
    EXPECT_TRUE(p->stream->Cursor().Visible);
    EXPECT_TRUE(WaitFor([&] { return p->changes.load() > before; }));
    EXPECT_EQ(p->Serial(), serial);
    EXPECT_TRUE(p->FrameIs(p->pic));

    // The next frame, damaged in one corner but different everywhere from what was kept.
    p->pic = SolidPicture(64, 48, 0x00300000 + static_cast<std::uint32_t>(x));
    p->SendFrame({.Pixels = &p->pic, .Damage = {Rect{0, 0, 4, 4}}}, ++serial);
    EXPECT_TRUE(p->FrameIs(p->pic));
    // After a frame that could not be read, what changed since is unknown.
    EXPECT_EQ(p->stream->ChangedSince(serial - 1).has_value(), !c.nextWhole);
    // Bring our frame back in line for the next case.
    p->SendFrame({.Pixels = &p->pic, .Damage = {Rect{0, 0, 64, 48}}}, ++serial);
  }
}

TEST_F(PipeWireStreamTest, FramesWithoutDamageAreReadWhole) {
  auto p = Connect({.Width = 32, .Height = 16, .Damage = false});
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->producer->HadDamageMeta());
  p->pic = SolidPicture(32, 16, 0x00445566);
  p->SendFrame({.Pixels = &p->pic, .Damage = {Rect{0, 0, 1, 1}}}, 2);
  EXPECT_TRUE(p->FrameIs(p->pic));
  EXPECT_FALSE(p->stream->ChangedSince(1).has_value());
  auto same = p->stream->ChangedSince(2);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->empty());
}

TEST_F(PipeWireStreamTest, DamageHistoryIsBounded) {
  auto p = Connect({.Width = 256, .Height = 64, .DamageRegions = 32});
  ASSERT_NE(p, nullptr);
  std::uint64_t serial = 1;
  // 3 frames of 32 separate squares: past 64 rectangles the answer is their bounding box.
  for (int f = 0; f < 3; ++f) {
    std::vector<Rect> d;
    for (int i = 0; i < 32; ++i) d.push_back(Rect{i * 8, f * 8 + 2, i * 8 + 4, f * 8 + 4});
    for (const Rect& r : d) testing::FillRect(p->pic, 256, r, 0x00808080 + static_cast<std::uint32_t>(f));
    p->SendFrame({.Pixels = &p->pic, .Damage = d}, ++serial);
  }
  EXPECT_TRUE(p->FrameIs(p->pic));
  auto one = p->stream->ChangedSince(serial - 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 32u);
  auto two = p->stream->ChangedSince(serial - 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 64u);
  auto all = p->stream->ChangedSince(serial - 3);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<Rect>{Rect{0, 2, 252, 20}}));

  // Far enough back, the stream no longer knows.
  for (int i = 0; i < 40; ++i) p->SendFrame({.Pixels = &p->pic, .Damage = {Rect{0, 0, 1, 1}}}, ++serial);
  EXPECT_FALSE(p->stream->ChangedSince(serial - 39).has_value());
  auto recent = p->stream->ChangedSince(serial - 20);
  ASSERT_TRUE(recent.has_value());
  EXPECT_EQ(*recent, (std::vector<Rect>{Rect{0, 0, 1, 1}}));
}

TEST_F(PipeWireStreamTest, CursorMetadata) {
  auto p = Connect({.Width = 64, .Height = 48});
  ASSERT_NE(p, nullptr);
  // A 2 × 1 image: an opaque pixel and a half-transparent one.
  struct Case {
    const char* name;
    std::uint32_t format;
    std::vector<std::uint8_t> pix;
    std::vector<unsigned long> want;
  } cases[] = {
      // White at half alpha cannot be premultiplied: premultiply it.
      {"RGBA straight", SPA_VIDEO_FORMAT_RGBA, {10, 20, 30, 255, 255, 255, 255, 128}, {0xff0a141e, 0x80808080}},
      {"RGBA premultiplied", SPA_VIDEO_FORMAT_RGBA, {10, 20, 30, 255, 64, 32, 16, 128}, {0xff0a141e, 0x80402010}},
      {"BGRA premultiplied", SPA_VIDEO_FORMAT_BGRA, {40, 20, 10, 255, 16, 32, 64, 128}, {0xff0a1428, 0x80402010}},
      {"RGBx", SPA_VIDEO_FORMAT_RGBx, {10, 20, 30, 0, 1, 2, 3, 0}, {0xff0a141e, 0xff010203}},
  };
  std::uint64_t shape = p->stream->Cursor().Shape;
  int x = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++x;
    ProducedCursor pc{.X = x, .Y = 7, .Bitmap = true, .HotX = 1, .HotY = 0, .Format = c.format, .W = 2, .H = 1,
                      .Pixels = c.pix};
    ASSERT_TRUE(p->Deliver({.Cursor = pc}, [&] { return p->stream->Cursor().X == x; }));
    StreamCursor got = p->stream->Cursor();
    EXPECT_TRUE(got.Visible);
    EXPECT_EQ(got.Y, 7);
    EXPECT_EQ(got.HotX, 1);
    EXPECT_EQ(got.HotY, 0);
    EXPECT_EQ(got.W, 2);
    EXPECT_EQ(got.H, 1);
    EXPECT_EQ(got.ARGB, c.want);
    EXPECT_GT(got.Shape, shape);
    shape = got.Shape;
  }

  // Moves without an image, or with the same image again, keep the shape.
  struct Move {
    const char* name;
    std::optional<ProducedCursor> cursor;
    bool visible;
  } moves[] = {
      {"moved", ProducedCursor{.X = 40, .Y = 30}, true},
      {"same image", ProducedCursor{.X = 41, .Y = 30, .Bitmap = true, .HotX = 1, .Format = SPA_VIDEO_FORMAT_RGBx,
                                    .W = 2, .H = 1, .Pixels = cases[3].pix},
       true},
      {"outside", ProducedCursor{.X = 64, .Y = 30}, false},
      {"back", ProducedCursor{.X = 5, .Y = 6}, true},
      {"left the stream", std::nullopt, false},
      {"back again", ProducedCursor{.X = 7, .Y = 8}, true},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    ASSERT_TRUE(p->Deliver({.Cursor = m.cursor}, [&] {
      StreamCursor c = p->stream->Cursor();
      return c.Visible == m.visible && (!m.cursor || c.X == m.cursor->X);
    }));
    StreamCursor got = p->stream->Cursor();
    EXPECT_EQ(got.Shape, shape);
    EXPECT_EQ(got.W, 2);
  }

  // An empty image hides the pointer.
  ASSERT_TRUE(p->Deliver({.Cursor = ProducedCursor{.X = 5, .Y = 6, .Bitmap = true, .Empty = true, .W = 1, .H = 1}},
                         [&] { return p->stream->Cursor().Shape != shape; }));
  StreamCursor hidden = p->stream->Cursor();
  EXPECT_FALSE(hidden.Visible);
  EXPECT_EQ(hidden.W, 0);
  EXPECT_TRUE(hidden.ARGB.empty());
}

TEST_F(PipeWireStreamTest, StreamEndsWhenTheProducerStops) {
  auto p = Connect({.Width = 16, .Height = 16});
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->stream->Ended());
  p->producer->Stop();
  ASSERT_TRUE(WaitFor([&] { return p->stream->Ended(); }));
  EXPECT_FALSE(p->core->Lost());
  bool called = false;
  EXPECT_FALSE(p->stream->WithFrame([&](const StreamFrame&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(p->stream->WaitFirstFrame(10s));  // at once: a 10 s wait would fail the run's limit
}

TEST_F(PipeWireStreamTest, DaemonLossEndsEverything) {
  auto d = PipeWireDaemon::Start();
  ASSERT_TRUE(d) << d.error().Message();
  auto p = Connect({.Width = 16, .Height = 16}, 0x00010203, d->get());
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->core->Lost());
  (*d)->KillDaemon();
  ASSERT_TRUE(WaitFor([&] { return p->core->Lost(); }));
  ASSERT_TRUE(WaitFor([&] { return p->stream->Ended(); }));
  EXPECT_FALSE(p->stream->WithFrame([](const StreamFrame&) {}));
  EXPECT_FALSE(PipeWireStream::Open(*p->core, p->producer->Node()).has_value());
}

TEST_F(PipeWireStreamTest, UnknownNodeIsRefused) {
  auto fd = daemon_->Connect();
  ASSERT_TRUE(fd);
  auto core = PipeWireCore::Connect(*fd);
  ASSERT_TRUE(core) << core.error().Message();
  auto s = PipeWireStream::Open(**core, 987654);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("987654"), std::string::npos) << s.error().Message();
}

TEST_F(PipeWireStreamTest, ConnectsToTheSessionDaemonByDefault) {
  // The session's daemon is found through PIPEWIRE_REMOTE; a missing one is an error.
  const char* old = std::getenv("PIPEWIRE_REMOTE");
  const std::string saved = old != nullptr ? old : "";
  setenv("PIPEWIRE_REMOTE", (daemon_->RuntimeDir() + "/no-such-socket").c_str(), 1);
  auto missing = PipeWireCore::Connect();
  setenv("PIPEWIRE_REMOTE", daemon_->Socket().c_str(), 1);
  auto core = PipeWireCore::Connect();
  if (old != nullptr) setenv("PIPEWIRE_REMOTE", saved.c_str(), 1);
  else unsetenv("PIPEWIRE_REMOTE");
  EXPECT_FALSE(missing.has_value());
  ASSERT_TRUE(core) << core.error().Message();
  EXPECT_FALSE((*core)->Lost());
}

}  // namespace
}  // namespace lv::platform
