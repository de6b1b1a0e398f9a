/*
 * Runs a private PipeWire setup for tests and a video source whose output the test dictates.
 * PipeWireDaemon::Start brings up the bus, then pipewire, then wireplumber in a temporary folder,
 * each step waiting for proof that the one before works; its destructor undoes them in reverse. A
 * Producer runs its own thread loop: the public methods take the loop lock, post a request in
 * Impl, trigger a graph cycle and sleep in loopWait until the stream callbacks, which run on that
 * loop, have set the matching flags. Send and Cycle need a streaming consumer, so WaitStreaming
 * comes first.
 */
#include "internal/platform/pipewire_test_support.h"
#include "internal/platform/pipewire_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

extern char** environ;

namespace lv::platform::testing {

namespace {

using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

// Looks through PATH one folder at a time. With "/usr/bin:/bin" (13 characters) the first colon is
// at 8, so the second folder starts at 9 and ends at 13; start then becomes 14, past the size, and
// the loop ends.
bool inPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  for (int i = 0; i < 1000 && start <= p.size(); ++i) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (access((p.substr(start, end - start) + "/" + prog).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Our environment without what would lead a child to the user's own session, plus `extra`.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  // Compared as prefixes: an entry ending in '=' drops that one variable, while "PIPEWIRE_",
  // "PULSE_" and "JACK_" drop whole families. PATH is kept, since spawn needs it to find the
  // programs.
  static const char* const drop[] = {"XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=",
                                     "DBUS_SESSION_BUS_ADDRESS=", "DBUS_SYSTEM_BUS_ADDRESS=", "PIPEWIRE_",
                                     "DISPLAY=", "WAYLAND_DISPLAY=", "PULSE_", "JACK_"};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool keep = true;
    for (const char* d : drop) keep = keep && std::strncmp(*e, d, std::strlen(d)) != 0;
    if (keep) env.emplace_back(*e);
  }
  // The variables that Start passes here are all in the drop list, so the child gets one value for
  // each and no inherited duplicate.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts argv[0] from PATH with `env`; `outFd` >= 0 becomes its descriptor 3.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int outFd = -1) {
  // execvpe wants null-terminated arrays of mutable pointers. They point into argv and env, which
  // are taken by value and so stay valid up to the exec.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Dies with the test, however the test ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The child: its output goes to /dev/null unless PipeWire's debug output was asked for.
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    if (std::getenv("LV_PW_TEST_VERBOSE") == nullptr) {
      dup2(null, 1);
      dup2(null, 2);
    }
  }
  if (outFd >= 0) {
    // dup2 gives the copy no close-on-exec flag, but does nothing when both numbers are equal. A
    // pipe end that already is 3 would keep its O_CLOEXEC and vanish at exec, so the flag is
    // cleared by hand.
    if (outFd == 3) {
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(outFd, 3);
    }
  }
  execvpe(a[0], a.data(), e.data());
  // _exit, not exit: the forked copy must not run the test's exit handlers or flush its stdio
  // buffers a second time.
  _exit(127);
}

// Polls every 2 ms until the child is gone or `limit` has passed. A waitpid error other than EINTR
// also counts as gone: the child may already have been collected, for example by alive.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (int i = 0; i < 100000; ++i) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= end) return false;
    usleep(2000);
  }
  return false;
}

void stopPid(pid_t& pid) {
  // Needed before kill: a pid of -1 would signal every process we may signal, and 0 our whole
  // process group.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!reap(pid, std::chrono::seconds(5))) {
    kill(pid, SIGKILL);
    reap(pid, std::chrono::seconds(5));
  }
  // Marks the process as gone, so that a second call does nothing.
  pid = -1;
}

// waitpid gives 0 while the child runs. If it has exited, this call also collects its status, and
// a later reap gets an error that it takes as gone.
bool alive(pid_t pid) {
  int status;
  return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
}

