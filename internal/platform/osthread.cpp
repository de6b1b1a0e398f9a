/*
 * Runs operations one after another on a dedicated thread that can follow the input desktop. A
 * caller queues its operation under mu_, signals wake_ and sleeps on done_ until the result is
 * filled in; the thread takes one entry at a time and runs it with the lock released. The attached
 * desktop's handle and name have no lock because they belong to the thread. After a stop the loop
 * ends, the first desktop is restored and the operations left in the queue fail, so their callers
 * wake up.
 */
#include "internal/platform/osthread.h"

#include <chrono>

#include "internal/platform/platform.h"
#include "internal/platform/winlogic.h"

namespace lv::platform::win {

namespace {
constexpr auto kIdleEvery = std::chrono::milliseconds(50);
constexpr std::uint32_t kNameUnits = 256;
}  // namespace

std::string desktopName(const WinSys& sys, Handle h) {
  char16_t buf[kNameUnits] = {};
  std::uint32_t needed = 0;
  // The size is passed in bytes: 256 UTF-16 units make 512.
  if (!sys.GetUserObjectInformation(h, kUoiName, buf, sizeof buf, &needed)) return "";
  std::size_t n = 0;
  while (n < kNameUnits && buf[n] != 0) ++n;
  return FromUTF16(std::u16string_view(buf, n));
}

base::Result<std::unique_ptr<osThread>> osThread::newOSThread(const WinSys& sys, bool syncAtStart,
                                                               std::function<void()> idle, Op startup) {
  std::unique_ptr<osThread> t(new osThread(sys));
  osThread* self = t.get();
  t->thread_ = std::thread([self, syncAtStart, startup = std::move(startup), idle = std::move(idle)]() mutable {
    self->run(syncAtStart, std::move(startup), std::move(idle));
  });
  base::Status st;
  {
    std::unique_lock lk(t->mu_);
    // The predicate covers a thread that reports its start before this wait begins.
    t->done_.wait(lk, [&] { return t->started_.has_value(); });
    st = *t->started_;
  }
  if (!st) {
    t->thread_.join();  // it has already left
    return base::Fail(st.error());
  }
  return t;
}

osThread::~osThread() {
  stop();
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();  // destroyed by one of its own operations: it leaves after that one
  } else {
    thread_.join();
  }
}

void osThread::run(bool syncAtStart, Op startup, std::function<void()> idle) {
  initial_ = sys_.ThreadDesktop();
  {
    std::lock_guard lk(mu_);
    // Set before startup runs, so that a Do made from startup runs in place instead of waiting for
    // a loop that has not begun.
    id_ = std::this_thread::get_id();
  }
  if (syncAtStart) syncDesktop();
  if (startup) {
    base::Status st = startup();
    if (!st) {
      leaveDesktop();
      std::lock_guard lk(mu_);
      stopped_ = true;
      started_ = st;
      done_.notify_all();
      return;
    }
  }
  {
    std::lock_guard lk(mu_);
    started_ = base::Status{};
    done_.notify_all();
  }

  auto next_idle = std::chrono::steady_clock::now() + kIdleEvery;
  for (;;) {
    std::shared_ptr<Pending> p;
    {
      std::unique_lock lk(mu_);
      auto ready = [&] { return stopped_ || !queue_.empty(); };
      if (idle) {
        // Returns at once when work is queued, and at next_idle at the latest; without idle the
        // thread sleeps until an operation or a stop.
        wake_.wait_until(lk, next_idle, ready);
      } else {
        wake_.wait(lk, ready);
      }
      // Tested before the queue, so a stop wins over operations still waiting.
      if (stopped_) break;
      if (!queue_.empty()) {
        p = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (p) {
      base::Status st = p->op();
      std::lock_guard lk(mu_);
      p->result = std::move(st);
      // All callers share done_, so each must wake and check its own result; waking just one could
      // pick the wrong caller.
      done_.notify_all();
    }
    if (idle && std::chrono::steady_clock::now() >= next_idle) {
      idle();
      // Counted from the end of idle, so a slow call is not followed by a burst of late ones.
      next_idle = std::chrono::steady_clock::now() + kIdleEvery;
    }
  }

  leaveDesktop();
  // Whatever is still queued was never taken.
  std::lock_guard lk(mu_);
  for (auto& p : queue_) p->result = base::Fail(ClosedDesktopError());
  queue_.clear();
  done_.notify_all();
}

void osThread::leaveDesktop() {
  if (hdesk_ == 0) return;
  // Switch back first: Windows does not close a desktop handle that a thread is still using.
  if (initial_ != 0) sys_.SetThreadDesktop(initial_);
  sys_.CloseDesktop(hdesk_);
  hdesk_ = 0;
}

void osThread::syncDesktop() {
  Handle h = sys_.OpenInputDesktop(kGenericAll);
  if (h == 0) return;
  std::string name = desktopName(sys_, h);
  // Each open yields a new handle, so the name decides whether the desktop changed; the fresh
  // handle is then surplus.
  if (name == deskName_ && hdesk_ != 0) {
    sys_.CloseDesktop(h);
    return;
  }
  if (sys_.SetThreadDesktop(h)) {
    if (hdesk_ != 0) sys_.CloseDesktop(hdesk_);
    hdesk_ = h;
    deskName_ = std::move(name);
  } else {
    sys_.CloseDesktop(h);
  }
}

base::Status osThread::Do(Op op) {
  auto p = std::make_shared<Pending>();
  {
    std::unique_lock lk(mu_);
    if (stopped_) return base::Fail(ClosedDesktopError());
    // Queuing from the thread itself would deadlock, as it would wait for a result only it can
    // produce.
    if (std::this_thread::get_id() == id_) {
      lk.unlock();
      return op();
    }
    p->op = std::move(op);
    queue_.push_back(p);
    wake_.notify_one();
    done_.wait(lk, [&] { return p->result.has_value(); });
  }
  return std::move(*p->result);
}

void osThread::stop() {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  stopped_ = true;
  wake_.notify_one();
}

std::size_t osThread::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

bool osThread::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

}  // namespace lv::platform::win
