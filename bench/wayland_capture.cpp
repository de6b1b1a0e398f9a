// Screen capture on Wayland against what PipeWire allows, measured in the same run on a headless
// GNOME session of our own (one 1920 x 1080 monitor) while lv_wlprobe animates it:
//
//   agent  the agent's capturer: platform::OpenLinuxDesktop in the session (GNOME's remote
//          desktop, one PipeWire stream of the monitor), then Screen().Capture({}) whenever a
//          new frame has arrived. The desktop says nothing when one arrives, so it is asked
//          every kPoll; a capture that finds nothing new costs little and is counted apart.
//   bare   a bare consumer of the same kind of stream: a second RecordMonitor of the same
//          monitor (screen-cast session of its own, cursor as metadata, memory buffers with
//          damage), consumed with plain libpipewire: dequeue, read each damaged byte once,
//          requeue.
//
// Each runs in a process of its own, both at once on the same animation; the figure is the
// process's CPU time (user + system, all its threads, getrusage) per frame it delivered over
// the same measured window. Two scenes: the whole picture changing at each step (a
// full-screen ramp scrolling 24 px every 33 ms), then a tenth of it (a 608 x 342 ramp moving
// 24 px every 33 ms). The target is agent <= 1.3 x bare.
//
//   wayland_capture [seconds per scene, default 10]
#include <sys/resource.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/procinfo.h"
#include "internal/platform/dbus_linux.h"
#include "internal/platform/mutter_test_support.h"
#include "internal/platform/open_linux.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace platform = lv::platform;
namespace dbus = lv::platform::dbus;
using platform::testing::MutterOptions;
using platform::testing::MutterSession;
using platform::testing::SessionProcess;

// main asks the session for a monitor of this size, runAgentCapture waits for a picture of exactly
// this size, and runBare proposes it as the default format. The scene strings in main spell out
// the same numbers, so they must change together.
constexpr int kW = 1920, kH = 1080;
// Slept after a capture that found the same serial. With a step every 33 ms, that leaves room for
// at most about 16 empty captures between two pictures.
constexpr auto kPoll = 2ms;
constexpr auto kWarm = 3s;
constexpr double kTarget = 1.3;

// RUSAGE_SELF covers all threads of the process, so the work of PipeWire's loop thread is
// included. The value counts from process start, so callers subtract two readings. For example 1 s
// and 250000 µs give 1.25.
double processCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What a child measured: frames delivered, CPU seconds and wall seconds of the window, empty
// polls (the agent's), bytes read (the bare consumer's).
struct Measured {
  long frames = 0, polls = 0, damaged = 0;  // damaged: frames whose damage metadata named regions
  double cpu = 0, secs = 0, bytes = 0;
};

// One line of six fields whose order must match the sscanf in readResult, such as "result 300
// 0.900000 10.000000 3000 0 0". The flush is needed because stdout is block-buffered when it is
// not a terminal.
void report(const Measured& m) {
  std::printf("result %ld %.6f %.6f %ld %.0f %ld\n", m.frames, m.cpu, m.secs, m.polls, m.bytes, m.damaged);
  std::fflush(stdout);
}

// readResult recognises the "erreur " prefix and hands the rest of the line to main as the reason.
// The returned 1 becomes the child's exit code.
int childFail(const std::string& why) {
  std::printf("erreur %s\n", why.c_str());
  std::fflush(stdout);
  return 1;
}

// ---- the agent's capturer