// Returns a connected descriptor that the caller owns; on failure the socket is closed here.
Result<int> connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SysError(errno, "socket : "));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters are the
  // most. A socket in the folder Start makes, such as /tmp/lv-pw-abcdef/pipewire-0, takes 28.
  if (path.size() >= sizeof(sa.sun_path)) {
    close(fd);
    return base::Fail("chemin de socket trop long");
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
    // close may change errno, so the cause is saved first.
    const int err = errno;
    close(fd);
    return base::Fail(base::SysError(err, "connect : "));
  }
  return fd;
}

void initOnce() { PipeWireInitOnce(); }

// Waits on `loop` (locked) until `cond` or `limit`.
template <typename F>
bool loopWait(pw_thread_loop* loop, F cond, std::chrono::milliseconds limit) {
  // An absolute deadline, computed once: being woken for something else does not extend the wait.
  timespec deadline{};
  pw_thread_loop_get_time(loop, &deadline, std::chrono::nanoseconds(limit).count());
  for (int i = 0; i < 100000 && !cond(); ++i) {
    if (pw_thread_loop_timed_wait_full(loop, &deadline) == -ETIMEDOUT) break;
  }
  // Asked once more after a timeout, so that a condition met at the last moment still counts as
  // success.
  return cond();
}

// A client connection of its own, used to see who else is connected.
struct Watcher {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook listener{};
  bool wireplumber = false;

