// PipeWire video streams consumed into memory of our own: each buffer is handed back to
// PipeWire within the callback that received it, so the producer never waits on us, and only
// what its damage metadata says changed is copied.

#include "internal/platform/pipewire_linux.h"
#include "internal/platform/pipewire_loop.h"

#include <errno.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace lv::platform {

namespace {

using base::Error;
using base::Result;
using base::Status;

// A cursor image fits the metadata when it is at most this wide and high.
constexpr int kCursorMax = 256;
// Damage regions a buffer may carry.
constexpr int kDamageRegions = 32;
// Frames whose damage is remembered for ChangedSince.
constexpr std::size_t kHistory = 32;
// Past this many rectangles a damage list becomes its bounding box.
constexpr std::size_t kMaxRects = 64;
// Buffers taken in one process callback at most (a stream has far fewer).
constexpr int kMaxDequeue = 64;
// Longest wait for the daemon to answer a round trip.
constexpr std::int64_t kRoundTripNs = 5'000'000'000;

constexpr std::size_t cursorMetaSize(int w, int h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<std::size_t>(w) * h * 4;
}

void initOnce() { PipeWireInitOnce(); }

Rect boundingBox(const std::vector<Rect>& rs) {
  Rect b = rs.front();
  for (const Rect& r : rs) {
    b.MinX = std::min(b.MinX, r.MinX);
    b.MinY = std::min(b.MinY, r.MinY);
    b.MaxX = std::max(b.MaxX, r.MaxX);
    b.MaxY = std::max(b.MaxY, r.MaxY);
  }
  return b;
}

bool contains(const Rect& outer, const Rect& inner) {
  return outer.MinX <= inner.MinX && outer.MinY <= inner.MinY && outer.MaxX >= inner.MaxX &&
         outer.MaxY >= inner.MaxY;
}

// Adds `r` to `list` unless a rectangle there covers it, dropping those it covers; a list grown
// past kMaxRects becomes its bounding box, so a noisy stream keeps a short list.
void addRect(std::vector<Rect>& list, const Rect& r) {
  if (r.Empty()) return;
  for (const Rect& o : list) {
    if (contains(o, r)) return;
  }
  std::erase_if(list, [&](const Rect& o) { return contains(r, o); });
  list.push_back(r);
  if (list.size() > kMaxRects) {
    Rect b = boundingBox(list);
    list.assign(1, b);
  }
}

// One cursor pixel as premultiplied ARGB.
unsigned long argb(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b, bool premultiply) {
  if (premultiply) {
    r = (r * a + 127) / 255;
    g = (g * a + 127) / 255;
    b = (b * a + 127) / 255;
  }
  return static_cast<unsigned long>((a << 24) | (r << 16) | (g << 8) | b);
}

// Where each channel sits in a 4-byte cursor pixel; alpha < 0: opaque.
struct ChannelOrder {
  int r, g, b, a;
};

std::optional<ChannelOrder> cursorOrder(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA: return ChannelOrder{0, 1, 2, 3};
    case SPA_VIDEO_FORMAT_BGRA: return ChannelOrder{2, 1, 0, 3};
    case SPA_VIDEO_FORMAT_ARGB: return ChannelOrder{1, 2, 3, 0};
    case SPA_VIDEO_FORMAT_ABGR: return ChannelOrder{3, 2, 1, 0};
    case SPA_VIDEO_FORMAT_RGBx: return ChannelOrder{0, 1, 2, -1};
    case SPA_VIDEO_FORMAT_BGRx: return ChannelOrder{2, 1, 0, -1};
    case SPA_VIDEO_FORMAT_xRGB: return ChannelOrder{1, 2, 3, -1};
    case SPA_VIDEO_FORMAT_xBGR: return ChannelOrder{3, 2, 1, -1};
    default: return std::nullopt;
  }
}

