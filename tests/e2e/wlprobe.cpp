// lv_wlprobe: a Wayland client for the tests of the Wayland desktop, the counterpart of
// lv_xprobe. It shows one fullscreen xdg_toplevel of a background colour with coloured
// rectangles, drawn at the size the compositor gives it, and reports on standard output, one
// line each:
//
//   ready <width>x<height>     the first frame is on screen and the keyboard focus is ours (if
//                              the focus has not come a second after the first frame: the
//                              frame alone, and "focus" follows when it comes)
//   focus / unfocus            keyboard focus gained or lost, after "ready"
//   resize <width>x<height>    a later configure changed the size
//   key <keysym name> <text>   a key press and the text an application reads from it
//   button <n> <x> <y>         a button press (1 left, 2 middle, 3 right, 8 back, 9 forward;
//                              any other as its Linux code), at surface = monitor coordinates
//   motion <x> <y>             with -motion, each pointer move
//   axis <v|h> <value>         a wheel or scroll event
//   clip <text>                the selection offered to us changed and holds
//                              text/plain;charset=utf-8; "\n" and "\\" stand for a line feed and
//                              a backslash, "\r" for a carriage return
//   paste <text>               Ctrl+V was pressed: the text the selection held then, read as
//                              an application pasting reads it (same escapes as "clip")
//   copied                     after "copy", once the compositor took our selection
//   copy-failed                after "copy", when it refused it
//   still <x> <y>              with -move, once the moving ramp stopped, where it is
//   t <ms>                     after "fill", the wall clock (CLOCK_REALTIME, milliseconds since
//                              the epoch) read just before the repainted frame was committed
//   ok                         after "unfill"
//
// Standard input takes lines: "copy <text>" (same escapes) makes us own the selection, offering
// text/plain;charset=utf-8, UTF8_STRING and TEXT; "fill x,y,w,h,RRGGBB" paints that rectangle
// above everything else (replacing the one painted before) and "unfill" takes it away, for the
// glass-to-glass benchmark.
//
// -move N: once ready, the first ramp moves kMoveStep pixels sideways every 33 ms, turning at
// the surface's edges, N times, then stays where it is (as lv_xprobe's). A ramp as wide as the
// surface has no room to move: its picture scrolls sideways by as much instead, wrapping round,
// so that every pixel of it changes at each step. Only what changed is damaged.
//
// Usage: lv_wlprobe [-bg RRGGBB] [-motion] [-move N] [x,y,w,h,RRGGBB | x,y,w,h,ramp ...]
// It runs until its standard input closes (exit 0) or the compositor goes away (exit 1).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <linux/input-event-codes.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/probeargs.h"
#include "xdg-shell-client-protocol.h"