  ~Watcher() {
    if (loop == nullptr) return;
    // The thread is stopped first, after which no callback can touch this object and the rest
    // needs no lock. Stopping joins the thread, so the caller must not hold the loop lock here.
    pw_thread_loop_stop(loop);
    // Goes from the newest object to the oldest: the registry belongs to the core, the core to the
    // context, and the context uses the loop. Null members are those a failed setup never reached.
    if (registry != nullptr) {
      spa_hook_remove(&listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
  }
};

// Called on the loop thread for each global the registry announces. Other objects, and clients
// without an application name, are ignored.
void watcherGlobal(void* data, std::uint32_t, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
  auto* w = static_cast<Watcher*>(data);
  if (type == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Client) != 0 || props == nullptr) return;
  const char* name = spa_dict_lookup(props, PW_KEY_APP_NAME);
  if (name != nullptr && std::strcmp(name, "WirePlumber") == 0) {
    w->wireplumber = true;
    pw_thread_loop_signal(w->loop, false);
  }
}

// Takes over `fd` whatever the outcome. The registry announces the globals that exist already as
// well as new ones, so it does not matter whether WirePlumber joined before or after this
// connection.
Status waitWirePlumber(int fd, std::chrono::milliseconds limit) {
  initOnce();
  Watcher w;
  w.loop = pw_thread_loop_new("lv-pw-watch", nullptr);
  if (w.loop == nullptr || pw_thread_loop_start(w.loop) < 0) {
    close(fd);
    return base::Fail("boucle PipeWire");
  }
  // Static because the listener keeps a pointer to the table rather than a copy.
  static const pw_registry_events events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = watcherGlobal;
    return e;
  }();
  // Declared after `w`, hence released before ~Watcher runs on every return below. The other order
  // would stop the loop with its lock held and hang.
  LoopLock lk(w.loop);
  w.context = pw_context_new(pw_thread_loop_get_loop(w.loop), nullptr, 0);
  if (w.context == nullptr) {
    close(fd);
    return base::Fail("contexte PipeWire");
  }
  w.core = pw_context_connect_fd(w.context, fd, nullptr, 0);
  // No close here: pw_context_connect_fd owns the descriptor from the call on, and closes it on
  // failure too.
  if (w.core == nullptr) return base::Fail("connexion PipeWire");
  w.registry = pw_core_get_registry(w.core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(w.registry, &w.listener, &events, &w);
  if (!loopWait(w.loop, [&] { return w.wireplumber; }, limit)) return base::Fail("WirePlumber ne se connecte pas");
  return {};
}

// Room for the cursor header, the bitmap header and w × h pixels of 4 bytes. At 64 × 64 the pixels
// alone take 16384 bytes.
constexpr std::size_t cursorMetaSize(int w, int h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<std::size_t>(w) * h * 4;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool PipeWireDaemon::Installed() { return inPath("pipewire") && inPath("wireplumber") && inPath("dbus-daemon"); }

// Every early return destroys `d`, whose destructor stops what has been started so far and removes
// the folder.
Result<std::unique_ptr<PipeWireDaemon>> PipeWireDaemon::Start() {
  std::unique_ptr<PipeWireDaemon> d(new PipeWireDaemon());
  char tmpl[] = "/tmp/lv-pw-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::Fail(base::SysError(errno, "mkdtemp : "));
  // Stored at once, so that the destructor removes the folder whatever fails next.
  d->dir_ = tmpl;
  chmod(tmpl, 0700);
  for (const char* sub : {"/config", "/state"}) mkdir((d->dir_ + sub).c_str(), 0700);

  // The bus first: WirePlumber wants one. Its address comes on a pipe once it listens.
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return base::Fail(base::SysError(errno, "pipe : "));
  d->dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + d->dir_ + "/bus",
                    "--print-address=3"},
                   childEnv({}), p[1]);
  // Our copy of the write end has to go: otherwise read would never see end of file if dbus-daemon
  // died, and the loop would last the full 10 seconds.
  close(p[1]);
  std::string addr;
  const auto end = Clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 10000 && addr.find('\n') == std::string::npos; ++i) {
    // The time left is worked out anew on each turn, because the address may come in pieces and
    // poll may be interrupted.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    ssize_t n = read(p[0], buf, sizeof(buf));
    if (n <= 0) break;
    addr.append(buf, static_cast<std::size_t>(n));
  }
  close(p[0]);
  if (addr.find('\n') == std::string::npos) return base::Fail("dbus-daemon ne donne pas son adresse");
  d->bus_ = addr.substr(0, addr.find('\n'));

  // XDG_RUNTIME_DIR decides where pipewire puts its socket; Socket() counts on finding it in this
  // folder.
  std::vector<std::string> env = childEnv({"XDG_RUNTIME_DIR=" + d->dir_, "XDG_CONFIG_HOME=" + d->dir_ + "/config",
                                           "XDG_STATE_HOME=" + d->dir_ + "/state",
                                           "DBUS_SESSION_BUS_ADDRESS=" + d->bus_,
                                           // Nothing of the machine's own system bus either.
                                           "DBUS_SYSTEM_BUS_ADDRESS=" + d->bus_});
  d->pipewire_ = spawn({"pipewire"}, env);
  int fd = -1;
  // The wait ends early in two cases: pipewire has exited, leaving fd at -1, or a connection
  // succeeded. Hence the extra test of fd. The connection that proved the daemon ready is then
  // handed to waitWirePlumber.
  if (!WaitFor(
          [&] {
            if (!alive(d->pipewire_)) return true;
            auto c = connectUnix(d->Socket());
            if (!c) return false;
            fd = *c;
            return true;
          },
          std::chrono::seconds(10)) ||
      fd < 0)
    return base::Fail("pipewire ne démarre pas");
  d->wireplumber_ = spawn({"wireplumber"}, env);
  if (auto st = waitWirePlumber(fd, std::chrono::seconds(10)); !st) return base::Fail(st.error());
  return d;
}

