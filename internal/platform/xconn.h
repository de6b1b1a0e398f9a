// One connection to the X server, used by a single thread. X protocol errors are collected
// instead of ending the process, and a server that goes away marks the connection lost
// instead of calling exit().
#pragma once

#include "internal/platform/x11_headers.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lv::platform {

class XConn {
 public:
  // Connects to `display` (":0", "host:1.0"). Fails with a French message when the name is
  // empty or the server cannot be reached.
  static base::Result<std::unique_ptr<XConn>> Open(const std::string& display);
  ~XConn();
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;

  ::Display* dpy() const { return dpy_; }
  ::Window root() const { return DefaultRootWindow(dpy_); }
  int fd() const { return lost_ ? -1 : ConnectionNumber(dpy_); }
  bool Lost() const { return lost_.load(); }
  ::Atom Atom(const char* name) const { return XInternAtom(dpy_, name, False); }

  // Forgets the errors seen so far on this connection.
  void ClearErrors();
  // Waits until the server has handled every request sent so far, then reports the first
  // protocol error raised since the last ClearErrors/Sync as "<what> : <error text>".
  base::Status Sync(std::string_view what);
  // The first error since the last ClearErrors/Sync, without a round trip.
  base::Status Check(std::string_view what);

  // "connexion au serveur X perdue"
  static base::Error LostError();

 private:
  explicit XConn(::Display* d);
  ::Display* dpy_;
  std::atomic<bool> lost_{false};
};

// Reads and forgets whatever events are waiting on `c` (at most a bounded batch).
void DropXEvents(XConn* c);

}  // namespace lv::platform