namespace {

using lv::probe::Rect;
using lv::probe::Say;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUtf8Text = "text/plain;charset=utf-8";
constexpr std::size_t kMaxClip = 1 << 20;   // a larger selection is cut there
constexpr std::size_t kMaxWrites = 64;      // transfers to readers at once
constexpr auto kFocusGrace = 1s;            // how long "ready" waits for the focus
constexpr auto kLifetime = std::chrono::hours(6);
constexpr long kMaxRounds = 100'000'000;
constexpr int kMoveStep = 24;                // pixels per step of -move
constexpr auto kMoveEvery = 33ms;
constexpr std::size_t kMaxRedrawBuffers = 4;  // buffers redrawn in turn while the compositor holds some

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      if (n == 'n' || n == 'r' || n == '\\') {
        out += n == 'n' ? '\n' : n == 'r' ? '\r' : '\\';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string fmtNumber(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// An shm buffer drawn once, kept until the compositor releases it after a newer one replaced it.
struct Buffer {
  wl_buffer* buffer = nullptr;
  void* data = nullptr;
  std::size_t size = 0;
  int width = 0, height = 0;
  bool stale = false;  // replaced: destroy at release
  bool busy = true;    // attached, not released yet
};

struct Offer {
  std::vector<std::string> mimes;
};

// Data we write to a reader of our selection, a piece whenever its pipe takes it.
struct Transfer {
  int fd = -1;
  std::string data;
  std::size_t off = 0;
};

struct App {
  // Arguments.
  Rect bg;
  std::vector<Rect> rects, ramps;
  bool motion = false;

  // Globals.
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm = nullptr;
  wl_seat* seat = nullptr;
  wl_data_device_manager* ddm = nullptr;

  // Our window.
  wl_surface* surface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  int pending_w = 0, pending_h = 0;
  Buffer* current = nullptr;
  bool committed = false;  // a configured buffer is committed
  bool shown = false;      // its first frame callback came
  bool ready = false;
  Clock::time_point shown_at;

  // Input.
  wl_keyboard* keyboard = nullptr;
  wl_pointer* pointer = nullptr;
  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* kstate = nullptr;
  bool focus = false;
  std::uint32_t enter_serial = 0;
  double px = 0, py = 0;

  // Clipboard.
  wl_data_device* device = nullptr;
  std::map<wl_data_offer*, Offer> offers;
  wl_data_offer* selection = nullptr;
  int clip_fd = -1;
  int paste_fd = -1;  // a paste being read
  std::string paste;
  std::string clip;
  wl_data_source* source = nullptr;
  std::string source_text;
  // A "copy" waiting for the compositor's answer: the selection event it causes, or the source
  // cancelled, before our sync callback.
  wl_callback* copy_sync = nullptr;
  bool copy_seen = false, copy_cancelled = false;
  std::string copy_tag;  // a type of its own that our source offers besides the text ones
  int copies = 0;
  std::vector<Transfer> transfers;

  // -move and "fill": the first ramp's motion, and the rectangle painted on command.
  int moves = 0;
  int move_dir = 1;
  int scroll = 0;  // a ramp as wide as the surface: how far its picture has scrolled
  Clock::time_point next_move;
  bool has_patch = false;
  Rect patch;
  std::vector<Buffer*> redraw_pool;  // earlier frames' buffers of the current size

  bool failed = false;
};

void fail(App* a, const char* what) {
  std::fprintf(stderr, "lv_wlprobe: %s\n", what);
  a->failed = true;
}

// ---- drawing ----

void fillRect(std::uint32_t* px, int bw, int bh, const Rect& r) {
  const std::uint32_t c = 0xff000000u | static_cast<std::uint32_t>(r.rgb);
  for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, bh); ++y)
    for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, bw); ++x) px[static_cast<std::size_t>(y) * bw + x] = c;
}

void fillRamp(std::uint32_t* px, int bw, int bh, const Rect& r) {
  for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, bh); ++y)
    for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, bw); ++x)
      px[static_cast<std::size_t>(y) * bw + x] =
          0xff000000u | static_cast<std::uint32_t>(lv::probe::RampColor(x - r.x, y - r.y, r.w, r.h));
}

void bufferRelease(void* data, wl_buffer*) {
  auto* b = static_cast<Buffer*>(data);
  b->busy = false;
  if (!b->stale) return;
  wl_buffer_destroy(b->buffer);
  munmap(b->data, b->size);
  delete b;
}
const wl_buffer_listener kBufferListener = {bufferRelease};

void paint(App* a, std::uint32_t* px, int w, int h);

Buffer* makeBuffer(App* a, int w, int h) {
  const int stride = w * 4;
  const std::size_t size = static_cast<std::size_t>(stride) * h;
  const int fd = memfd_create("lv_wlprobe", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return nullptr;
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  paint(a, static_cast<std::uint32_t*>(data), w, h);
  wl_shm_pool* pool = wl_shm_create_pool(a->shm, fd, static_cast<std::int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  auto* b = new Buffer{buffer, data, size, w, h, false};
  wl_buffer_add_listener(buffer, &kBufferListener, b);
  return b;
}

void frameDone(void* data, wl_callback* cb, std::uint32_t) {
  auto* a = static_cast<App*>(data);
  wl_callback_destroy(cb);
  if (!a->shown) {
    a->shown = true;
    a->shown_at = Clock::now();
  }
}
const wl_callback_listener kFrameListener = {frameDone};

void maybeReady(App* a, bool grace_over) {
  if (a->ready || !a->shown || a->current == nullptr) return;
  if (!a->focus && !grace_over) return;
  a->ready = true;
  Say("ready " + std::to_string(a->current->width) + "x" + std::to_string(a->current->height));
}

// ---- animation and timed repaints ----

// A ramp whose picture is shifted `scroll` pixels to the left, wrapping round; a column table
// keeps the per-pixel work to a store.
void fillScrolledRamp(std::uint32_t* px, int bw, int bh, const Rect& r, int scroll) {
  std::vector<std::uint32_t> column(static_cast<std::size_t>(r.w));
  for (int i = 0; i < r.w; ++i) {
    column[static_cast<std::size_t>(i)] =
        0xff000000u | static_cast<std::uint32_t>(lv::probe::RampColor((i + scroll) % r.w, 0, r.w, r.h));
  }
  const int x0 = std::max(r.x, 0), x1 = std::min(r.x + r.w, bw);
  for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, bh); ++y) {
    const std::uint32_t green = static_cast<std::uint32_t>(lv::probe::RampColor(0, y - r.y, r.w, r.h)) & 0x00ff00u;
    std::uint32_t* row = px + static_cast<std::size_t>(y) * bw;
    for (int x = x0; x < x1; ++x) row[x] = column[static_cast<std::size_t>(x - r.x)] | green;
  }
}