PipeWireDaemon::~PipeWireDaemon() {
  // Clients before servers: wireplumber uses both of the others. A process that KillDaemon already
  // ended has pid -1 and is skipped.
  stopPid(wireplumber_);
  stopPid(pipewire_);
  stopPid(dbus_);
  if (!dir_.empty()) {
    // The error_code form does not throw on a filesystem error, which would end the process from
    // inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Result<int> PipeWireDaemon::Connect() const { return connectUnix(Socket()); }

// Collects the process and forgets its pid, so the destructor won't signal a number that may since
// belong to another process. The bus and wireplumber are left to the destructor.
void PipeWireDaemon::KillDaemon() {
  if (pipewire_ <= 0) return;
  kill(pipewire_, SIGKILL);
  reap(pipewire_, std::chrono::seconds(5));
  pipewire_ = -1;
}

// ---------------------------------------------------------------------------------------------

struct Producer::Impl {
  ProducerOptions opts;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};

  // Under the loop lock.
  pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
  // Borrowed from the caller of cycle and set only while that call waits; null asks for a cycle
  // without a new buffer.
  const ProducedFrame* pending = nullptr;
  // The answers of one cycle, reset by cycle before it triggers: the process callback ran, no
  // buffer was free, the graph reported the end.
  bool filled = false, noBuffer = false, cycleDone = false;
  bool damageMeta = false;
  std::uint64_t seq = 0;

  // The stream is destroyed under the lock, as the loop still runs, but the lock is given back
  // before the stop, which joins the thread. The stream goes before the core it was made on.
  ~Impl() {
    if (loop == nullptr) return;
    {
      LoopLock lk(loop);
      destroyStream();
    }
    pw_thread_loop_stop(loop);
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
  }

  void destroyStream() {
    // A non-null stream has its listener attached, since Start adds it right after creating the
    // stream. This test therefore also protects the hook removal, and makes a second call
    // harmless.
    if (stream == nullptr) return;
    spa_hook_remove(&listener);
    pw_stream_destroy(stream);
    stream = nullptr;
  }

  // Once a format is agreed, answers with the buffers and metadata the stream wants. A null param
  // means the format was cleared, which needs no answer.
  void onParam(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || param == nullptr) return;
    const int stride = opts.Width * 4;
    std::uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    // One slot each for buffers, header, damage and cursor; a further kind of metadata needs a
    // larger array. The pods themselves are built in `buf`.
    const spa_pod* params[4];
    std::uint32_t n = 0;
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,           //
        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16),  //
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),                       //
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * opts.Height),      //
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),                  //
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    if (opts.Damage)
      params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
          SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_region)) * opts.DamageRegions)));
    if (opts.Cursor)
      params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
          SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(cursorMetaSize(64, 64)))));
    pw_stream_update_params(stream, params, n);
  }

  // Writes the frame and its metadata into one dequeued buffer. Metadata is filled in only if the
  // buffer has it, as the consumer has a say in that. Buffers are reused, so fields are also
  // reset, lest an earlier frame show through.
  void fill(spa_buffer* b, const ProducedFrame& f) {
    spa_data& d = b->datas[0];
    const std::uint32_t stride = static_cast<std::uint32_t>(opts.Width) * 4;
    // At 64 × 48 the stride is 256 and the picture 12288 bytes; a smaller mapping gets chunk size
    // 0 instead of part of a picture.
    if (f.Pixels != nullptr && d.data != nullptr && d.maxsize >= stride * opts.Height) {
      std::memcpy(d.data, f.Pixels->data(), std::min<std::size_t>(f.Pixels->size(), stride * opts.Height));
      d.chunk->offset = 0;
      d.chunk->stride = static_cast<std::int32_t>(stride);
      d.chunk->size = stride * opts.Height;
    } else {
      d.chunk->size = 0;
    }
    d.chunk->flags = f.ChunkCorrupted ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE;
    if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
      h->flags = f.Corrupted ? SPA_META_HEADER_FLAG_CORRUPTED : 0;
      h->offset = 0;
      // pts carries the frame counter rather than a time, so it equals seq: 0, 1, 2 and so on for
      // buffers with a header.
      h->pts = static_cast<std::int64_t>(seq);
      h->dts_offset = 0;
      h->seq = seq++;
    }
    spa_meta* dm = spa_buffer_find_meta(b, SPA_META_VideoDamage);
    damageMeta = dm != nullptr;
    if (dm != nullptr) {
      // Rectangles beyond the capacity are dropped. With room for 16, a frame with 3 writes
      // regions 0 to 2 and an empty region 3, which ends the list for the reader; with 16 or more
      // there is no end mark and the size ends it.
      const std::size_t cap = dm->size / sizeof(spa_meta_region);
      auto* regions = static_cast<spa_meta_region*>(dm->data);
      std::size_t i = 0;
      for (; i < f.Damage.size() && i < cap; ++i) {
        const Rect& r = f.Damage[i];
        regions[i].region = SPA_REGION(r.MinX, r.MinY, static_cast<std::uint32_t>(r.Dx()), static_cast<std::uint32_t>(r.Dy()));
      }
      if (i < cap) regions[i].region = SPA_REGION(0, 0, 0, 0);
    }
    spa_meta* cm = spa_buffer_find_meta(b, SPA_META_Cursor);
    if (cm != nullptr && cm->size >= sizeof(spa_meta_cursor)) {
      auto* c = static_cast<spa_meta_cursor*>(cm->data);
      // All zero already means something: id 0 is no cursor, and bitmap_offset 0 says that no
      // image comes with this buffer.
      std::memset(c, 0, sizeof(*c));
      if (f.Cursor) {
        const ProducedCursor& pc = *f.Cursor;
        c->id = pc.Id;
        c->position.x = pc.X;
        c->position.y = pc.Y;
        c->hotspot.x = pc.HotX;
        c->hotspot.y = pc.HotY;
        const std::size_t bytes = static_cast<std::size_t>(pc.W) * pc.H * 4;
        // An image too big for the metadata is left out, while id, position and hotspot are still
        // sent.
        if (pc.Bitmap && sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + bytes <= cm->size) {
          c->bitmap_offset = sizeof(spa_meta_cursor);
          auto* bm = SPA_PTROFF(c, c->bitmap_offset, spa_meta_bitmap);
          bm->format = pc.Format != 0 ? pc.Format : static_cast<std::uint32_t>(SPA_VIDEO_FORMAT_RGBA);
          bm->size.width = static_cast<std::uint32_t>(pc.W);
          bm->size.height = static_cast<std::uint32_t>(pc.H);
          bm->stride = pc.W * 4;
          // Offset 0 in the bitmap header means there are no pixels. Otherwise they follow right
          // after the header, and the offset counts from the header's start.
          bm->offset = pc.Empty ? 0 : sizeof(spa_meta_bitmap);
          if (!pc.Empty && bytes > 0) std::memcpy(SPA_PTROFF(bm, bm->offset, void), pc.Pixels.data(), bytes);
        }
      }
    }
  }

  // Runs on the loop thread, as the stream is connected without PW_STREAM_FLAG_RT_PROCESS; that is
  // why it may use the fields guarded by the loop lock. `filled` keeps a second call in the same
  // request from queueing the frame twice.
  void onProcess() {
    if (pending == nullptr || filled) {
      filled = true;  // a cycle without a new buffer
      return;
    }
    pw_buffer* pb = pw_stream_dequeue_buffer(stream);
    if (pb == nullptr) {
      // Wakes cycle at once, so that Send can free a buffer and try again instead of waiting for
      // its limit.
      noBuffer = true;
      pw_thread_loop_signal(loop, false);
      return;
    }
    fill(pb->buffer, *pending);
    pw_stream_queue_buffer(stream, pb);
    filled = true;
  }
};

