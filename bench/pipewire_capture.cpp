// PipeWire frame capture against the least a consumer can do, measured in the same run on a
// private PipeWire daemon: a 1920 x 1080 producer sends N frames, each changing a given share of
// the picture (declared in its damage metadata), consumed by
//   (a) PipeWireStream: newest frame kept in memory of its own, damaged regions copied in;
//   (b) a bare pw_stream consumer that dequeues each buffer, reads every damaged byte once (a
//       checksum) and queues it back.
// One consumer at a time. The figure is the CPU time of the consumer's loop thread (where both
// run their process callback; the library's data thread is left out of both) per frame received.
//
//   pipewire_capture [frames=200]
#include <pthread.h>
#include <time.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/platform/pipewire_linux.h"
#include "internal/platform/pipewire_test_support.h"

namespace {

using namespace std::chrono_literals;
using lv::platform::PipeWireCore;
using lv::platform::PipeWireStream;
using lv::platform::Rect;
using lv::platform::testing::PipeWireDaemon;
using lv::platform::testing::ProducedFrame;
using lv::platform::testing::Producer;
using lv::platform::testing::ProducerOptions;

constexpr int kW = 1920, kH = 1080;

double threadSeconds(clockid_t c) {
  timespec ts{};
  clock_gettime(c, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The loop thread's CPU clock, learnt from inside a callback running on it.
struct LoopClock {
  std::atomic<bool> known{false};
  clockid_t id{};
  void learn() {
    if (known.load()) return;
    pthread_getcpuclockid(pthread_self(), &id);
    known.store(true);
  }
  // The clock once a callback has run (the first frame's callback may still be on its way).
  clockid_t get() {
    lv::platform::testing::WaitFor([&] { return known.load(); });
    return id;
  }
};

// The bare consumer.
struct Bare {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  LoopClock clock;
  std::atomic<std::uint64_t> frames{0};
  std::uint64_t sum = 0;
  int width = 0, height = 0;

  ~Bare() {
    if (loop == nullptr) return;
    pw_thread_loop_lock(loop);
    if (stream != nullptr) pw_stream_destroy(stream);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
  }

  static void onParam(void* data, std::uint32_t id, const spa_pod* param) {
    auto* b = static_cast<Bare*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    b->width = static_cast<int>(info.size.width);
    b->height = static_cast<int>(info.size.height);
    std::uint8_t buf[1024];
    spa_pod_builder pb = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &pb, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &pb, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &pb, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_region) * 16))));
    pw_stream_update_params(b->stream, params, 3);
  }

  static void onProcess(void* data) {
    auto* b = static_cast<Bare*>(data);
    b->clock.learn();
    for (int i = 0; i < 64; ++i) {
      pw_buffer* p = pw_stream_dequeue_buffer(b->stream);
      if (p == nullptr) break;
      spa_buffer* sb = p->buffer;
      const spa_data& d = sb->datas[0];
      if (d.data != nullptr && d.chunk->size > 0) {
        const auto* base = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
        const int stride = d.chunk->stride;
        spa_meta* dm = spa_buffer_find_meta(sb, SPA_META_VideoDamage);
        std::uint64_t s = 0;
        const spa_meta_region* r;
        spa_meta_for_each(r, dm) {
          if (!spa_meta_region_is_valid(r)) break;
          const int x0 = std::max(0, r->region.position.x), y0 = std::max(0, r->region.position.y);
          const int x1 = std::min<int>(b->width, r->region.position.x + static_cast<int>(r->region.size.width));
          const int y1 = std::min<int>(b->height, r->region.position.y + static_cast<int>(r->region.size.height));
          for (int y = y0; y < y1; ++y) {
            const auto* row = reinterpret_cast<const std::uint64_t*>(base + static_cast<std::size_t>(y) * stride + x0 * 4);
            for (int x = 0; x < (x1 - x0) / 2; ++x) s += row[x];
          }
        }
        b->sum += s;
        b->frames.fetch_add(1);
      }
      pw_stream_queue_buffer(b->stream, p);
    }
  }

  bool open(int fd, std::uint32_t node) {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.param_changed = onParam;
      e.process = onProcess;
      return e;
    }();
    loop = pw_thread_loop_new("lv-pw-bare", nullptr);
    if (loop == nullptr || pw_thread_loop_start(loop) < 0) return false;
    pw_thread_loop_lock(loop);
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    core = context != nullptr ? pw_context_connect_fd(context, fd, nullptr, 0) : nullptr;
    if (core != nullptr) {
      stream = pw_stream_new(core, "lv-bare", pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                                 "Capture", nullptr));
      pw_stream_add_listener(stream, &listener, &events, this);
      std::uint8_t buf[512];
      spa_pod_builder pb = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
      spa_rectangle def{kW, kH}, mn{1, 1}, mx{16384, 16384};
      spa_fraction r0{0, 1}, r1{0, 1}, r2{1000, 1};
      const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &pb, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
          SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &mn, &mx),
          SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&r0, &r1, &r2)))};
      pw_stream_connect(stream, PW_DIRECTION_INPUT, node,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    }
    pw_thread_loop_unlock(loop);
    return core != nullptr;
  }
};

