/*
 * Makes threads wait and tells them to stop, with condition variables over state guarded by
 * mutexes. Contexts form a tree: a child owns a reference to its parent, while the parent knows
 * the child only through a callback holding it weakly, so cancellation flows down and lifetime
 * flows up. Deadlines go into one queue served by a background thread, which ends a context
 * through the same cancel() that Cancel() uses. Semaphore::Acquire ties a context to its own
 * condition variable with a hook. Cancellation callbacks run with no context lock held, so they
 * may take other locks or query the context.
 */
#include "internal/base/sync.h"

#include <thread>
#include <vector>

namespace lv::base {

// ---- Signal ----

bool Signal::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  return true;
}

bool Signal::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Signal::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

bool Signal::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Signal::WaitUntil(TimePoint t) const {
  std::unique_lock lk(mu_);
  // The qualifier is needed: inside the class a bare WaitUntil finds the one-argument member
  // instead.
  return base::WaitUntil(cv_, lk, t, [&] { return closed_; });
}

// ---- Context ----

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  TimePoint deadline = kNoDeadline;  // own deadline combined with the parent's
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId next_id = 1;
  // Parent link: our registration on the parent, removed when we are destroyed.
  std::shared_ptr<State> parent;
  // 0 means not registered, as when the parent was already done; real ids start at 1.
  CallbackId parent_hook = 0;

  ~State() {
    if (parent && parent_hook != 0) {
      std::lock_guard lk(parent->mu);
      parent->callbacks.erase(parent_hook);
    }
  }

  void cancel(const Error& why) {
    std::map<CallbackId, std::function<void()>> fns;
    {
      std::lock_guard lk(mu);
      // The first cause wins: a deadline reached after Cancel() leaves CanceledError in place.
      if (done) return;
      done = true;
      err = why;
      // Taking the whole map under the lock makes each callback run once, and a later Unregister
      // finds nothing.
      fns.swap(callbacks);
      cv.notify_all();
    }
    // Runs in order of registration on the cancelling thread. Child contexts are callbacks too, so
    // those still alive are cancelled before this returns.
    for (auto& [id, fn] : fns) fn();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

namespace {

class TimerService;
TimerService& Timers();

// One thread fires every context deadline in the process.
class TimerService {
 public:
  void Add(TimePoint t, const std::shared_ptr<Context::State>& s) {
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      detail::SetDeadlineSource([] { return Timers().Pending(); }, [] { Timers().Wake(); });
      std::thread([this] { loop(); }).detach();
    }
    // The thread already sleeps until the front deadline, so only an earlier one has to wake it.
    bool earliest = q_.empty() || t < q_.begin()->first;
    q_.emplace(t, s);
    if (earliest) cv_.notify_one();
  }

  // Looks at the clock again: a fake one came or went.
  void Wake() {
    std::lock_guard lk(mu_);
    // The count is part of the loop's wait condition; a bare notify would find the condition still
    // false and go back to sleep.
    ++clockSwitches_;
    cv_.notify_all();
  }

  // The deadlines not yet reached, for a fake clock's AwaitDeadline.
  std::vector<TimePoint> Pending() {
    std::lock_guard lk(mu_);
    std::vector<TimePoint> out;
    for (const auto& [t, w] : q_) {
      // (A context's lock is only ever taken after this one, never before.)
      if (auto c = w.lock()) {
        std::lock_guard l(c->mu);
        // A context cancelled early can stay queued until its time comes, so it is left out here.
        if (!c->done) out.push_back(t);
      }
    }
    return out;
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      // Deadlines of contexts already gone are dropped before waiting for them.
      while (!q_.empty() && q_.begin()->second.expired()) q_.erase(q_.begin());
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = q_.begin();
      if (const TimePoint t = first->first; Clock::now() < t) {
        // Until then, or until an earlier deadline comes in.
        const unsigned switches = clockSwitches_;
        base::WaitUntil(cv_, lk, t,
                        [&] { return q_.empty() || q_.begin()->first < t || clockSwitches_ != switches; });
        continue;
      }
      std::weak_ptr<Context::State> w = first->second;
      q_.erase(first);
      // Callbacks may create contexts with deadlines, and Add takes mu_; holding it across
      // cancel() would deadlock.
      lk.unlock();
      if (auto c = w.lock()) c->cancel(DeadlineExceededError());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<Context::State>> q_;
  bool started_ = false;
  unsigned clockSwitches_ = 0;
};

TimerService& Timers() {
  static TimerService* t = new TimerService;  // lives as long as the process; never destroyed
  return *t;
}

std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent, TimePoint deadline) {
  auto s = std::make_shared<Context::State>();
  TimePoint pd;
  {
    std::lock_guard lk(parent->mu);
    pd = parent->deadline;
  }
  s->deadline = deadline;
  // The earlier deadline is the one reported: with the parent at 5 s and the child at 10 s,
  // Deadline() gives 5 s. The timer below still gets 10 s, since the parent's cancellation reaches
  // the child first.
  if (pd != kNoDeadline && (deadline == kNoDeadline || pd < deadline)) s->deadline = pd;
  s->parent = parent;
  std::weak_ptr<Context::State> weak = s;
  bool parentDone = false;
  Error parentErr;
  {
    std::lock_guard lk(parent->mu);
    if (parent->done) {
      parentDone = true;
      parentErr = parent->err;
    } else {
      s->parent_hook = parent->next_id++;
      // A strong pointer here would keep every child alive as long as its parent's callback map.
      parent->callbacks.emplace(s->parent_hook, [weak] {
        if (auto c = weak.lock()) {
          Error e;
          {
            std::lock_guard l(c->parent->mu);
            e = c->parent->err;
          }
          c->cancel(e);
        }
      });
    }
  }
  if (parentDone) s->cancel(parentErr);
  if (deadline != kNoDeadline && !parentDone) Timers().Add(deadline, s);
  return s;
}

}  // namespace

