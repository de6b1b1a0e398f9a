// A dedicated thread that carries out submitted operations one at a time. Each desktop
// thread owns its own window-system connection, so everything that touches a connection
// runs on the thread that opened it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/error.h"
#include "internal/platform/call.h"

namespace lv::platform {

class Worker {
 public:
  struct Options {
    // Runs first, on the thread; its failure ends the thread and is Start's result.
    std::function<base::Status()> start;
    // Runs last, on the thread, after a successful start.
    std::function<void()> finish;
    // A descriptor to wait on besides submitted operations (-1 for none), asked before
    // every wait, and what to do when it may have something: also called after every
    // operation, since a connection library can hold input it has already read.
    std::function<int()> watch;
    std::function<void()> ready;
    // Called every `tick` while the thread is up (0: never).
    std::chrono::milliseconds tick{0};
    std::function<void()> on_tick;
  };

  Worker() = default;
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread and waits until its start step is done.
  base::Status Start(Options opts);

  // Runs `op` on the thread and returns its result; "bureau fermé" without running it once
  // the worker is stopped (or was never started). Called on the thread itself, runs `op`
  // in place.
  base::Status Do(std::function<base::Status()> op);

  // Do for an operation with a result.
  template <typename T, typename F>
  base::Result<T> Call(F op) {
    return CallThrough<T>([this](auto&& o) { return Do(std::forward<decltype(o)>(o)); }, std::move(op));
  }

  // Lets the running operation finish, fails the queued ones with "bureau fermé", runs the
  // finish step and joins the thread. Later calls do nothing.
  void Stop();

  bool Running() const;

 private:
  struct Pending;
  void loop(Options& opts);
  void wake();

  std::mutex stop_mu_;  // one Stop at a time: only one of them may join
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Pending>> queue_;
  bool running_ = false;
  bool stopping_ = false;
  int wake_fd_ = -1;
  std::thread::id id_;
  std::thread thread_;
};

}  // namespace lv::platform