// Converts a w × h cursor bitmap to premultiplied ARGB. The metadata does not say whether the
// colours are premultiplied (Mutter's are, other compositors' may not be): a colour brighter
// than its alpha cannot be premultiplied, so one such pixel makes us premultiply them all.
std::vector<unsigned long> convertCursor(const std::uint8_t* src, int w, int h, int stride, ChannelOrder o) {
  bool straight = false;
  if (o.a >= 0) {
    for (int y = 0; y < h && !straight; ++y) {
      const std::uint8_t* row = src + static_cast<std::size_t>(y) * stride;
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = row + 4 * x;
        const std::uint8_t a = p[o.a];
        if (p[o.r] > a || p[o.g] > a || p[o.b] > a) {
          straight = true;
          break;
        }
      }
    }
  }
  std::vector<unsigned long> out(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = src + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = row + 4 * x;
      const std::uint32_t a = o.a >= 0 ? p[o.a] : 255;
      out[static_cast<std::size_t>(y) * w + x] = argb(a, p[o.r], p[o.g], p[o.b], straight);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The connection.

struct PipeWireCore::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};

  // Under the loop lock.
  std::map<std::uint32_t, std::string> nodes;  // node id → its object.serial
  std::vector<PipeWireStream::Impl*> streams;
  int pendingSeq = -1;
  bool synced = false;
  std::string lostWhy;

  std::atomic<bool> lost{false};

  ~Impl();
  void markLost(std::string why);  // under the loop lock
  Status roundTrip();              // under the loop lock
};

// ---------------------------------------------------------------------------------------------
// The stream.

struct PipeWireStream::Impl {
  PipeWireCore::Impl* core = nullptr;  // null once the core has gone (under the loop lock)
  std::uint32_t node = 0;
  std::function<void()> changed;
  pw_stream* stream = nullptr;
  spa_hook listener{};

  // Loop thread only.
  int width = 0, height = 0;  // of the negotiated format; 0 before
  bool connected = false;     // went past "unconnected" once
  bool pendingWhole = true;   // the next frame kept is copied whole
  std::vector<Rect> pending;  // damage since the last frame kept, of buffers not kept
  std::vector<Rect> damage;   // scratch

  // Shared with the callers, under mu. The newest frame stays in PipeWire's own buffer, kept
  // out of the stream (`held`) until a newer one replaces it: a frame is read only when it is
  // captured, where it lies, instead of being copied as it comes.
  mutable std::mutex mu;
  std::condition_variable cv;
  pw_buffer* held = nullptr;
  const std::uint8_t* pix = nullptr;  // its pixels
  int fw = 0, fh = 0, fstride = 0;
  std::uint64_t serial = 0;
  struct Change {
    std::uint64_t serial = 0;
    bool known = false;  // false: the whole frame may have changed
    std::vector<Rect> rects;
  };
  std::deque<Change> history;
  StreamCursor cursor;
  bool cursorSeen = false;   // a cursor with an id arrived last
  bool cursorHidden = false; // the producer sent an empty image
  int cursorX = 0, cursorY = 0;

  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> version{0};

  // Loop thread, or under the loop lock; `notify`: tell the owner through `changed`.
  void end(std::string_view why, bool notify = true);
  void onState(pw_stream_state state, const char* error);
  void onParam(std::uint32_t id, const spa_pod* param);
  void onProcess();
  bool readCursor(spa_buffer* b);  // true when the cursor changed; takes mu
  void updateVisibleLocked();
  // Makes `b` the newest frame; the buffer it replaces, to give back to the stream.
  pw_buffer* keep(pw_buffer* b, bool whole, std::size_t nDamage);
  // The stream takes `b` back (on renegotiation or at the end): it is no longer ours to read.
  void release(pw_buffer* b);
};

namespace {

void onCoreError(void* data, std::uint32_t id, int /*seq*/, int res, const char* message) {
  auto* c = static_cast<PipeWireCore::Impl*>(data);
  if (id != PW_ID_CORE) return;
  const std::string why = fmt::format("{} ({})", message != nullptr ? message : "", spa_strerror(res));
  // Errors about a single request (an object that went away meanwhile) leave the connection
  // usable; a broken pipe is the end of it.
  if (res != -EPIPE) {
    base::Log().Printf("pipewire : erreur : {}", base::Quote(why));
    return;
  }
  c->markLost(why);
}

void onCoreDone(void* data, std::uint32_t id, int seq) {
  auto* c = static_cast<PipeWireCore::Impl*>(data);
  if (id == PW_ID_CORE && seq == c->pendingSeq) {
    c->synced = true;
    pw_thread_loop_signal(c->loop, false);
  }
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = onCoreDone;
  e.error = onCoreError;
  return e;
}();

void onGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
              std::uint32_t /*version*/, const spa_dict* props) {
  auto* c = static_cast<PipeWireCore::Impl*>(data);
  if (type == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
  const char* serial = props != nullptr ? spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL) : nullptr;
  c->nodes[id] = serial != nullptr ? serial : "";
}