// The whole picture as it stands: background, flat rectangles, ramps (the first where -move
// has taken it), then the rectangle of "fill".
void paint(App* a, std::uint32_t* px, int w, int h) {
  Rect all = a->bg;
  all.x = all.y = 0;
  all.w = w;
  all.h = h;
  fillRect(px, w, h, all);
  for (const Rect& r : a->rects) fillRect(px, w, h, r);
  for (std::size_t i = 0; i < a->ramps.size(); ++i) {
    if (i == 0 && a->scroll != 0) fillScrolledRamp(px, w, h, a->ramps[i], a->scroll);
    else fillRamp(px, w, h, a->ramps[i]);
  }
  if (a->has_patch) fillRect(px, w, h, a->patch);
}

// A buffer of the current size that the compositor has released, to draw the next frame in;
// nullptr when all of them are still held and there are already enough.
Buffer* redrawBuffer(App* a) {
  if (a->current == nullptr) return nullptr;
  const int w = a->current->width, h = a->current->height;
  Buffer* found = nullptr;
  for (std::size_t i = a->redraw_pool.size(); i-- > 0;) {
    Buffer* b = a->redraw_pool[i];
    if (b->width != w || b->height != h) {  // from before a resize
      a->redraw_pool.erase(a->redraw_pool.begin() + static_cast<long>(i));
      if (b->busy) {
        b->stale = true;
      } else {
        wl_buffer_destroy(b->buffer);
        munmap(b->data, b->size);
        delete b;
      }
      continue;
    }
    if (!b->busy && found == nullptr) found = b;
  }
  if (found != nullptr) {
    std::erase(a->redraw_pool, found);
    paint(a, static_cast<std::uint32_t*>(found->data), w, h);
    return found;
  }
  if (a->redraw_pool.size() + 1 >= kMaxRedrawBuffers) return nullptr;
  return makeBuffer(a, w, h);  // drawn as it stands
}

// Shows `b` (drawn already) in place of the current frame, damaging only `damage`.
void present(App* a, Buffer* b, const std::vector<Rect>& damage) {
  if (!a->current->stale) a->redraw_pool.push_back(a->current);
  a->current = b;
  b->busy = true;
  wl_surface_attach(a->surface, b->buffer, 0, 0);
  for (const Rect& r : damage) wl_surface_damage_buffer(a->surface, r.x, r.y, r.w, r.h);
  wl_surface_commit(a->surface);
  wl_display_flush(a->display);
}

double wallMillis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One step of -move; false when no buffer was free (the step is tried again shortly).
bool moveStep(App* a) {
  if (a->current == nullptr || a->ramps.empty()) return true;
  Rect& r = a->ramps.front();
  const int bw = a->current->width;
  const Rect before = r;
  const int scroll = a->scroll, dir = a->move_dir;
  if (r.w >= bw) {
    a->scroll = (a->scroll + kMoveStep) % r.w;
  } else {
    if (r.x + a->move_dir * kMoveStep < 0 || r.x + r.w + a->move_dir * kMoveStep > bw) a->move_dir = -a->move_dir;
    r.x += a->move_dir * kMoveStep;
  }
  Buffer* b = redrawBuffer(a);
  if (b == nullptr) {
    r = before;
    a->scroll = scroll;
    a->move_dir = dir;
    return false;
  }
  present(a, b, r.w >= bw ? std::vector<Rect>{r} : std::vector<Rect>{before, r});
  if (--a->moves == 0) Say("still " + std::to_string(r.x) + " " + std::to_string(r.y));
  return true;
}

// "fill x,y,w,h,RRGGBB" and "unfill".
void fillCommand(App* a, const std::string& arg, bool remove) {
  Rect r;
  if (!remove && !lv::probe::ParseRect(arg.c_str(), &r)) {
    std::fprintf(stderr, "lv_wlprobe: bad rectangle %s (x,y,w,h,RRGGBB)\n", arg.c_str());
    Say("fill-failed");
    return;
  }
  std::vector<Rect> damage;
  if (a->has_patch) damage.push_back(a->patch);
  const bool had = a->has_patch;
  const Rect old = a->patch;
  a->has_patch = !remove;
  if (!remove) {
    a->patch = r;
    damage.push_back(r);
  }
  Buffer* b = redrawBuffer(a);
  if (b == nullptr) {
    a->has_patch = had;
    a->patch = old;
    Say("fill-failed");
    return;
  }
  const double t = wallMillis();
  present(a, b, damage);
  if (remove) {
    Say("ok");
    return;
  }
  char line[64];
  std::snprintf(line, sizeof line, "t %.3f", t);
  Say(line);
}