namespace {

// Records the state and wakes whoever waits for it in Start or WaitStreaming.
void producerState(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* m = static_cast<Producer::Impl*>(data);
  m->state = state;
  pw_thread_loop_signal(m->loop, false);
}
void producerParam(void* data, std::uint32_t id, const spa_pod* param) {
  static_cast<Producer::Impl*>(data)->onParam(id, param);
}
void producerProcess(void* data) { static_cast<Producer::Impl*>(data)->onProcess(); }
void producerTriggerDone(void* data) {
  auto* m = static_cast<Producer::Impl*>(data);
  m->cycleDone = true;
  pw_thread_loop_signal(m->loop, false);
}

// Lives as long as the process, since the stream's listener keeps a pointer to it.
const pw_stream_events kProducerEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = producerState;
  e.param_changed = producerParam;
  e.process = producerProcess;
  e.trigger_done = producerTriggerDone;
  return e;
}();

}  // namespace

// Constructor and destructor are defined here because unique_ptr needs the complete Impl, which
// the header merely declares.
Producer::Producer() : impl_(std::make_unique<Impl>()) {}
Producer::~Producer() = default;

// Owns `fd` from the start: closed here until the core takes it over, by PipeWire afterwards, even
// when connecting fails.
Result<std::unique_ptr<Producer>> Producer::Start(int fd, ProducerOptions o) {
  initOnce();
  std::unique_ptr<Producer> p(new Producer());
  p->opts_ = o;
  Impl& m = *p->impl_;
  m.opts = o;
  m.loop = pw_thread_loop_new("lv-pw-producer", nullptr);
  if (m.loop == nullptr || pw_thread_loop_start(m.loop) < 0) {
    close(fd);
    return base::Fail("boucle PipeWire");
  }
  // Declared after `p`, so a failed return releases the lock before the destructor takes it again
  // and stops the loop.
  LoopLock lk(m.loop);
  m.context = pw_context_new(pw_thread_loop_get_loop(m.loop), nullptr, 0);
  if (m.context == nullptr) {
    close(fd);
    return base::Fail("contexte PipeWire");
  }
  m.core = pw_context_connect_fd(m.context, fd, nullptr, 0);
  if (m.core == nullptr) return base::Fail(base::SysError(errno, "connexion PipeWire : "));
  // A screen as a compositor offers it: a video source.
  m.stream = pw_stream_new(m.core, "lv-test-screen",
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, "lv-test-screen",
                                             nullptr));
  if (m.stream == nullptr) return base::Fail("pw_stream_new");
  pw_stream_add_listener(m.stream, &m.listener, &kProducerEvents, &m);
  std::uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  spa_rectangle size{static_cast<std::uint32_t>(o.Width), static_cast<std::uint32_t>(o.Height)};
  // A rate of 0/1 announces a variable frame rate, with the real pace bounded by the maximum, from
  // 1 to 60 frames per second.
  spa_fraction rate{0, 1}, maxDef{60, 1}, maxMin{1, 1}, maxMax{60, 1};
  const spa_pod* params[1];
  // One format and one size, with no choice: a consumer must accept BGRx at exactly this size,
  // which is what fill writes.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,            //
      SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),      //
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),  //
      SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),  //
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),             //
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate),         //
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&maxDef, &maxMin, &maxMax)));
  // DRIVER makes graph cycles start when cycle triggers them; MAP_BUFFERS gives fill the memory
  // address it writes to. AUTOCONNECT is absent, so the stream does not ask to be linked to a
  // target.
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
  if (int res = pw_stream_connect(m.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1); res < 0)
    return base::Fail(base::SysError(-res, "pw_stream_connect : "));
  if (!loopWait(
          m.loop, [&] { return m.state == PW_STREAM_STATE_ERROR || pw_stream_get_node_id(m.stream) != SPA_ID_INVALID; },
          std::chrono::seconds(10)) ||
      m.state == PW_STREAM_STATE_ERROR)
    return base::Fail("le nœud producteur n'apparaît pas");
  p->node_ = pw_stream_get_node_id(m.stream);
  return p;
}

