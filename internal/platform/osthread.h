// A desktop thread of the Windows agent: one OS thread that carries out submitted operations
// one at a time, attached to the desktop that currently receives input (Default, or Winlogon
// while the secure screen is up), since capture and injection only reach the desktop the
// calling thread is attached to.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/platform/call.h"
#include "internal/platform/winseam.h"

namespace lv::platform::win {

// The name of a desktop or window station (UOI_NAME) as UTF-8, up to its first NUL; "" when
// it cannot be read.
std::string desktopName(const WinSys& sys, Handle h);

class osThread {
 public:
  using Op = std::function<base::Status()>;

  // Starts the thread and waits for its start: it notes the desktop it began on, attaches to
  // the input desktop when `syncAtStart`, then runs `startup` (when set), whose failure ends
  // the thread and is returned. `idle` (when set) runs on the thread every 50 ms.
  static base::Result<std::unique_ptr<osThread>> newOSThread(const WinSys& sys, bool syncAtStart,
                                                             std::function<void()> idle, Op startup);
  // Stops the thread and waits for it to end.
  ~osThread();
  osThread(const osThread&) = delete;
  osThread& operator=(const osThread&) = delete;

  // Runs `op` on the thread and returns its result; "bureau fermé" without running it once
  // the thread is stopped. Called on the thread itself, runs `op` in place.
  base::Status Do(Op op);

  template <typename T, typename F>
  base::Result<T> Call(F op) {
    return CallThrough<T>([this](auto&& o) { return Do(std::forward<decltype(o)>(o)); }, std::move(op));
  }

  // Asks the thread to leave: operations not yet taken fail with "bureau fermé"; the one
  // running finishes. Returns at once; later calls do nothing.
  void stop();
  bool stopped() const;
  // Operations submitted and not yet taken by the thread.
  std::size_t queued() const;

  // On the thread: attaches it to the input desktop if that has changed (by name) since the
  // last time. Stays where it is when the input desktop cannot be opened or attached.
  void syncDesktop();
  // On the thread: the desktop attached by syncDesktop (0 for none) and its name.
  Handle hdesk() const { return hdesk_; }
  const std::string& deskName() const { return deskName_; }

 private:
  struct Pending {
    Op op;
    std::optional<base::Status> result;
  };

  osThread(const WinSys& sys) : sys_(sys) {}
  void run(bool syncAtStart, Op startup, std::function<void()> idle);
  void leaveDesktop();

  const WinSys& sys_;
  // Touched only on the thread.
  Handle initial_ = 0;
  Handle hdesk_ = 0;
  std::string deskName_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the thread: an operation or the stop
  std::condition_variable done_;  // the callers: a result
  std::deque<std::shared_ptr<Pending>> queue_;
  bool stopped_ = false;
  std::optional<base::Status> started_;
  std::thread::id id_;
  std::thread thread_;
};

}  // namespace lv::platform::win