Context Context::WithCancel(const Context& parent) { return Context(makeChild(parent.s_, kNoDeadline)); }

Context Context::WithDeadline(const Context& parent, TimePoint deadline) {
  return Context(makeChild(parent.s_, deadline));
}

Context Context::WithTimeout(const Context& parent, Duration d) { return WithDeadline(parent, Clock::now() + d); }

void Context::Cancel() const { s_->cancel(CanceledError()); }

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

TimePoint Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitUntil(TimePoint t) const {
  std::unique_lock lk(s_->mu);
  return base::WaitUntil(s_->cv, lk, t, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

Context::CallbackId Context::OnCancel(std::function<void()> fn) const {
  {
    // Checking and registering under one lock leaves no gap in which a cancellation could miss
    // `fn`.
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      CallbackId id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

// False also covers a callback that cancel() has already taken, which may still be running.
bool Context::Unregister(CallbackId id) const {
  std::lock_guard lk(s_->mu);
  return s_->callbacks.erase(id) > 0;
}

// ---- Semaphore ----

bool Semaphore::TryAcquire() {
  std::lock_guard lk(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

bool Semaphore::AcquireFor(Duration timeout) {
  std::unique_lock lk(mu_);
  if (!base::WaitFor(cv_, lk, timeout, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

bool Semaphore::Acquire(const Context& ctx) {
  CancelHook hook(ctx, [this] {
    // Taking mu_ keeps the wake-up from falling between a waiter's check and its sleep, where it
    // would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return free_ > 0 || ctx.Done(); });
  // A free slot wins over cancellation: with one slot free and the context done, the call still
  // takes it and returns true.
  if (free_ == 0) return false;
  --free_;
  return true;
}

void Semaphore::Release() {
  std::lock_guard lk(mu_);
  ++free_;
  cv_.notify_one();
}

std::size_t Semaphore::Available() const {
  std::lock_guard lk(mu_);
  return free_;
}

// ---- WaitGroup ----

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  // Waiters are released at zero or below, so Add must come before the Wait meant to cover the
  // task; a Wait at zero returns at once.
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(Duration d) {
  std::unique_lock lk(mu_);
  return base::WaitFor(cv_, lk, d, [&] { return count_ <= 0; });
}

}  // namespace lv::base