// An error state ends the wait early, and the second test then turns it into a failure.
Status Producer::WaitStreaming(std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  LoopLock lk(m.loop);
  if (!loopWait(m.loop, [&] { return m.state == PW_STREAM_STATE_STREAMING || m.state == PW_STREAM_STATE_ERROR; },
                limit) ||
      m.state != PW_STREAM_STATE_STREAMING)
    return base::Fail("le producteur ne diffuse pas");
  return {};
}

Status Producer::Send(const ProducedFrame& f, std::chrono::milliseconds limit) {
  // A consumer keeps the newest frame's buffer until a newer one comes, and buffers given back
  // return at the next cycle: when none is free yet, empty cycles bring them back.
  const auto end = std::chrono::steady_clock::now() + limit;
  Status st = cycle(&f, limit);
  // Recognises the lack of a buffer by its message, so this text must stay the same as the one
  // cycle returns. At most 50 retries follow, each after an empty cycle that may wait 20 ms.
  for (int i = 0; i < 50 && !st && st.error().Message() == "aucun tampon libre" && std::chrono::steady_clock::now() < end; ++i) {
    (void)cycle(nullptr, std::chrono::milliseconds(20));
    st = cycle(&f, limit);
  }
  return st;
}

Status Producer::Cycle(std::chrono::milliseconds limit) { return cycle(nullptr, limit); }