void onGlobalRemove(void* data, std::uint32_t id) {
  auto* c = static_cast<PipeWireCore::Impl*>(data);
  if (c->nodes.erase(id) == 0) return;
  for (PipeWireStream::Impl* s : c->streams) {
    if (s->node == id) s->end("le nœud PipeWire a disparu");
  }
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = onGlobal;
  e.global_remove = onGlobalRemove;
  return e;
}();

}  // namespace

void PipeWireCore::Impl::markLost(std::string why) {
  if (lost.exchange(true)) return;
  lostWhy = std::move(why);
  base::Log().Printf("pipewire : connexion perdue : {}", base::Quote(lostWhy));
  for (PipeWireStream::Impl* s : streams) s->end("connexion à PipeWire perdue");
  pw_thread_loop_signal(loop, false);
}

Status PipeWireCore::Impl::roundTrip() {
  if (lost) return base::Fail("connexion à PipeWire perdue", base::ErrorKind::closed);
  synced = false;
  pendingSeq = pw_core_sync(core, PW_ID_CORE, 0);
  timespec deadline{};
  pw_thread_loop_get_time(loop, &deadline, kRoundTripNs);
  for (int i = 0; i < 10000 && !synced && !lost; ++i) {
    if (pw_thread_loop_timed_wait_full(loop, &deadline) == -ETIMEDOUT) break;
  }
  if (lost) return base::Fail("connexion à PipeWire perdue", base::ErrorKind::closed);
  if (!synced) return base::Fail(base::TimeoutError().Wrap("PipeWire ne répond pas : "));
  return {};
}

PipeWireCore::Impl::~Impl() {
  if (loop == nullptr) return;
  LoopLock lk(loop);
  // Streams still open end here: their owner may only destroy them now.
  for (PipeWireStream::Impl* s : streams) {
    s->end("connexion à PipeWire fermée", false);
    if (s->stream != nullptr) {
      spa_hook_remove(&s->listener);
      pw_stream_destroy(s->stream);
      s->stream = nullptr;
    }
    s->core = nullptr;
  }
  streams.clear();
  if (registry != nullptr) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  }
  if (core != nullptr) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
  }
}

namespace {

// One thread loop and context for the whole process, never destroyed: every connection is a
// core of its own on them. (Destroying a context now and then hung libpipewire 0.3.65 in
// pw_context_destroy, its data thread never woken; a context that lives as long as the
// process is never destroyed.)
struct SharedLoop {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  std::string error;
};

const SharedLoop& sharedLoop() {
  static const SharedLoop shared = [] {
    SharedLoop s;
    s.loop = pw_thread_loop_new("lv-pipewire", nullptr);
    if (s.loop == nullptr) {
      s.error = base::SysError(errno, "PipeWire : boucle : ").Message();
      return s;
    }
    if (pw_thread_loop_start(s.loop) < 0) {
      s.error = "PipeWire : la boucle ne démarre pas";
      s.loop = nullptr;
      return s;
    }
    LoopLock lk(s.loop);
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    if (s.context == nullptr) s.error = base::SysError(errno, "PipeWire : contexte : ").Message();
    return s;
  }();
  return shared;
}

}  // namespace

PipeWireCore::PipeWireCore() : impl_(std::make_unique<Impl>()) {}
PipeWireCore::~PipeWireCore() = default;

bool PipeWireCore::Lost() const { return impl_->lost.load(); }

