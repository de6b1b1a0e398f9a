// Screen capture and monitors of the X11 desktop, on its capture thread.
#include "internal/platform/x11_headers.h"
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cstring>

#include "internal/platform/pixels.h"
#include "internal/platform/x11_parts.h"

namespace lv::platform {

base::Result<std::unique_ptr<X11Capture>> X11Capture::Open(const std::string& display) {
  auto conn = XConn::Open(display);
  if (!conn) return base::Fail(conn.error());
  auto c = std::unique_ptr<X11Capture>(new X11Capture(std::move(*conn)));
  ::Display* d = c->conn_->dpy();
  int major = 0, minor = 0;
  Bool pixmaps = False;
  c->shm_usable_ = XShmQueryVersion(d, &major, &minor, &pixmaps) == True;
  int ev = 0, err = 0;
  c->xfixes_ = XFixesQueryExtension(d, &ev, &err) == True;
  if (c->xfixes_) {
    major = 4, minor = 0;  // cursor images need version 2 or later; ask for what we know
    c->xfixes_ = XFixesQueryVersion(d, &major, &minor) && major >= 2;
  }
  if (XRRQueryExtension(d, &ev, &err) && XRRQueryVersion(d, &major, &minor)) {
    c->monitors_ = major > 1 || (major == 1 && minor >= 5);
  }
  XSelectInput(d, c->conn_->root(), StructureNotifyMask);
  return c;
}

void X11Capture::DropEvents() {
  if (!conn_ || conn_->Lost()) return;
  ::Display* d = conn_->dpy();
  for (int i = 0; i < 10000 && XPending(d) > 0; ++i) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == ConfigureNotify && ev.xconfigure.window == conn_->root()) {
      screen_ = Rect{0, 0, ev.xconfigure.width, ev.xconfigure.height};
    }
  }
}

X11Capture::~X11Capture() { Shutdown(); }

void X11Capture::Shutdown() {
  if (!conn_) return;
  if (img_ && img_->View != nullptr && !img_->Hold) {
    // The last image lives in a segment about to go: keep a copy of it.
    keep(img_->View, static_cast<std::size_t>(img_->Stride), img_->Width, img_->Height, img_->Format);
  }
  releaseShm();
  conn_.reset();
}

base::Result<Rect> X11Capture::screenRect() {
  DropEvents();  // a resize announced since the last capture
  if (screen_) return *screen_;
  ::Window root_ret;
  int x, y;
  unsigned w, h, border, depth;
  if (!XGetGeometry(conn_->dpy(), conn_->root(), &root_ret, &x, &y, &w, &h, &border, &depth)) {
    if (conn_->Lost()) return base::Fail(XConn::LostError());
    return base::Fail("aucun écran");
  }
  screen_ = Rect{0, 0, static_cast<int>(w), static_cast<int>(h)};
  return *screen_;
}

// Detaches every segment from the server. Their memory stays mapped for whoever still holds
// an image in it, and is unmapped with the last holder.
void X11Capture::releaseShm() {
  if (segments_.empty()) return;
  if (!conn_->Lost()) {
    for (auto& s : segments_) XShmDetach(conn_->dpy(), &s->info);
    XSync(conn_->dpy(), False);
  }
  for (auto& s : segments_) XDestroyImage(s->img);  // frees the structure only
  segments_.clear();
}

// A segment of the region's size that no image handed out holds, set up when there is room for
// one more; null when shared memory cannot be used (it is then not tried again) or every
// segment is held.
X11Capture::Segment* X11Capture::freeSegment(int w, int h) {
  if (!segments_.empty() && (segments_[0]->img->width != w || segments_[0]->img->height != h)) releaseShm();
  if (!shm_usable_) return nullptr;
  for (auto& s : segments_) {
    if (s->mem.use_count() == 1) return s.get();
  }
  if (segments_.size() >= kMaxSegments) return nullptr;
  ::Display* d = conn_->dpy();
  const int scr = DefaultScreen(d);
  auto segp = std::make_unique<Segment>();
  Segment& seg = *segp;
  XImage* im = XShmCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap, nullptr, &seg.info, w, h);
  if (im == nullptr) {
    shm_usable_ = false;
    return nullptr;
  }
  seg.info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(im->bytes_per_line) * h, IPC_CREAT | 0600);
  if (seg.info.shmid < 0) {
    XDestroyImage(im);
    shm_usable_ = false;
    return nullptr;
  }
  void* addr = shmat(seg.info.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(seg.info.shmid, IPC_RMID, nullptr);
    XDestroyImage(im);
    shm_usable_ = false;
    return nullptr;
  }
  seg.info.shmaddr = im->data = static_cast<char*>(addr);
  seg.info.readOnly = False;
  conn_->ClearErrors();
  const bool attached = XShmAttach(d, &seg.info) && conn_->Sync("XShmAttach").has_value();
  // Marked for removal at once: the segment goes away when both sides have detached, even if
  // this process dies.
  shmctl(seg.info.shmid, IPC_RMID, nullptr);
  if (!attached) {
    XDestroyImage(im);
    shmdt(addr);
    shm_usable_ = false;
    return nullptr;
  }
  seg.img = im;
  seg.mem = std::shared_ptr<void>(addr, [](void* a) { shmdt(a); });
  segments_.push_back(std::move(segp));
  return &seg;
}