// One request from start to end. The lock is held throughout except while loopWait sleeps, which
// is when the callbacks get to run.
Status Producer::cycle(const ProducedFrame* f, std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  LoopLock lk(m.loop);
  if (m.stream == nullptr || m.state != PW_STREAM_STATE_STREAMING) return base::Fail("le producteur ne diffuse pas");
  m.pending = f;
  // Reset before the trigger, or answers left from the previous cycle would end this wait at once.
  m.filled = m.noBuffer = m.cycleDone = false;
  if (int res = pw_stream_trigger_process(m.stream); res < 0) {
    m.pending = nullptr;
    return base::Fail(base::SysError(-res, "pw_stream_trigger_process : "));
  }
  const bool ok = loopWait(m.loop, [&] { return m.noBuffer || (m.filled && m.cycleDone); }, limit);
  // `f` belongs to the caller: a late process callback must not find it after we return.
  m.pending = nullptr;
  if (m.noBuffer) return base::Fail("aucun tampon libre");
  // Filled but the cycle did not report its end: it may be waiting for a consumer that is
  // joining the graph; the next cycle carries the buffer on.
  if (!ok) return base::Fail(base::TimeoutError().Wrap(m.filled ? "fin du cycle du graphe : " : "cycle du graphe : "));
  return {};
}

// The loop and the connection stay up until destruction. A later Send or Cycle finds no stream and
// returns an error.
void Producer::Stop() {
  LoopLock lk(impl_->loop);
  impl_->destroyStream();
}

bool Producer::HadDamageMeta() const {
  LoopLock lk(impl_->loop);
  return impl_->damageMeta;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::uint8_t> SolidPicture(int w, int h, std::uint32_t bgrx) {
  std::vector<std::uint8_t> pic(static_cast<std::size_t>(w) * h * 4);
  // The rectangle covers the whole picture, so every pixel gets the colour.
  FillRect(pic, w, Rect{0, 0, w, h}, bgrx);
  return pic;
}

// MaxX and MaxY are exclusive, and nothing is clipped: `r` must lie within the picture. In one 64
// pixels wide, (2, 1) is pixel 66, at byte 264.
void FillRect(std::vector<std::uint8_t>& pic, int w, const Rect& r, std::uint32_t bgrx) {
  for (int y = r.MinY; y < r.MaxY; ++y)
    for (int x = r.MinX; x < r.MaxX; ++x) std::memcpy(&pic[(static_cast<std::size_t>(y) * w + x) * 4], &bgrx, 4);
}

// Here `stride` is in bytes, not pixels as in FillRect, so padded rows work: with 256, (2, 1) is
// at 256 + 8 = 264. memcpy makes the read valid at any alignment.
std::uint32_t PixelAt(const std::uint8_t* data, int stride, int x, int y) {
  std::uint32_t v;
  std::memcpy(&v, data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
  return v;
}

}  // namespace lv::platform::testing