// Sends frames until `received()` counts `n` more than at the start; empty cycles carry on a
// buffer left waiting in the link.
template <typename F>
bool pump(Producer& p, F received, std::uint64_t want) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; i < 100000; ++i) {
    if (lv::platform::testing::WaitFor([&] { return received() >= want; }, 20ms)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    (void)p.Cycle(500ms);
  }
  return false;
}

struct Figures {
  double cpuPerFrame = 0;  // seconds
  std::uint64_t frames = 0;
  std::string error;
};

// The damaged rectangle covering about `fraction` of the frame, centred.
Rect damageRect(double fraction) {
  const int w = std::max(1, static_cast<int>(std::lround(kW * std::sqrt(fraction))));
  const int h = std::max(1, static_cast<int>(std::lround(kH * std::sqrt(fraction))));
  const int x = (kW - w) / 2, y = (kH - h) / 2;
  return Rect{x, y, x + w, y + h};
}

template <typename Open, typename Received, typename Clock>
Figures run(PipeWireDaemon& d, int n, double fraction, Open open, Received received, Clock clock) {
  Figures out;
  auto pfd = d.Connect();
  if (!pfd) return {0, 0, pfd.error().Message()};
  auto prod = Producer::Start(*pfd, ProducerOptions{.Width = kW, .Height = kH, .Cursor = false});
  if (!prod) return {0, 0, prod.error().Message()};
  Producer& p = **prod;
  if (!open(p.Node())) return {0, 0, "consommateur"};
  if (auto st = p.WaitStreaming(10s); !st) return {0, 0, st.error().Message()};
  std::vector<std::uint8_t> pic = lv::platform::testing::SolidPicture(kW, kH, 0x00203040);
  ProducedFrame whole{.Pixels = &pic, .Damage = {Rect{0, 0, kW, kH}}};
  (void)p.Send(whole, 500ms);
  if (!pump(p, received, 1)) return {0, 0, "première image"};
  const Rect r = damageRect(fraction);
  const std::uint64_t start = received();
  const double t0 = threadSeconds(clock());
  for (int i = 0; i < n; ++i) {
    lv::platform::testing::FillRect(pic, kW, r, 0x00010101u * static_cast<std::uint32_t>(i & 0x7f));
    ProducedFrame f{.Pixels = &pic, .Damage = {r}};
    (void)p.Send(f, 500ms);
    if (!pump(p, received, start + static_cast<std::uint64_t>(i) + 1)) return {0, 0, "image perdue"};
  }
  const double t1 = threadSeconds(clock());
  out.frames = received() - start;
  out.cpuPerFrame = (t1 - t0) / static_cast<double>(out.frames);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  if (!PipeWireDaemon::Installed()) {
    std::printf("pipewire, wireplumber or dbus-daemon is not installed\n");
    return 1;
  }
  auto d = PipeWireDaemon::Start();
  if (!d) {
    std::printf("daemon: %s\n", d.error().Message().c_str());
    return 1;
  }
  std::printf("%d frames of %dx%d per case; CPU time of the consumer's loop thread per frame received\n", n, kW, kH);
  std::printf("%-9s %14s %14s %8s %12s\n", "damaged", "PipeWireStream", "bare consumer", "ratio", "damage bytes");
  for (double fraction : {0.01, 0.25, 1.0}) {
    // (a) our consumer
    std::unique_ptr<PipeWireCore> core;
    std::unique_ptr<PipeWireStream> stream;
    LoopClock ours;
    Figures a = run(
        **d, n, fraction,
        [&](std::uint32_t node) {
          auto fd = (*d)->Connect();
          if (!fd) return false;
          auto c = PipeWireCore::Connect(*fd);
          if (!c) return false;
          core = std::move(*c);
          auto s = PipeWireStream::Open(*core, node, [&] { ours.learn(); });
          if (!s) return false;
          stream = std::move(*s);
          return true;
        },
        [&]() -> std::uint64_t {
          std::uint64_t serial = 0;
          if (stream) (void)stream->WithFrame([&](const lv::platform::StreamFrame& f) { serial = f.Serial; });
          return serial;
        },
        [&] { return ours.get(); });
    stream.reset();
    core.reset();

    // (b) the bare consumer
    std::unique_ptr<Bare> bare;
    Figures b = run(
        **d, n, fraction,
        [&](std::uint32_t node) {
          auto fd = (*d)->Connect();
          if (!fd) return false;
          bare = std::make_unique<Bare>();
          return bare->open(*fd, node);
        },
        [&]() -> std::uint64_t { return bare ? bare->frames.load() : 0; }, [&] { return bare->clock.get(); });
    const Rect r = damageRect(fraction);
    bare.reset();

    if (!a.error.empty() || !b.error.empty()) {
      std::printf("%7.0f %%  error: %s %s\n", fraction * 100, a.error.c_str(), b.error.c_str());
      continue;
    }
    std::printf("%7.0f %% %11.1f us %11.1f us %8.2f %12lld   (%llu / %llu frames)\n", fraction * 100,
                a.cpuPerFrame * 1e6, b.cpuPerFrame * 1e6, a.cpuPerFrame / b.cpuPerFrame,
                static_cast<long long>(r.Dx()) * r.Dy() * 4, static_cast<unsigned long long>(a.frames),
                static_cast<unsigned long long>(b.frames));
  }
  return 0;
}