// ---- xdg-shell ----

void wmPing(void*, xdg_wm_base* wm, std::uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener kWmListener = {wmPing};

void surfaceConfigure(void* data, xdg_surface* xs, std::uint32_t serial) {
  auto* a = static_cast<App*>(data);
  xdg_surface_ack_configure(xs, serial);
  int w = a->pending_w, h = a->pending_h;
  if (w <= 0 || h <= 0) {
    // The compositor leaves the size to us: keep what we have.
    w = a->current != nullptr ? a->current->width : 640;
    h = a->current != nullptr ? a->current->height : 480;
  }
  if (a->current == nullptr || a->current->width != w || a->current->height != h) {
    Buffer* b = makeBuffer(a, w, h);
    if (b == nullptr) {
      fail(a, "pas de tampon partagé");
      return;
    }
    const bool resized = a->current != nullptr && a->ready;
    if (a->current != nullptr) a->current->stale = true;  // freed at its release
    a->current = b;
    wl_surface_attach(a->surface, b->buffer, 0, 0);
    wl_surface_damage_buffer(a->surface, 0, 0, w, h);
    if (resized) Say("resize " + std::to_string(w) + "x" + std::to_string(h));
  }
  if (!a->committed) wl_callback_add_listener(wl_surface_frame(a->surface), &kFrameListener, a);
  wl_surface_commit(a->surface);
  a->committed = true;
}
const xdg_surface_listener kXdgSurfaceListener = {surfaceConfigure};

void toplevelConfigure(void* data, xdg_toplevel*, std::int32_t w, std::int32_t h, wl_array*) {
  auto* a = static_cast<App*>(data);
  a->pending_w = w;
  a->pending_h = h;
}
void toplevelClose(void*, xdg_toplevel*) {}
void toplevelBounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
void toplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener = {toplevelConfigure, toplevelClose, toplevelBounds,
                                                 toplevelCapabilities};

// ---- keyboard ----

void kbKeymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
  auto* a = static_cast<App*>(data);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
    close(fd);
    return;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  const char* text = static_cast<const char*>(map);
  xkb_keymap* km = xkb_keymap_new_from_buffer(a->xkb, text, strnlen(text, size), XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(map, size);
  if (km == nullptr) {
    std::fprintf(stderr, "lv_wlprobe: keymap refusée\n");
    return;
  }
  xkb_state* st = xkb_state_new(km);
  if (a->kstate != nullptr) xkb_state_unref(a->kstate);
  if (a->keymap != nullptr) xkb_keymap_unref(a->keymap);
  a->keymap = km;
  a->kstate = st;
}

void kbEnter(void* data, wl_keyboard*, std::uint32_t serial, wl_surface*, wl_array*) {
  auto* a = static_cast<App*>(data);
  a->focus = true;
  a->enter_serial = serial;
  if (a->ready) Say("focus");
  else maybeReady(a, false);
}

void kbLeave(void* data, wl_keyboard*, std::uint32_t, wl_surface*) {
  auto* a = static_cast<App*>(data);
  a->focus = false;
  if (a->ready) Say("unfocus");
}

void startPaste(App* a);

void kbKey(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key, std::uint32_t state) {
  auto* a = static_cast<App*>(data);
  if (state != WL_KEYBOARD_KEY_STATE_PRESSED || a->kstate == nullptr) return;
  const xkb_keycode_t code = key + 8;  // evdev to XKB
  const xkb_keysym_t sym = xkb_state_key_get_one_sym(a->kstate, code);
  char name[128] = "NoSymbol";
  if (sym != XKB_KEY_NoSymbol) xkb_keysym_get_name(sym, name, sizeof name);
  char buf[128] = {};
  xkb_state_key_get_utf8(a->kstate, code, buf, sizeof buf);
  std::string text(buf);
  // One line per press: control characters would break the line protocol.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  Say(std::string("key ") + name + " " + text);
  if ((sym == XKB_KEY_v || sym == XKB_KEY_V) &&
      xkb_state_mod_name_is_active(a->kstate, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0) {
    startPaste(a);
  }
}

void kbModifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
                 std::uint32_t locked, std::uint32_t group) {
  auto* a = static_cast<App*>(data);
  if (a->kstate != nullptr) xkb_state_update_mask(a->kstate, depressed, latched, locked, 0, 0, group);
}

void kbRepeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener = {kbKeymap, kbEnter, kbLeave, kbKey, kbModifiers, kbRepeat};

// ---- pointer ----

void ptEnter(void* data, wl_pointer*, std::uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
  auto* a = static_cast<App*>(data);
  a->px = wl_fixed_to_double(x);
  a->py = wl_fixed_to_double(y);
}
void ptLeave(void*, wl_pointer*, std::uint32_t, wl_surface*) {}
void ptMotion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
  auto* a = static_cast<App*>(data);
  a->px = wl_fixed_to_double(x);
  a->py = wl_fixed_to_double(y);
  if (a->motion) {
    Say("motion " + std::to_string(static_cast<int>(std::floor(a->px))) + " " +
        std::to_string(static_cast<int>(std::floor(a->py))));
  }
}
void ptButton(void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button, std::uint32_t state) {
  auto* a = static_cast<App*>(data);
  if (state != WL_POINTER_BUTTON_STATE_PRESSED) return;
  // Numbered as X does, so that the tests read both probes alike.
  unsigned n = button;
  switch (button) {
    case BTN_LEFT: n = 1; break;
    case BTN_MIDDLE: n = 2; break;
    case BTN_RIGHT: n = 3; break;
    case BTN_SIDE: n = 8; break;
    case BTN_EXTRA: n = 9; break;
    default: break;
  }
  Say("button " + std::to_string(n) + " " + std::to_string(static_cast<int>(std::floor(a->px))) + " " +
      std::to_string(static_cast<int>(std::floor(a->py))));
}
void ptAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t axis, wl_fixed_t value) {
  Say(std::string("axis ") + (axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? "v" : "h") + " " +
      fmtNumber(wl_fixed_to_double(value)));
}
void ptFrame(void*, wl_pointer*) {}
void ptAxisSource(void*, wl_pointer*, std::uint32_t) {}
void ptAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void ptAxisDiscrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
const wl_pointer_listener kPointerListener = {ptEnter, ptLeave, ptMotion, ptButton, ptAxis,
                                              ptFrame, ptAxisSource, ptAxisStop, ptAxisDiscrete};

