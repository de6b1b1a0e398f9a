// What every user of libpipewire here needs first: the library set up once per process, and
// its thread loop's lock held for a scope.
#pragma once

#include <pipewire/pipewire.h>

#include <mutex>

namespace lv::platform {

inline void PipeWireInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* l) : l_(l) { pw_thread_loop_lock(l_); }
  ~LoopLock() { pw_thread_loop_unlock(l_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* l_;
};

}  // namespace lv::platform
