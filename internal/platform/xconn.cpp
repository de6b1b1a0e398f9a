#include "internal/platform/xconn.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/base/text.h"

namespace lv::platform {

namespace {

// Xlib reports errors through process-wide handlers, on the thread that reads the reply;
// each of our connections lives on one thread, so the first error per connection and thread
// is remembered here until its owner looks.
struct PendingError {
  ::Display* dpy = nullptr;
  int code = 0;
  int request = 0;
  int minor = 0;
};
constexpr int kPendingSlots = 8;
thread_local PendingError tl_errors[kPendingSlots];

PendingError* slotFor(::Display* d) {
  for (auto& e : tl_errors)
    if (e.dpy == d) return &e;
  return nullptr;
}

int onXError(::Display* d, XErrorEvent* e) {
  if (slotFor(d) != nullptr) return 0;  // keep the first one
  if (PendingError* free = slotFor(nullptr)) *free = PendingError{d, e->error_code, e->request_code, e->minor_code};
  return 0;
}

// Returning lets Xlib go on to the connection's exit handler, which we replace too.
int onIOError(::Display*) { return 0; }

void onIOExit(::Display*, void* self) { static_cast<std::atomic<bool>*>(self)->store(true); }

void initXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onIOError);
  });
}

}  // namespace

base::Result<std::unique_ptr<XConn>> XConn::Open(const std::string& display) {
  if (display.empty()) return base::Fail("aucun serveur X : la variable DISPLAY n'est pas définie");
  initXlib();
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return base::Failf("connexion au serveur X {} impossible", base::Quote(display));
  auto c = std::unique_ptr<XConn>(new XConn(d));
  XSetIOErrorExitHandler(d, onIOExit, &c->lost_);
  return c;
}

XConn::XConn(::Display* d) : dpy_(d) {}

XConn::~XConn() {
  XCloseDisplay(dpy_);
  ClearErrors();
}

base::Error XConn::LostError() { return base::Error("connexion au serveur X perdue", base::ErrorKind::closed); }

void XConn::ClearErrors() {
  if (PendingError* e = slotFor(dpy_)) *e = {};
}

base::Status XConn::Check(std::string_view what) {
  if (lost_) return base::Fail(LostError());
  PendingError* slot = slotFor(dpy_);
  if (slot == nullptr) return {};
  PendingError e = *slot;
  *slot = {};
  char text[256] = {};
  XGetErrorText(dpy_, e.code, text, sizeof text);
  return base::Failf("{} : {} (requête {}.{})", what, text, e.request, e.minor);
}

base::Status XConn::Sync(std::string_view what) {
  if (lost_) return base::Fail(LostError());
  XSync(dpy_, False);
  return Check(what);
}

void DropXEvents(XConn* c) {
  if (c == nullptr || c->Lost()) return;
  for (int i = 0; i < 10000 && XPending(c->dpy()) > 0; ++i) {
    XEvent ev;
    XNextEvent(c->dpy(), &ev);
  }
}

}  // namespace lv::platform