Result<std::unique_ptr<PipeWireCore>> PipeWireCore::Connect(int fd) {
  initOnce();
  std::unique_ptr<PipeWireCore> c(new PipeWireCore());
  Impl& m = *c->impl_;
  const SharedLoop& shared = sharedLoop();
  if (shared.context == nullptr) {
    if (fd >= 0) close(fd);
    return base::Fail(shared.error);
  }
  m.loop = shared.loop;
  m.context = shared.context;
  LoopLock lk(m.loop);
  // From here on the descriptor is libpipewire's, which closes it on failure and disconnect.
  m.core = fd >= 0 ? pw_context_connect_fd(m.context, fd, nullptr, 0) : pw_context_connect(m.context, nullptr, 0);
  if (m.core == nullptr) return base::Fail(base::SysError(errno, "connexion à PipeWire : "));
  pw_core_add_listener(m.core, &m.coreListener, &kCoreEvents, &m);
  m.registry = pw_core_get_registry(m.core, PW_VERSION_REGISTRY, 0);
  if (m.registry == nullptr) return base::Fail(base::SysError(errno, "PipeWire : registre : "));
  pw_registry_add_listener(m.registry, &m.registryListener, &kRegistryEvents, &m);
  if (auto st = m.roundTrip(); !st) return base::Fail(st.error().Wrap("connexion à PipeWire : "));
  return c;
}

// ---------------------------------------------------------------------------------------------

namespace {

void onStreamDestroy(void* data) {
  auto* s = static_cast<PipeWireStream::Impl*>(data);
  s->stream = nullptr;
}

void onStreamState(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
  static_cast<PipeWireStream::Impl*>(data)->onState(state, error);
}

void onStreamParam(void* data, std::uint32_t id, const spa_pod* param) {
  static_cast<PipeWireStream::Impl*>(data)->onParam(id, param);
}

void onStreamProcess(void* data) { static_cast<PipeWireStream::Impl*>(data)->onProcess(); }
void onStreamRemoveBuffer(void* data, pw_buffer* b) { static_cast<PipeWireStream::Impl*>(data)->release(b); }

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.destroy = onStreamDestroy;
  e.state_changed = onStreamState;
  e.param_changed = onStreamParam;
  e.process = onStreamProcess;
  e.remove_buffer = onStreamRemoveBuffer;
  return e;
}();

// What a buffer brings.
enum class Content { pixels, none, corrupted };

}  // namespace

void PipeWireStream::Impl::end(std::string_view why, bool notify) {
  {
    std::lock_guard lk(mu);
    if (ended.exchange(true)) return;
  }
  base::Log().Printf("pipewire : flux du nœud {} terminé : {}", node, base::Quote(why));
  cv.notify_all();
  if (notify && changed) changed();
}

void PipeWireStream::Impl::onState(pw_stream_state state, const char* error) {
  switch (state) {
    case PW_STREAM_STATE_ERROR:
      end(fmt::format("erreur : {}", error != nullptr ? error : "?"));
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      if (connected) end("flux déconnecté");
      break;
    default:
      connected = true;
      break;
  }
}

void PipeWireStream::Impl::onParam(std::uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format) return;
  if (param == nullptr) {  // no format any more: nothing to read until the next one
    width = height = 0;
    return;
  }
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  if (info.format != SPA_VIDEO_FORMAT_BGRx && info.format != SPA_VIDEO_FORMAT_BGRA) {
    pw_stream_set_error(stream, -EINVAL, "unsupported video format");
    return;
  }
  if (info.size.width == 0 || info.size.height == 0 || info.size.width > 16384 || info.size.height > 16384) {
    pw_stream_set_error(stream, -EINVAL, "unsupported video size");
    return;
  }
  width = static_cast<int>(info.size.width);
  height = static_cast<int>(info.size.height);
  pendingWhole = true;
  pending.clear();

  const int stride = width * 4;
  std::uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  const spa_pod* params[4];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,                         //
      SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16),               //
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),                                    //
      SPA_PARAM_BUFFERS_size, SPA_POD_CHOICE_RANGE_Int(stride * height, stride * height, INT32_MAX),
      SPA_PARAM_BUFFERS_stride, SPA_POD_CHOICE_RANGE_Int(stride, stride, INT32_MAX),
      // Memory we can read; no DMA-BUF, there is no GPU to import it with.
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,  //
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
      SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,  //
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(static_cast<int>(sizeof(spa_meta_region) * kDamageRegions),
                               static_cast<int>(sizeof(spa_meta_region)),
                               static_cast<int>(sizeof(spa_meta_region) * kDamageRegions))));
  params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,  //
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(static_cast<int>(cursorMetaSize(kCursorMax, kCursorMax)),
                               static_cast<int>(cursorMetaSize(1, 1)),
                               static_cast<int>(cursorMetaSize(kCursorMax, kCursorMax)))));
  pw_stream_update_params(stream, params, 4);
}