int runAgentCapture(double warm, double span) {
  platform::LinuxDesktopOptions o;
  std::string chosen;
  // Each log line overwrites the one before, so the "open" line below shows the last one received.
  // The lambda refers to chosen, which is declared before d and therefore outlives the desktop.
  o.Log = [&](const std::string& line) { chosen = line; };
  auto d = platform::OpenLinuxDesktop(o);
  if (!d) return childFail(d.error().Message());
  platform::Capturer& screen = (*d)->Screen();
  // Zero stands for "no picture yet" and is tested after the loop.
  std::uint64_t last = 0;
  // The first frame, within ten seconds.
  for (int i = 0; i < 5000; ++i) {
    // Errors are tolerated here, since the stream may not have delivered yet; a picture of another
    // size is passed over too. 5000 rounds of 2 ms make the ten seconds, plus the time spent in
    // Capture.
    auto img = screen.Capture({});
    if (img && (*img)->Width == kW && (*img)->Height == kH) {
      last = (*img)->Serial;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (last == 0) return childFail("aucune image du bureau GNOME");
  // readResult skips this line, as it matches neither the result nor the error form.
  std::printf("open %s\n", chosen.c_str());
  std::fflush(stdout);
  Measured m;
  const auto start = Clock::now();
  // Both limits are fixed before the loop, so slow captures cannot stretch the window. The casts
  // are needed because a duration in double does not convert implicitly to the clock's integer
  // ticks.
  const auto from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warm));
  const auto to = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(span));
  bool counting = false;
  double cpu0 = 0;
  Clock::time_point t0;
  // The bound is a backstop; the normal way out is the test against the end time.
  for (long i = 0; i < 100'000'000; ++i) {
    const auto now = Clock::now();
    // The first pass after the warm-up takes the CPU and wall readings together, so that both
    // cover the same stretch as the counters.
    if (!counting && now >= from) {
      counting = true;
      cpu0 = processCPU();
      t0 = now;
    }
    if (now >= to) break;
    auto img = screen.Capture({});
    if (!img) return childFail(img.error().Message());
    // A changed serial counts as one frame however far it has moved, so pictures replaced between
    // two polls are not counted. After a new frame the loop asks again at once, without sleeping.
    if ((*img)->Serial != last) {
      last = (*img)->Serial;
      if (counting) ++m.frames;
      continue;
    }
    if (counting) ++m.polls;
    std::this_thread::sleep_for(kPoll);
  }
  // Both readings are taken before Close, which keeps the cost of tearing the desktop down out of
  // the figure.
  m.cpu = processCPU() - cpu0;
  m.secs = seconds(Clock::now() - t0);
  (void)(*d)->Close();
  report(m);
  return 0;
}

// ---- the bare consumer

// A screen-cast session of Mutter's own recording the primary monitor; the PipeWire node of
// its stream.
struct Cast {
  dbus::Bus bus;
  std::string session;
  // Zero means not announced yet; startCast waits for it to change.
  std::uint32_t node = 0;
};

// Runs while startCast waits on the bus. A message that cannot be read leaves node at 0, so the
// wait runs into its timeout. Returning 0 lets sd-bus go on to other handlers.
int onStreamAdded(sd_bus_message* m, void* self, sd_bus_error*) {
  std::uint32_t node = 0;
  if (sd_bus_message_read(m, "u", &node) >= 0) static_cast<Cast*>(self)->node = node;
  return 0;
}