void seatCapabilities(void* data, wl_seat* seat, std::uint32_t caps) {
  auto* a = static_cast<App*>(data);
  // A headless compositor may have no keyboard yet: then no focus comes until it has one.
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) == 0) {
    std::fprintf(stderr, "lv_wlprobe: seat without a keyboard (capabilities %u)\n", caps);
  }
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && a->keyboard == nullptr) {
    a->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(a->keyboard, &kKeyboardListener, a);
  }
  if ((caps & WL_SEAT_CAPABILITY_POINTER) != 0 && a->pointer == nullptr) {
    a->pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(a->pointer, &kPointerListener, a);
  }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {seatCapabilities, seatName};

// ---- clipboard ----

void offerMime(void* data, wl_data_offer* offer, const char* mime) {
  auto* a = static_cast<App*>(data);
  a->offers[offer].mimes.emplace_back(mime);
}
void offerSourceActions(void*, wl_data_offer*, std::uint32_t) {}
void offerAction(void*, wl_data_offer*, std::uint32_t) {}
const wl_data_offer_listener kOfferListener = {offerMime, offerSourceActions, offerAction};

void dropOffer(App* a, wl_data_offer* o) {
  if (o == nullptr) return;
  a->offers.erase(o);
  wl_data_offer_destroy(o);
}

void ddOffer(void* data, wl_data_device*, wl_data_offer* offer) {
  auto* a = static_cast<App*>(data);
  a->offers[offer];
  wl_data_offer_add_listener(offer, &kOfferListener, a);
}
// Drag and drop is not ours to test: its offers are let go at once.
void ddEnter(void* data, wl_data_device*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t, wl_data_offer* offer) {
  dropOffer(static_cast<App*>(data), offer);
}
void ddLeave(void*, wl_data_device*) {}
void ddMotion(void*, wl_data_device*, std::uint32_t, wl_fixed_t, wl_fixed_t) {}
void ddDrop(void*, wl_data_device*) {}