namespace {

// 32-bit pixels laid out blue, green, red, unused: what TurboJPEG and our encoder take as they are.
bool isBGRX(const XImage* im) {
  return im->bits_per_pixel == 32 && im->byte_order == LSBFirst && im->red_mask == 0xFF0000 &&
         im->green_mask == 0xFF00 && im->blue_mask == 0xFF;
}

}  // namespace

void X11Capture::keep(const std::uint8_t* pixels, std::size_t stride, int w, int h, PixelFormat f) {
  img_->Resize(w, h);
  img_->Format = f;
  for (int y = 0; y < h; ++y) {
    std::memcpy(img_->Row(y), pixels + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(img_->Stride));
  }
}

base::Status X11Capture::grab(const Rect& region) {
  ::Display* d = conn_->dpy();
  const int w = region.Dx(), h = region.Dy();
  img_->Hold.reset();  // the previous capture's segment is free again unless someone else holds it
  if (Segment* seg = freeSegment(w, h)) {
    conn_->ClearErrors();
    if (XShmGetImage(d, conn_->root(), seg->img, region.MinX, region.MinY, AllPlanes)) {
      if (isBGRX(seg->img)) {
        // The common case: the pixels stay where the server put them.
        img_->Borrow(reinterpret_cast<std::uint8_t*>(seg->img->data), w, h, seg->img->bytes_per_line,
                     PixelFormat::BGRX, seg->mem);
      } else {
        convert(seg->img);
      }
      return {};
    }
    if (auto st = conn_->Check("XShmGetImage"); !st) return st;
    return base::Fail("XShmGetImage a échoué");
  }
  conn_->ClearErrors();
  XImage* im = XGetImage(d, conn_->root(), region.MinX, region.MinY, static_cast<unsigned>(w),
                         static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (im == nullptr) {
    if (auto st = conn_->Check("XGetImage"); !st) return st;
    return base::Fail("XGetImage a échoué");
  }
  if (isBGRX(im)) {
    keep(reinterpret_cast<const std::uint8_t*>(im->data), static_cast<std::size_t>(im->bytes_per_line), w, h,
         PixelFormat::BGRX);
  } else {
    convert(im);
  }
  XDestroyImage(im);
  return {};
}

namespace {

// One colour channel of `pixel` under `mask`, scaled to 0..255.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long v = (pixel & mask) >> shift;
  const unsigned long max = bits >= 64 ? ~0ul : (1ul << bits) - 1;
  return static_cast<std::uint8_t>(v * 255 / max);
}

}  // namespace

// Any visual other than BGRX (16-bit screens and the like): slow but exact, into RGBA.
void X11Capture::convert(XImage* im) {
  img_->Resize(im->width, im->height);
  img_->Format = PixelFormat::RGBA;
  for (int y = 0; y < img_->Height; ++y) {
    std::uint8_t* out = img_->Row(y);
    for (int x = 0; x < img_->Width; ++x) {
      const unsigned long p = XGetPixel(im, x, y);
      out[4 * x + 0] = channel(p, im->red_mask);
      out[4 * x + 1] = channel(p, im->green_mask);
      out[4 * x + 2] = channel(p, im->blue_mask);
      out[4 * x + 3] = 255;
    }
  }
}

void X11Capture::drawCursor(const Rect& region) {
  if (!xfixes_) return;
  XFixesCursorImage* ci = XFixesGetCursorImage(conn_->dpy());
  if (ci == nullptr) return;  // no cursor information: the capture goes on without it
  BlendCursor(*img_, ci->x - ci->xhot - region.MinX, ci->y - ci->yhot - region.MinY, ci->width, ci->height,
              ci->pixels);
  XFree(ci);
}

base::Result<const Image*> X11Capture::Capture(const Rect& r) {
  if (!conn_ || conn_->Lost()) return base::Fail(XConn::LostError());
  auto screen = screenRect();
  if (!screen) return base::Fail(screen.error());
  auto region = CaptureRegion(r, screen->Dx(), screen->Dy());
  if (!region) return base::Fail(region.error());
  if (!img_) img_ = std::make_unique<Image>();
  if (auto st = grab(*region); !st) {
    screen_.reset();  // perhaps a resize not heard of yet: ask the server next time
    return base::Fail(st.error());
  }
  drawCursor(*region);
  return img_.get();
}

base::Result<std::vector<Display>> X11Capture::Displays() {
  if (!conn_ || conn_->Lost()) return base::Fail(XConn::LostError());
  auto screen = screenRect();
  if (!screen) return base::Fail(screen.error());
  std::vector<Display> list;
  if (monitors_) {
    ::Display* d = conn_->dpy();
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(d, conn_->root(), True, &n);
    for (int i = 0; mons != nullptr && i < n; ++i) {
      const XRRMonitorInfo& m = mons[i];
      if (m.width <= 0 || m.height <= 0) continue;
      std::string name;
      if (char* s = m.name != None ? XGetAtomName(d, m.name) : nullptr) {
        name = s;
        XFree(s);
      }
      // The root window is the virtual screen and starts at (0, 0), so monitor positions
      // are already relative to it.
      list.push_back(Display{0, name, m.x, m.y, m.width, m.height, m.primary != 0});
    }
    if (mons != nullptr) XRRFreeMonitors(mons);
  }
  if (list.empty()) list.push_back(Display{0, "écran", 0, 0, screen->Dx(), screen->Dy(), true});
  return list;
}

}  // namespace lv::platform