void PipeWireStream::Impl::updateVisibleLocked() {
  cursor.X = cursorX;
  cursor.Y = cursorY;
  cursor.Visible = cursorSeen && !cursorHidden && fw > 0 && cursorX >= 0 && cursorY >= 0 && cursorX < fw &&
                   cursorY < fh;
}

bool PipeWireStream::Impl::readCursor(spa_buffer* b) {
  spa_meta* m = spa_buffer_find_meta(b, SPA_META_Cursor);
  if (m == nullptr || m->data == nullptr || m->size < sizeof(spa_meta_cursor)) return false;
  const auto* c = static_cast<const spa_meta_cursor*>(m->data);
  std::lock_guard lk(mu);
  const StreamCursor before{cursor.Visible, cursor.X, cursor.Y, cursor.HotX, cursor.HotY, 0, 0, {}, cursor.Shape};
  if (!spa_meta_cursor_is_valid(c)) {
    cursorSeen = false;
    updateVisibleLocked();
    return cursor.Visible != before.Visible;
  }
  cursorSeen = true;
  cursorX = c->position.x;
  cursorY = c->position.y;
  // A bitmap is there only when the image changed; the hotspot means something only with it.
  if (c->bitmap_offset >= sizeof(spa_meta_cursor) &&
      static_cast<std::size_t>(c->bitmap_offset) + sizeof(spa_meta_bitmap) <= m->size) {
    const auto* bm = SPA_PTROFF(c, c->bitmap_offset, const spa_meta_bitmap);
    const std::size_t room = m->size - c->bitmap_offset;
    if (spa_meta_bitmap_is_valid(bm)) {
      const int w = static_cast<int>(bm->size.width), h = static_cast<int>(bm->size.height);
      auto order = cursorOrder(bm->format);
      const bool empty = bm->offset == 0 || w == 0 || h == 0;
      const bool fits = !empty && bm->offset >= sizeof(spa_meta_bitmap) && w <= 1024 && h <= 1024 &&
                        bm->stride >= w * 4 &&
                        static_cast<std::size_t>(bm->offset) + static_cast<std::size_t>(bm->stride) * (h - 1) +
                                static_cast<std::size_t>(w) * 4 <=
                            room;
      if (empty) {
        if (!cursorHidden || cursor.W != 0) ++cursor.Shape;
        cursorHidden = true;
        cursor.W = cursor.H = 0;
        cursor.ARGB.clear();
      } else if (fits && order) {
        auto pix = convertCursor(SPA_PTROFF(bm, bm->offset, const std::uint8_t), w, h, bm->stride, *order);
        if (cursorHidden || w != cursor.W || h != cursor.H || c->hotspot.x != cursor.HotX ||
            c->hotspot.y != cursor.HotY || pix != cursor.ARGB) {
          ++cursor.Shape;
          cursor.W = w;
          cursor.H = h;
          cursor.HotX = c->hotspot.x;
          cursor.HotY = c->hotspot.y;
          cursor.ARGB = std::move(pix);
        }
        cursorHidden = false;
      }
    }
  }
  updateVisibleLocked();
  return cursor.Visible != before.Visible || cursor.X != before.X || cursor.Y != before.Y ||
         cursor.Shape != before.Shape;
}

pw_buffer* PipeWireStream::Impl::keep(pw_buffer* pb, bool whole, std::size_t nDamage) {
  spa_buffer* b = pb->buffer;
  const spa_data& d = b->datas[0];
  const int stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
  pw_buffer* old = nullptr;
  {
    std::lock_guard lk(mu);
    if (fw != width || fh != height) {
      fw = width;
      fh = height;
      whole = true;
      history.clear();
    }
    old = held;
    held = pb;
    pix = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
    fstride = stride;
    Change ch;
    ch.serial = serial + 1;
    if (!whole) {
      const Rect frame{0, 0, fw, fh};
      for (std::size_t i = 0; i < nDamage; ++i) addRect(ch.rects, damage[i].Intersect(frame));
      ch.known = true;
    }
    serial = ch.serial;
    history.push_back(std::move(ch));
    while (history.size() > kHistory) history.pop_front();
    updateVisibleLocked();
  }
  cv.notify_all();
  return old;
}