// The order is fixed by what each call yields: CreateSession gives the session path, RecordMonitor
// on that path gives the stream path, and after Start the stream's signal gives the node that
// runBare connects to.
lv::base::Status startCast(Cast& c) {
  auto bus = dbus::OpenSessionBus();
  if (!bus) return lv::base::Fail(bus.error());
  c.bus = std::move(*bus);
  sd_bus* b = c.bus.get();
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(b, &m, "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                                         "org.gnome.Mutter.ScreenCast", "CreateSession");
  dbus::Message create(m);
  // Each step runs only if the one before succeeded, so the single check after the call reports
  // the first failure. "a{sv}" with a count of 0 is an empty dictionary of options.
  if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
  if (r >= 0) r = sd_bus_call(b, m, 0, &e, &reply);
  if (r < 0) return lv::base::Fail(dbus::Failure("CreateSession", &e, r));
  const char* path = nullptr;
  {
    dbus::Message owned(reply);
    if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) return lv::base::Fail("CreateSession illisible");
    // The string read from the reply belongs to the message, so it is copied before the message is
    // released at the end of the block.
    c.session = path;
  }
  r = sd_bus_message_new_method_call(b, &m, "org.gnome.Mutter.ScreenCast", c.session.c_str(),
                                     "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor");
  dbus::Message rec(m);
  // "" is the primary monitor; the cursor beside the picture, as the agent asks.
  if (r >= 0) r = sd_bus_message_append(m, "sa{sv}", "", 1, "cursor-mode", "u", 2u);
  if (r >= 0) r = sd_bus_call(b, m, 0, &e, &reply);
  if (r < 0) return lv::base::Fail(dbus::Failure("RecordMonitor", &e, r));
  std::string stream;
  {
    dbus::Message owned(reply);
    if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) return lv::base::Fail("RecordMonitor illisible");
    stream = path;
  }
  sd_bus_slot* slot = nullptr;
  // The match must be in place before Start: a signal sent before anyone listens is lost, and the
  // wait below would then fail after five seconds.
  r = sd_bus_match_signal(b, &slot, nullptr, stream.c_str(), "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
                          &onStreamAdded, &c);
  if (r < 0) return lv::base::Fail(dbus::Failure("PipeWireStreamAdded", nullptr, r));
  // Keeps the match for the rest of this function, which covers the wait, and drops it on return,
  // so the callback does not keep using c afterwards.
  dbus::Slot held(slot);
  r = sd_bus_call_method(b, "org.gnome.Mutter.ScreenCast", c.session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start",
                         &e, nullptr, "");
  if (r < 0) return lv::base::Fail(dbus::Failure("Start", &e, r));
  if (!dbus::WaitUntil(b, [&] { return c.node != 0; }, 5s)) return lv::base::Fail("pas de flux PipeWire de Mutter");
  return {};
}

// Shared by two threads. The PipeWire loop thread runs the callbacks and alone uses width, height
// and sink once it is started; the atomics are what passes between it and runBare.
struct Bare {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  int width = 0, height = 0;
  std::atomic<bool> counting{false}, failed{false};
  std::atomic<long> frames{0}, total{0}, damaged{0};
  std::atomic<double> bytes{0};
  // Collects the sums of readRect so that the compiler cannot discard the reads, which are the
  // work being measured.
  std::uint64_t sink = 0;
};

// Called when a parameter of the stream changes; a null format means it was cleared. Once the
// format is known, the size is kept for bareProcess and the answer says which buffers and metadata
// are wanted. At 1920 x 1080 the stride is 7680 bytes and a buffer holds at least 8,294,400.
void bareParam(void* data, std::uint32_t id, const spa_pod* param) {
  auto* s = static_cast<Bare*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  s->width = static_cast<int>(info.size.width);
  s->height = static_cast<int>(info.size.height);
  const int stride = s->width * 4;
  std::uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  // Room for both headers and a 64 x 64 cursor picture of 4 bytes a pixel, 16,384 bytes.
  const int cursorMeta = static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 64 * 64 * 4);
  const spa_pod* params[4];
  // Asks for 8 buffers, accepting 2 to 16, each one block holding a full picture. The data types
  // are a bit mask that admits only memory the CPU can read, since bareProcess reads through a
  // plain pointer.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_CHOICE_RANGE_Int(stride * s->height, stride * s->height, INT32_MAX), SPA_PARAM_BUFFERS_stride,
      SPA_POD_CHOICE_RANGE_Int(stride, stride, INT32_MAX), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  // The header carries the flag by which bareProcess recognises corrupted buffers.
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
  // Space for 16 damaged regions is preferred and one is the least accepted.
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(static_cast<int>(sizeof(spa_meta_region) * 16), static_cast<int>(sizeof(spa_meta_region)),
                               static_cast<int>(sizeof(spa_meta_region) * 16))));
  params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
      SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(cursorMeta, static_cast<int>(sizeof(spa_meta_cursor)), cursorMeta)));
  // The pods live in buf on this stack frame, so they have to be handed over before returning.
  pw_stream_update_params(s->stream, params, 4);
}

