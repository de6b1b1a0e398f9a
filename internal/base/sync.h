// Tasks' building blocks: cancellation contexts, one-shot signals, counting semaphores,
// bounded queues and wait groups. Everything here is safe to share between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace lv::base {


// A one-shot event: closed once, observed by any number of waiters.
class Signal {
 public:
  // Returns true for the call that closed it.
  bool Close();
  bool Closed() const;
  void Wait() const;
  // True when closed before the time limit.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// Cancellation token with an optional deadline and a parent. Copies share one state.
// A child is cancelled when its parent is; cancelling a child leaves the parent alone.
class Context {
 public:
  using CallbackId = std::uint64_t;

  // A context that is never cancelled.
  static Context Background();
  // A child with a cancel function of its own.
  static Context WithCancel(const Context& parent);
  // A child cancelled at `deadline` (or earlier, with the parent or Cancel()).
  static Context WithDeadline(const Context& parent, TimePoint deadline);
  static Context WithTimeout(const Context& parent, Duration d);

  // Cancels this context and its children; later calls do nothing.
  void Cancel() const;
  bool Done() const;
  // CanceledError() or DeadlineExceededError() once done; meaningless before.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, or kNoDeadline.
  TimePoint Deadline() const;
  // Waits until done or until `t`; true when done.
  bool WaitUntil(TimePoint t) const;
  bool WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }
  void Wait() const;

  // Runs `fn` once when the context is cancelled (at once, on this thread, if it already is).
  // Returns an id for Unregister; 0 when `fn` already ran.
  CallbackId OnCancel(std::function<void()> fn) const;
  // Forgets a callback that has not run yet; true when it was removed before running.
  bool Unregister(CallbackId id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Removes an OnCancel registration when it leaves scope. Create it before taking a lock that
// the callback takes: the callback runs at once when the context is already done.
class CancelHook {
 public:
  CancelHook(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnCancel(std::move(fn))) {}
  ~CancelHook() {
    if (id_ != 0) ctx_.Unregister(id_);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Context ctx_;
  Context::CallbackId id_;
};

// Counting semaphore of `n` slots.
class Semaphore {
 public:
  explicit Semaphore(std::size_t n) : free_(n) {}
  bool TryAcquire();
  // Waits for a slot until `timeout` passes; false on time-out.
  bool AcquireFor(Duration timeout);
  // Waits for a slot until the context is done; false then.
  bool Acquire(const Context& ctx);
  void Release();
  std::size_t Available() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
};

// A queue of at most `capacity` items. Close() wakes every waiter; items already queued
// can still be popped after closing.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : cap_(capacity) {}

  // Adds without waiting; false when full or closed.
  bool TryPush(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Waits for room until the context is done; false then or when closed.
  bool Push(const Context& ctx, T v) {
    CancelHook hook(ctx, [this] {
      std::lock_guard l(mu_);
      not_full_.notify_all();
    });
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return popLocked();
  }
  // Waits for an item until the context is done or the queue is closed and empty.
  std::optional<T> Pop(const Context& ctx) {
    CancelHook hook(ctx, [this] {
      std::lock_guard l(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.Done(); });
    return popLocked();
  }
  std::optional<T> PopFor(Duration timeout) {
    std::unique_lock lk(mu_);
    WaitFor(not_empty_, lk, timeout, [&] { return !q_.empty() || closed_; });
    return popLocked();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  std::size_t Capacity() const { return cap_; }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  std::size_t cap_;
  bool closed_ = false;
};

// Counts running tasks; Wait returns when the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  bool WaitFor(Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace lv::base
