/*
 * Callers hand an operation to a dedicated thread by queueing it under mu_, waking the thread
 * through an eventfd and blocking until its result is delivered. The thread runs the start step,
 * then alternates between draining the queue, ticking and polling, and ends with the finish step.
 * running_ and stopping_, both guarded by mu_, decide whether an operation is accepted. stopping_
 * is never cleared, so a Worker has one life: after a stop or a failed start it cannot be started
 * again.
 */
#include "internal/platform/worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>

#include "internal/base/sync.h"
#include "internal/platform/platform.h"

namespace lv::platform {

// Held by shared_ptr from both sides, because the waiting caller may return and let go while
// Deliver is still unlocking.
struct Worker::Pending {
  std::function<base::Status()> op;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> result;

  void Deliver(base::Status st) {
    std::lock_guard lk(mu);
    result = std::move(st);
    cv.notify_all();
  }
  base::Status Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return result.has_value(); });
    return *result;
  }
};

base::Status Worker::Start(Options opts) {
  {
    std::lock_guard lk(mu_);
    if (running_ || stopping_) return base::Fail("fil du bureau déjà démarré");
  }
  // Non-blocking, so that neither a wake on a full counter nor a read of an empty one can stall.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Fail(base::SysError(errno, "eventfd"));
  wake_fd_ = fd;

  std::promise<base::Status> started;
  auto started_f = started.get_future();
  thread_ = std::thread([this, opts = std::move(opts), started = std::move(started)]() mutable {
    base::Status st = opts.start ? opts.start() : base::Status{};
    if (!st) {
      started.set_value(st);
      return;
    }
    {
      // Set before the promise is fulfilled: once Start returns, Do is accepted and can recognise
      // this thread.
      std::lock_guard lk(mu_);
      running_ = true;
      id_ = std::this_thread::get_id();
    }
    started.set_value({});
    loop(opts);
    // However the loop ended, nothing more is taken, and nobody is left waiting.
    std::deque<std::shared_ptr<Pending>> left;
    {
      // One locked section, so a concurrent Do is either in the queue taken here or sees stopping_
      // and refuses.
      std::lock_guard lk(mu_);
      stopping_ = true;
      left.swap(queue_);
    }
    for (auto& c : left) c->Deliver(base::Fail(ClosedDesktopError()));
    if (opts.finish) opts.finish();
  });
  base::Status st = started_f.get();
  if (!st) {
    thread_.join();
    close(wake_fd_);
    wake_fd_ = -1;
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  return st;
}

void Worker::wake() {
  const std::uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can go wrong with an eventfd.
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
}

void Worker::loop(Options& opts) {
  using Clock = base::Clock;
  const bool ticking = opts.tick.count() > 0 && opts.on_tick;
  auto next_tick = Clock::now() + opts.tick;
  for (;;) {
    // Operations first, one at a time, each to completion.
    for (;;) {
      std::shared_ptr<Pending> call;
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        if (queue_.empty()) break;
        call = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without mu_, so the operation can itself call Do and other callers can go on
      // queueing.
      call->Deliver(call->op());
      if (opts.ready) opts.ready();
    }
    if (ticking && Clock::now() >= next_tick) {
      opts.on_tick();
      next_tick = Clock::now() + opts.tick;
    }
    int timeout = -1;
    if (ticking) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
      // The cast rounds down, so 1 is added: with 4.7 ms left, poll waits 5 ms rather than waking
      // early and spinning on zero timeouts.
      timeout = static_cast<int>(std::max<long long>(left, 0) + 1);
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
    if (opts.watch) fds[1].fd = opts.watch();
    int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      // One read clears the counter however many wakes it gathered; the queue is then drained
      // whole, so merged wakes lose nothing.
      std::uint64_t v;
      [[maybe_unused]] auto r = read(wake_fd_, &v, sizeof v);
    }
    if (fds[1].fd >= 0 && fds[1].revents != 0 && opts.ready) opts.ready();
  }
}

base::Status Worker::Do(std::function<base::Status()> op) {
  auto call = std::make_shared<Pending>();
  call->op = std::move(op);
  bool in_place;
  {
    std::lock_guard lk(mu_);
    if (!running_ || stopping_) return base::Fail(ClosedDesktopError());
    // An operation that calls another one is already on the thread: run it in place.
    in_place = std::this_thread::get_id() == id_;
    if (!in_place) queue_.push_back(call);
  }
  if (in_place) return call->op();
  wake();
  return call->Wait();
}

void Worker::Stop() {
  std::lock_guard stop_lk(stop_mu_);
  std::deque<std::shared_ptr<Pending>> dropped;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || !running_) {
      stopping_ = true;
    } else {
      stopping_ = true;
      dropped.swap(queue_);
    }
  }
  for (auto& c : dropped) c->Deliver(base::Fail(ClosedDesktopError()));
  // A Stop made from an operation cannot join its own thread; the loop ends when that operation
  // returns, and a later Stop from elsewhere joins.
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) {
    wake();
    thread_.join();
  }
  if (wake_fd_ >= 0 && !thread_.joinable()) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
}

bool Worker::Running() const {
  std::lock_guard lk(mu_);
  return running_ && !stopping_;
}

}  // namespace lv::platform