void ddSelection(void* data, wl_data_device*, wl_data_offer* offer) {
  auto* a = static_cast<App*>(data);
  if (a->copy_sync != nullptr && offer != nullptr) {
    for (const auto& m : a->offers[offer].mimes) a->copy_seen = a->copy_seen || m == a->copy_tag;
  }
  if (a->clip_fd >= 0) {  // a newer selection replaces the one being read
    close(a->clip_fd);
    a->clip_fd = -1;
  }
  if (a->selection != nullptr && a->selection != offer) dropOffer(a, a->selection);
  a->selection = offer;
  if (offer == nullptr) return;
  const auto& mimes = a->offers[offer].mimes;
  bool text = false;
  for (const auto& m : mimes) text = text || m == kUtf8Text;
  if (!text) {
    std::string all;
    for (const auto& m : mimes) all += " " + m;
    std::fprintf(stderr, "lv_wlprobe: sélection sans %s :%s\n", kUtf8Text, all.c_str());
    return;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wl_data_offer_receive(offer, kUtf8Text, fds[1]);
  close(fds[1]);
  a->clip_fd = fds[0];
  a->clip.clear();
}
const wl_data_device_listener kDeviceListener = {ddOffer, ddEnter, ddLeave, ddMotion, ddDrop, ddSelection};

void sourceTarget(void*, wl_data_source*, const char*) {}
void sourceSend(void* data, wl_data_source* src, const char*, std::int32_t fd) {
  auto* a = static_cast<App*>(data);
  if (src != a->source || a->transfers.size() >= kMaxWrites) {
    close(fd);
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  a->transfers.push_back(Transfer{fd, a->source_text, 0});
}
void sourceCancelled(void* data, wl_data_source* src) {
  auto* a = static_cast<App*>(data);
  if (src == a->source) {
    a->source = nullptr;
    if (a->copy_sync != nullptr) a->copy_cancelled = true;
  }
  wl_data_source_destroy(src);
}
void sourceDropPerformed(void*, wl_data_source*) {}
void sourceFinished(void*, wl_data_source*) {}
void sourceAction(void*, wl_data_source*, std::uint32_t) {}
const wl_data_source_listener kSourceListener = {sourceTarget,        sourceSend,     sourceCancelled,
                                                 sourceDropPerformed, sourceFinished, sourceAction};

void copyDone(void* data, wl_callback* cb, std::uint32_t) {
  auto* a = static_cast<App*>(data);
  wl_callback_destroy(cb);
  a->copy_sync = nullptr;
  Say(a->copy_seen && !a->copy_cancelled && a->source != nullptr ? "copied" : "copy-failed");
}
const wl_callback_listener kCopyListener = {copyDone};

void copy(App* a, const std::string& text) {
  if (a->device == nullptr || a->copy_sync != nullptr) {
    Say("copy-failed");
    return;
  }
  // Mutter takes a new selection only with a serial newer than the one that set the current
  // one, unless its owner has gone, and we have no newer serial than our keyboard enter: our
  // older source goes first. (Mutter then puts back the copy of its text it keeps, which the
  // new selection replaces at once.)
  if (a->source != nullptr) wl_data_source_destroy(a->source);
  a->source = wl_data_device_manager_create_data_source(a->ddm);
  a->source_text = text;
  wl_data_source_add_listener(a->source, &kSourceListener, a);
  for (const char* m : {kUtf8Text, "UTF8_STRING", "TEXT"}) wl_data_source_offer(a->source, m);
  // Mutter tells the focused client of each new selection at once, us included: the offer that
  // carries this type tells that the compositor took ours.
  a->copy_tag = "application/x-lv-wlprobe-" + std::to_string(getpid()) + "-" + std::to_string(++a->copies);
  wl_data_source_offer(a->source, a->copy_tag.c_str());
  a->copy_seen = a->copy_cancelled = false;
  wl_data_device_set_selection(a->device, a->source, a->enter_serial);
  a->copy_sync = wl_display_sync(a->display);
  wl_callback_add_listener(a->copy_sync, &kCopyListener, a);
}

// ---- registry ----

void global(void* data, wl_registry* reg, std::uint32_t name, const char* iface, std::uint32_t version) {
  auto* a = static_cast<App*>(data);
  const std::string i = iface;
  auto bind = [&](const wl_interface* wi, std::uint32_t want) {
    return wl_registry_bind(reg, name, wi, std::min(version, want));
  };
  if (i == wl_compositor_interface.name) {
    a->compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
  } else if (i == wl_shm_interface.name) {
    a->shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (i == xdg_wm_base_interface.name) {
    a->wm = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, 5));
    xdg_wm_base_add_listener(a->wm, &kWmListener, a);
  } else if (i == wl_seat_interface.name && a->seat == nullptr) {
    a->seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
    wl_seat_add_listener(a->seat, &kSeatListener, a);
  } else if (i == wl_data_device_manager_interface.name) {
    a->ddm = static_cast<wl_data_device_manager*>(bind(&wl_data_device_manager_interface, 3));
  }
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {global, globalRemove};

// ---- the loop ----

// Handles what came on standard input; false once it is closed.
bool readInput(App* a, std::string& pending) {
  char buf[4096];
  const ssize_t n = read(0, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  pending.append(buf, static_cast<std::size_t>(n));
  for (int i = 0; i < 10000; ++i) {
    const auto nl = pending.find('\n');
    if (nl == std::string::npos) break;
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("copy ", 0) == 0) copy(a, unescape(line.substr(5)));
    else if (line == "copy") copy(a, "");
    else if (line.rfind("fill ", 0) == 0) fillCommand(a, line.substr(5), false);
    else if (line == "unfill") fillCommand(a, "", true);
    else if (!line.empty()) std::fprintf(stderr, "lv_wlprobe: commande inconnue : %s\n", line.c_str());
  }
  return true;
}

// Reads the selection as it is now, as an application handling Ctrl+V does.
void startPaste(App* a) {
  if (a->paste_fd >= 0) close(a->paste_fd);
  a->paste_fd = -1;
  a->paste.clear();
  bool text = false;
  if (a->selection != nullptr) {
    for (const auto& m : a->offers[a->selection].mimes) text = text || m == kUtf8Text;
  }
  int fds[2];
  if (!text || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    Say("paste ");
    return;
  }
  wl_data_offer_receive(a->selection, kUtf8Text, fds[1]);
  close(fds[1]);
  a->paste_fd = fds[0];
}

void readPaste(App* a) {
  char buf[65536];
  const ssize_t n = read(a->paste_fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n > 0) {
    a->paste.append(buf, std::min(static_cast<std::size_t>(n), kMaxClip - std::min(kMaxClip, a->paste.size())));
    return;
  }
  close(a->paste_fd);
  a->paste_fd = -1;
  Say("paste " + escape(a->paste));
}

void readClip(App* a) {
  char buf[65536];
  const ssize_t n = read(a->clip_fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n > 0) {
    const std::size_t room = kMaxClip - a->clip.size();
    a->clip.append(buf, std::min(static_cast<std::size_t>(n), room));
    return;
  }
  close(a->clip_fd);
  a->clip_fd = -1;
  Say("clip " + escape(a->clip));
}

void writeTransfer(Transfer& t) {
  const ssize_t n = write(t.fd, t.data.data() + t.off, t.data.size() - t.off);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n < 0) t.off = t.data.size();  // the reader went away
  else t.off += static_cast<std::size_t>(n);
}

int run(App* a) {
  const auto end_of_life = Clock::now() + kLifetime;
  std::string input;
  bool stdin_open = true;
  for (long round = 0; round < kMaxRounds && Clock::now() < end_of_life; ++round) {
    for (int i = 0; i < 100000 && wl_display_prepare_read(a->display) != 0; ++i) {
      if (wl_display_dispatch_pending(a->display) < 0) break;
    }
    const bool unflushed = wl_display_flush(a->display) < 0 && errno == EAGAIN;

    std::vector<pollfd> fds;
    fds.push_back({wl_display_get_fd(a->display), static_cast<short>(POLLIN | (unflushed ? POLLOUT : 0)), 0});
    fds.push_back({stdin_open ? 0 : -1, POLLIN, 0});
    fds.push_back({a->clip_fd, POLLIN, 0});
    for (const Transfer& t : a->transfers) fds.push_back({t.fd, POLLOUT, 0});
    const std::size_t paste_at = fds.size();
    fds.push_back({a->paste_fd, POLLIN, 0});
    int timeout = 1000;
    if (a->ready && a->moves > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(a->next_move - Clock::now());
      timeout = static_cast<int>(std::max<long>(0, std::min<long>(left.count() + 1, timeout)));
    }
    if (a->shown && !a->ready) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(a->shown_at + kFocusGrace - Clock::now());
      timeout = static_cast<int>(std::max<long>(0, std::min<long>(left.count() + 1, timeout)));
    }
    const int r = poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) {
      wl_display_cancel_read(a->display);
      return 1;
    }
    if (r > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      if (wl_display_read_events(a->display) < 0) {
        std::fprintf(stderr, "lv_wlprobe: le compositeur est parti\n");
        return 1;
      }
    } else {
      wl_display_cancel_read(a->display);
    }
    if (wl_display_dispatch_pending(a->display) < 0) {
      std::fprintf(stderr, "lv_wlprobe: connexion Wayland perdue (erreur %d)\n", wl_display_get_error(a->display));
      return 1;
    }
    if (a->failed) return 1;
    if (r > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      stdin_open = readInput(a, input);
      if (!stdin_open) return 0;
    }
    if (r > 0 && a->clip_fd >= 0 && a->clip_fd == fds[2].fd && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      readClip(a);
    }
    for (std::size_t i = 0; r > 0 && i < a->transfers.size() && 3 + i < paste_at; ++i) {
      if ((fds[3 + i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) writeTransfer(a->transfers[i]);
    }
    if (r > 0 && a->paste_fd >= 0 && a->paste_fd == fds[paste_at].fd &&
        (fds[paste_at].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      readPaste(a);
    }
    for (std::size_t i = a->transfers.size(); i-- > 0;) {
      if (a->transfers[i].off >= a->transfers[i].data.size()) {
        close(a->transfers[i].fd);
        a->transfers.erase(a->transfers.begin() + static_cast<long>(i));
      }
    }
    if (a->shown && !a->ready) {
      maybeReady(a, Clock::now() >= a->shown_at + kFocusGrace);
      if (a->ready) a->next_move = Clock::now() + kMoveEvery;
    }
    if (a->ready && a->moves > 0 && Clock::now() >= a->next_move) {
      // On time when a buffer was free; otherwise again in a few milliseconds.
      a->next_move = moveStep(a) ? std::max(a->next_move + kMoveEvery, Clock::now()) : Clock::now() + 3ms;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  App app;
  app.bg.rgb = 0x303030;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-motion") == 0) {
      app.motion = true;
      continue;
    }
    if (std::strcmp(argv[i], "-move") == 0 && i + 1 < argc) {
      app.moves = std::max(0, std::atoi(argv[++i]));
      continue;
    }
    if (std::strcmp(argv[i], "-bg") == 0 && i + 1 < argc) {
      if (!lv::probe::ParseRGB(argv[++i], &app.bg.rgb)) {
        std::fprintf(stderr, "lv_wlprobe: bad colour %s\n", argv[i]);
        return 2;
      }
      continue;
    }
    Rect r;
    if (lv::probe::ParseRamp(argv[i], &r)) {
      app.ramps.push_back(r);
      continue;
    }
    if (!lv::probe::ParseRect(argv[i], &r)) {
      std::fprintf(stderr, "lv_wlprobe: bad rectangle %s (x,y,w,h,RRGGBB)\n", argv[i]);
      return 2;
    }
    app.rects.push_back(r);
  }
  if (app.ramps.empty()) app.moves = 0;  // nothing to move
  // A reader of our selection that goes away must not end us.
  signal(SIGPIPE, SIG_IGN);

  app.display = wl_display_connect(nullptr);
  if (app.display == nullptr) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    std::fprintf(stderr, "lv_wlprobe: cannot connect to Wayland display %s\n", name != nullptr ? name : "wayland-0");
    return 1;
  }
  app.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  app.registry = wl_display_get_registry(app.display);
  wl_registry_add_listener(app.registry, &kRegistryListener, &app);
  wl_display_roundtrip(app.display);
  if (app.compositor == nullptr || app.shm == nullptr || app.wm == nullptr) {
    std::fprintf(stderr, "lv_wlprobe: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  if (app.seat != nullptr && app.ddm != nullptr) {
    app.device = wl_data_device_manager_get_data_device(app.ddm, app.seat);
    wl_data_device_add_listener(app.device, &kDeviceListener, &app);
  }

  app.surface = wl_compositor_create_surface(app.compositor);
  app.xsurface = xdg_wm_base_get_xdg_surface(app.wm, app.surface);
  xdg_surface_add_listener(app.xsurface, &kXdgSurfaceListener, &app);
  app.toplevel = xdg_surface_get_toplevel(app.xsurface);
  xdg_toplevel_add_listener(app.toplevel, &kToplevelListener, &app);
  xdg_toplevel_set_title(app.toplevel, "lv_wlprobe");
  xdg_toplevel_set_app_id(app.toplevel, "lv_wlprobe");
  xdg_toplevel_set_fullscreen(app.toplevel, nullptr);
  // The first commit carries no buffer: the compositor answers with the size to draw at.
  wl_surface_commit(app.surface);

  const int rc = run(&app);
  std::fflush(stdout);
  // The process ends here: the compositor frees what the connection held.
  wl_display_disconnect(app.display);
  return rc;
}