// Every byte of the rectangle, once.
std::uint64_t readRect(const std::uint8_t* base, std::size_t stride, int x0, int y0, int x1, int y1) {
  std::uint64_t sum = 0;
  // Counts 8-byte words per row: 608 pixels of 4 bytes make 304 words.
  const std::size_t n = static_cast<std::size_t>(x1 - x0) * 4 / 8;
  for (int y = y0; y < y1; ++y) {
    // Eight separate sums keep the additions from forming one long dependency chain, so the loop
    // costs little more than the memory reads.
    std::uint64_t v[8] = {};
    const std::uint8_t* row = base + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0) * 4;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t w;
      // A row may start at an address that is a multiple of 4 but not of 8, for instance when x0
      // is 1; memcpy makes such a load well defined.
      std::memcpy(&w, row + i * 8, 8);
      v[i & 7] += w;
    }
    for (auto x : v) sum += x;
  }
  return sum;
}

// Runs on the loop thread when buffers are ready and drains them, up to 64 per call. Each buffer
// taken is queued again, including the ones not counted, because a buffer kept back would shrink
// the pool the compositor can fill.
void bareProcess(void* data) {
  auto* s = static_cast<Bare*>(data);
  for (int i = 0; i < 64; ++i) {
    pw_buffer* pb = pw_stream_dequeue_buffer(s->stream);
    if (pb == nullptr) break;
    spa_buffer* b = pb->buffer;
    const spa_data* d = b->n_datas > 0 ? &b->datas[0] : nullptr;
    const auto* h = static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
    const bool corrupted = h != nullptr && (h->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0;
    // A buffer counts as a picture only if it is not marked corrupted, is mapped, has a non-empty
    // chunk and the format is already known. A missing header is taken as not corrupted.
    if (!corrupted && d != nullptr && d->data != nullptr && d->chunk != nullptr && d->chunk->size > 0 && s->width > 0) {
      // Without a positive stride in the chunk, rows are taken as tightly packed, 4 bytes a pixel.
      const std::size_t stride = d->chunk->stride > 0 ? static_cast<std::size_t>(d->chunk->stride) : s->width * 4u;
      const auto* base = static_cast<const std::uint8_t*>(d->data) + d->chunk->offset;
      double read = 0;
      int regions = 0;
      if (spa_meta* dm = spa_buffer_find_meta(b, SPA_META_VideoDamage); dm != nullptr && dm->data != nullptr) {
        const spa_meta_region* r;
        spa_meta_for_each(r, dm) {
          // An empty region ends the list; the slots after it are unused.
          if (!spa_meta_region_is_valid(r)) break;
          // Clamping keeps readRect inside the picture. A region at x = 1900 that is 40 wide ends
          // at 1920, so 20 columns are read.
          const int x0 = std::clamp(r->region.position.x, 0, s->width), y0 = std::clamp(r->region.position.y, 0, s->height);
          const int x1 = std::clamp(r->region.position.x + static_cast<int>(r->region.size.width), 0, s->width);
          const int y1 = std::clamp(r->region.position.y + static_cast<int>(r->region.size.height), 0, s->height);
          // A region that lies wholly outside is skipped and the later ones are still read. If
          // none remains, the whole picture is read below.
          if (x1 <= x0 || y1 <= y0) continue;
          s->sink += readRect(base, stride, x0, y0, x1, y1);
          // For a region of 608 x 342 this is 831,744 bytes.
          read += static_cast<double>(x1 - x0) * (y1 - y0) * 4;
          ++regions;
        }
      }
      if (regions == 0) {  // no damage told: all of it
        s->sink += readRect(base, stride, 0, 0, s->width, s->height);
        read = static_cast<double>(s->width) * s->height * 4;
      }
      // Counts outside the window as well, because runBare waits on it for the first picture.
      ++s->total;
      if (s->counting) {
        ++s->frames;
        if (regions > 0) ++s->damaged;
        // A separate load and store is enough, as this thread is the only writer.
        s->bytes = s->bytes + read;
      }
    }
    pw_stream_queue_buffer(s->stream, pb);
  }
}

// The flag ends the wait for the first picture early, and runBare checks it again before
// reporting, so a stream that broke during the window yields an error instead of figures.
void bareState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<Bare*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "bare: %s\n", error != nullptr ? error : "?");
    s->failed = true;
  }
}