void PipeWireStream::Impl::release(pw_buffer* b) {
  std::lock_guard lk(mu);
  if (b != held) return;
  // The next frame read must be a new one, whole.
  held = nullptr;
  pix = nullptr;
  history.clear();
}

void PipeWireStream::Impl::onProcess() {
  if (stream == nullptr) return;
  pw_buffer* newest = nullptr;
  bool newestWhole = false;
  std::size_t newestDamage = 0;
  // Since the last frame kept: whether all may have changed, and the damage (the newest
  // frame's share first, then what came after it).
  bool whole = pendingWhole;
  bool wholeAfter = false;
  damage = pending;
  bool cursorChanged = false;
  for (int i = 0; i < kMaxDequeue; ++i) {
    pw_buffer* pb = pw_stream_dequeue_buffer(stream);
    if (pb == nullptr) break;
    spa_buffer* b = pb->buffer;
    cursorChanged |= readCursor(b);

    Content what = Content::pixels;
    const auto* h = static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
    const spa_data* d = b->n_datas > 0 ? &b->datas[0] : nullptr;
    if ((h != nullptr && (h->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) ||
        (d != nullptr && d->chunk != nullptr && (d->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0)) {
      what = Content::corrupted;
    } else if (d == nullptr || d->data == nullptr || d->chunk == nullptr || d->chunk->size == 0 || width == 0) {
      what = Content::none;  // e.g. only the pointer moved
    } else {
      const std::size_t stride = d->chunk->stride > 0 ? static_cast<std::size_t>(d->chunk->stride) : width * 4u;
      const std::size_t need = static_cast<std::size_t>(d->chunk->offset) + stride * (height - 1) + width * 4u;
      if (stride < width * 4u || need > d->maxsize) what = Content::corrupted;
    }

    if (what == Content::corrupted) {
      // Damage counted from a frame we could not read tells nothing about the next one.
      whole = wholeAfter = true;
    } else if (what == Content::pixels) {
      spa_meta* dm = spa_buffer_find_meta(b, SPA_META_VideoDamage);
      std::size_t regions = 0;
      if (dm != nullptr && dm->data != nullptr) {
        const spa_meta_region* r;
        spa_meta_for_each(r, dm) {
          if (!spa_meta_region_is_valid(r)) break;
          const std::int64_t x = r->region.position.x, y = r->region.position.y;
          damage.push_back(Rect{static_cast<int>(std::clamp<std::int64_t>(x, 0, width)),
                                static_cast<int>(std::clamp<std::int64_t>(y, 0, height)),
                                static_cast<int>(std::clamp<std::int64_t>(x + r->region.size.width, 0, width)),
                                static_cast<int>(std::clamp<std::int64_t>(y + r->region.size.height, 0, height))});
          ++regions;
        }
      }
      // No metadata, or metadata left empty by a producer that does not fill it: all changed.
      if (regions == 0) whole = true;
      if (newest != nullptr) pw_stream_queue_buffer(stream, newest);
      newest = pb;
      newestWhole = whole;
      newestDamage = damage.size();
      wholeAfter = false;
      continue;
    }
    pw_stream_queue_buffer(stream, pb);
  }

  if (newest != nullptr) {
    if (pw_buffer* old = keep(newest, newestWhole, newestDamage)) pw_stream_queue_buffer(stream, old);
    // What came after the newest frame counts towards the next one.
    pending.assign(damage.begin() + static_cast<std::ptrdiff_t>(newestDamage), damage.end());
    pendingWhole = wholeAfter;
  } else {
    pending = damage;
    pendingWhole = whole;
  }
  if (pending.size() > kMaxRects) pending.assign(1, boundingBox(pending));
  if (newest != nullptr || cursorChanged) version.fetch_add(1);
  if ((newest != nullptr || cursorChanged) && changed) changed();
}

PipeWireStream::PipeWireStream() : impl_(std::make_unique<Impl>()) {}

PipeWireStream::~PipeWireStream() {
  Impl& m = *impl_;
  PipeWireCore::Impl* c = nullptr;
  // The core clears our pointer under its loop lock when it goes first; reading it needs that
  // lock, which only exists while the core does, so the owner destroys streams before cores.
  c = m.core;
  if (c == nullptr) return;
  LoopLock lk(c->loop);
  std::erase(c->streams, &m);
  if (m.stream != nullptr) {
    spa_hook_remove(&m.listener);
    pw_stream_disconnect(m.stream);
    pw_stream_destroy(m.stream);
    m.stream = nullptr;
  }
  m.core = nullptr;
}

Result<std::unique_ptr<PipeWireStream>> PipeWireStream::Open(PipeWireCore& core, std::uint32_t node,
                                                             std::function<void()> changed) {
  PipeWireCore::Impl& c = core.impl();
  std::unique_ptr<PipeWireStream> s(new PipeWireStream());
  Impl& m = *s->impl_;
  m.node = node;
  m.changed = std::move(changed);

  LoopLock lk(c.loop);
  // The node's announcement may still be on its way to us: one round trip brings it.
  if (auto st = c.roundTrip(); !st) return base::Fail(st.error().Wrapf("flux PipeWire : {}"));
  auto it = c.nodes.find(node);
  if (it == c.nodes.end()) return base::Failf("flux PipeWire : nœud {} introuvable", node);

  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_ROLE, "Screen", nullptr);
  if (!it->second.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, it->second.c_str());
  m.stream = pw_stream_new(c.core, "lumivantor-capture", props);
  if (m.stream == nullptr) return base::Fail(base::SysError(errno, "flux PipeWire : "));
  pw_stream_add_listener(m.stream, &m.listener, &kStreamEvents, &m);
  m.core = &c;
  c.streams.push_back(&m);

  std::uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  spa_rectangle defSize{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
  spa_fraction defRate{0, 1}, minRate{0, 1}, maxRate{1000, 1};
  const spa_pod* params[1];
  // BGRA is BGRX with an alpha we ignore: the screen is opaque.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,         //
      SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),    //
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),  //
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
  // Never moved to another node when this one goes: a screen stream has no stand-in.
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_DONT_RECONNECT);
  if (int res = pw_stream_connect(m.stream, PW_DIRECTION_INPUT, node, flags, params, 1); res < 0)
    return base::Fail(base::SysError(-res, "flux PipeWire : connexion : "));
  if (c.lost) m.end("connexion à PipeWire perdue");
  return s;
}