// This thread sets up the stream, then sleeps through the warm-up and the window while the loop
// thread consumes. The window starts after this child's own first picture plus the warm-up.
int runBare(double warm, double span) {
  Cast cast;
  if (auto st = startCast(cast); !st) return childFail(st.error().Message());
  pw_init(nullptr, nullptr);
  Bare s;
  s.loop = pw_thread_loop_new("bare", nullptr);
  pw_thread_loop_lock(s.loop);
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  // A failed context leaves core null too, so one check covers both steps.
  s.core = s.context != nullptr ? pw_context_connect(s.context, nullptr, 0) : nullptr;
  if (s.core == nullptr) {
    pw_thread_loop_unlock(s.loop);
    return childFail("connexion à PipeWire");
  }
  // The listener keeps a pointer to this table, so it must live as long as the stream; hence
  // static.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = bareState;
    e.param_changed = bareParam;
    e.process = bareProcess;
    return e;
  }();
  s.stream = pw_stream_new(s.core, "bench-bare",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                             "Screen", nullptr));
  pw_stream_add_listener(s.stream, &s.listener, &events, &s);
  std::uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  spa_rectangle defSize{kW, kH}, minSize{1, 1}, maxSize{16384, 16384};
  // A rate of 0/1 stands for a variable rate, where frames come as the picture changes.
  spa_fraction defRate{0, 1}, minRate{0, 1}, maxRate{1000, 1};
  // In an enum choice the first id is the default and the alternatives follow, hence BGRx twice
  // and a count of 3. Both formats take 4 bytes a pixel, on which the stride and readRect depend.
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size,
      SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)))};
  // MAP_BUFFERS gives bareProcess a data pointer for memfd buffers; without it they would be
  // skipped. No real-time processing flag is set, so bareProcess runs on the loop thread like the
  // other callbacks.
  const int res = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, cast.node,
                                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                    params, 1);
  pw_thread_loop_unlock(s.loop);
  if (res < 0) return childFail(std::string("pw_stream_connect : ") + spa_strerror(res));
  // Started only after the stream is connected, so events from the daemon are handled with s fully
  // set up.
  pw_thread_loop_start(s.loop);

  // Waits at most 1000 times 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && s.total == 0 && !s.failed; ++i) std::this_thread::sleep_for(10ms);
  if (s.total == 0) return childFail("aucune image du flux PipeWire");
  std::printf("open noeud %u\n", cast.node);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(warm));
  Measured m;
  // The CPU readings are taken before counting opens and after it closes, so they bracket the
  // counted frames.
  const double cpu0 = processCPU();
  const auto t0 = Clock::now();
  s.counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(span));
  s.counting = false;
  m.cpu = processCPU() - cpu0;
  m.secs = seconds(Clock::now() - t0);
  m.frames = s.frames;
  m.bytes = s.bytes;
  m.damaged = s.damaged;

  // Objects go in reverse order of creation, under the lock because the loop thread is still
  // running. The lock must be released before the stop, which waits for that thread to end.
  pw_thread_loop_lock(s.loop);
  pw_stream_destroy(s.stream);
  pw_core_disconnect(s.core);
  pw_context_destroy(s.context);
  pw_thread_loop_unlock(s.loop);
  pw_thread_loop_stop(s.loop);
  pw_thread_loop_destroy(s.loop);
  (void)sd_bus_call_method(cast.bus.get(), "org.gnome.Mutter.ScreenCast", cast.session.c_str(),
                           "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr, nullptr, "");
  if (s.failed) return childFail("flux PipeWire en erreur");
  report(m);
  return 0;
}

// ---- the run

std::optional<Measured> readResult(lv::bench::Process& p, std::chrono::milliseconds limit, std::string* why) {
  // One deadline for all the lines together: each wait gets only what is left of it.
  const auto end = Clock::now() + limit;
  for (int i = 0; i < 100; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    auto line = p.Line(left);
    if (!line) break;
    Measured m;
    // Only a line with all six fields converted is a result; others, such as "open", lead to the
    // next round. Running out of time or of output ends with the general message below.
    if (std::sscanf(line->c_str(), "result %ld %lf %lf %ld %lf %ld", &m.frames, &m.cpu, &m.secs, &m.polls, &m.bytes,
                    &m.damaged) == 6)
      return m;
    if (line->rfind("erreur ", 0) == 0) {
      *why = line->substr(7);
      return std::nullopt;
    }
  }
  *why = "pas de résultat";
  return std::nullopt;
}