Status PipeWireStream::WaitFirstFrame(std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  std::unique_lock lk(m.mu);
  m.cv.wait_for(lk, timeout, [&] { return m.serial > 0 || m.ended.load(); });
  if (m.ended) return base::Fail("flux PipeWire terminé", base::ErrorKind::closed);
  if (m.serial == 0) return base::Fail(base::TimeoutError().Wrap("aucune image de PipeWire : "));
  return {};
}

Status PipeWireStream::WithFrame(const std::function<void(const StreamFrame&)>& use) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.ended) return base::Fail("flux PipeWire terminé", base::ErrorKind::closed);
  if (m.serial == 0 || m.pix == nullptr) return base::Fail("aucune image de PipeWire pour l'instant");
  StreamFrame f;
  f.Data = m.pix;
  f.Width = m.fw;
  f.Height = m.fh;
  f.Stride = m.fstride;
  f.Format = PixelFormat::BGRX;
  f.Serial = m.serial;
  use(f);
  return {};
}

std::optional<std::vector<Rect>> PipeWireStream::ChangedSince(std::uint64_t serial) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (serial == 0 || serial > m.serial) return std::nullopt;
  if (serial == m.serial) return std::vector<Rect>{};
  if (m.history.empty() || m.history.front().serial > serial + 1) return std::nullopt;
  std::vector<Rect> out;
  for (const Impl::Change& ch : m.history) {
    if (ch.serial <= serial) continue;
    if (!ch.known) return std::nullopt;
    for (const Rect& r : ch.rects) addRect(out, r);
  }
  return out;
}

StreamCursor PipeWireStream::Cursor() {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  return m.cursor;
}

bool PipeWireStream::Ended() const { return impl_->ended.load(); }

std::uint64_t PipeWireStream::Version() const { return impl_->version.load(); }

}  // namespace lv::platform