// The first three fields are the load averages over 1, 5 and 15 minutes.
std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

// The program starts itself again for the two consumers, with "-child", the role, the warm-up and
// the span as arguments. Without those it is the parent, which sets up the session and prints the
// table.
int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "-child") == 0) {
    const double warm = std::atof(argv[3]), span = std::atof(argv[4]);
    if (std::strcmp(argv[2], "agent") == 0) return runAgentCapture(warm, span);
    if (std::strcmp(argv[2], "bare") == 0) return runBare(warm, span);
    return 2;
  }
  // atoi gives 0 for text that is not a number, which the lower bound turns into 2 seconds.
  const int secs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  std::string missing;
  if (!MutterSession::Available(&missing)) {
    std::fprintf(stderr, "wayland_capture : %s n'est pas installé\n", missing.c_str());
    return 1;
  }
  MutterOptions o;
  o.monitors = {{kW, kH}};
  auto session = MutterSession::Start(o);
  if (!session) {
    std::fprintf(stderr, "session GNOME : %s\n", session.error().Message().c_str());
    return 1;
  }
  // The children are clients of the session.
  for (const auto& [k, v] : (*session)->ClientVars()) setenv(k.c_str(), v.c_str(), 1);
  // Leaves the children no inherited X display to connect to in place of the Wayland session.
  unsetenv("DISPLAY");
  char self[4096];
  // readlink does not terminate the string, so one byte is kept for the zero added below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';

  // ramp is the rectangle passed to lv_wlprobe as x, y, width, height and kind. The small one is
  // centred: (1920 - 608) / 2 = 656 and (1080 - 342) / 2 = 369. moving selects both the -move
  // argument and the kind of report printed.
  struct Scene {
    const char* name;
    std::string ramp;
    bool moving;
  };
  // First a still screen, for what the agent's empty captures cost on their own; 608 x 342 is
  // 10.0 % of the screen's pixels.
  const Scene scenes[] = {{"immobile", "0,0,1920,1080,ramp", false},
                          {"écran entier", "0,0,1920,1080,ramp", true},
                          {"10 % de l'écran", "656,369,608,342,ramp", true}};
  // Filled by the first scene and used by the later ones, so the still scene has to stay first. It
  // remains -1 if that scene fails, and the corrected figure is then left out.
  double pollCost = -1;  // CPU seconds per empty capture, from the still screen
  std::printf("capture sur Mutter (session GNOME sans affichage, un écran de %dx%d), lv_wlprobe -move : 24 px toutes les 33 ms\n",
              kW, kH);
  std::printf("%d s mesurées par scène après %lld s de mise en route ; CPU = temps utilisateur + système du processus ; "
              "charge avant : %s (%u cœurs)\n",
              secs, static_cast<long long>(kWarm.count()), loadAverage().c_str(), std::thread::hardware_concurrency());
  std::printf("%-16s %-6s %8s %10s %14s %12s\n", "scène", "qui", "images/s", "ms CPU/img", "Mo lus/img", "appels vides");
  int status = 0;
  for (const Scene& s : scenes) {
    auto probe = SessionProcess::Start({LV_WLPROBE_BIN, "-bg", "203040", "-move", s.moving ? "1000000" : "0", s.ramp},
                                       (*session)->ClientEnviron());
    // The picture must be up before the consumers start, as each begins by waiting for a first
    // frame.
    if (!probe || !(*probe)->WaitLine("ready", 10s)) {
      std::fprintf(stderr, "%s : lv_wlprobe ne démarre pas\n", s.name);
      status = 1;
      continue;
    }
    std::string why;
    const std::string warm = std::to_string(std::chrono::duration<double>(kWarm).count());
    const std::string span = std::to_string(secs);
    // Both children are started before either is waited for, so they run on the same animation at
    // the same time.
    auto agent = lv::bench::Process::Start({self, "-child", "agent", warm, span}, "/tmp/lv-wayland-capture-agent.err", &why);
    auto bare = lv::bench::Process::Start({self, "-child", "bare", warm, span}, "/tmp/lv-wayland-capture-bare.err", &why);
    if (!agent || !bare) {
      std::fprintf(stderr, "%s : %s\n", s.name, why.c_str());
      return 1;
    }
    // The 30 extra seconds cover start-up, the wait for a first picture and the warm-up: 40 s in
    // all for a 10 s scene.
    const auto limit = std::chrono::milliseconds((secs + 30) * 1000);
    std::string whyA, whyB;
    // Reading the agent's result first does not hold up the other child, and the second limit
    // starts only once this one is settled.
    auto ra = readResult(*agent, limit, &whyA);
    auto rb = readResult(*bare, limit, &whyB);
    if (!ra || !rb) {
      std::fprintf(stderr, "%s : agent %s ; nu %s\n", s.name, ra ? "ok" : whyA.c_str(), rb ? "ok" : whyB.c_str());
      status = 1;
      continue;
    }
    // polls tells the agent's row from the bare one: the first shows empty captures, the second
    // megabytes read per frame, and the other column gets a dash. A count of zero frames is
    // divided as 1.
    auto line = [&](const char* who, const Measured& m, bool polls) {
      char read[32] = "—", empty[32] = "—";
      if (!polls) std::snprintf(read, sizeof read, "%.2f", m.bytes / static_cast<double>(std::max(1L, m.frames)) / 1e6);
      if (polls) std::snprintf(empty, sizeof empty, "%ld", m.polls);
      std::printf("%-16s %-6s %8.1f %10.3f %14s %12s\n", s.name, who, static_cast<double>(m.frames) / m.secs,
                  1000 * m.cpu / static_cast<double>(std::max(1L, m.frames)), read, empty);
    };
    if (!s.moving) {
      // Spreads all the CPU time of the still window over its empty captures: 0.25 s over 5000 of
      // them would give 50 µs each.
      pollCost = ra->polls > 0 ? ra->cpu / static_cast<double>(ra->polls) : -1;
      std::printf("%-16s agent : %.3f ms CPU/s pour %ld captures vides (%.1f µs chacune) ; nu : %.3f ms CPU/s, %ld images\n",
                  s.name, 1000 * ra->cpu / ra->secs, ra->polls, 1e6 * pollCost, 1000 * rb->cpu / rb->secs, rb->frames);
      continue;
    }
    line("agent", *ra, true);
    line("nu", *rb, false);
    std::printf("%-16s images du flux nu avec des régions abîmées : %ld sur %ld\n", s.name, rb->damaged, rb->frames);
    // For example 0.9 s of CPU with 3000 empty captures at 50 µs leaves 0.75 s, or 2.5 ms for each
    // of 300 frames instead of 3.0. This line is for information; the ratio below uses the
    // uncorrected time.
    if (pollCost >= 0) {
      std::printf("%-16s agent sans ses captures vides : %.3f ms CPU/image\n", s.name,
                  1000 * (ra->cpu - pollCost * static_cast<double>(ra->polls)) / static_cast<double>(std::max(1L, ra->frames)));
    }
    // CPU seconds per frame on each side: 2.4 ms against 2.0 ms gives 1.20, within the target.
    const double a = ra->cpu / static_cast<double>(std::max(1L, ra->frames));
    const double b = rb->cpu / static_cast<double>(std::max(1L, rb->frames));
    std::printf("%-16s rapport agent / nu : %.2f × (objectif <= %.1f ×) %s ; %ld et %ld images en %.1f et %.1f s\n", s.name,
                a / b, kTarget, a / b <= kTarget ? "atteint" : "NON atteint", ra->frames, rb->frames, ra->secs, rb->secs);
  }
  std::printf("charge après : %s\n", loadAverage().c_str());
  // Nonzero when a scene could not be measured; missing the target is printed but does not change
  // it.
  return status;
}
