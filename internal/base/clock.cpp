#include "internal/base/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

namespace lv::base {

using namespace std::chrono;

namespace {

// The fake clock's state is static: a thread may read the time while a test removes its fake,
// and must never read freed memory.
std::atomic<bool> g_faked{false};
std::atomic<std::int64_t> g_fakeNs{0};

// The timed waits in progress under a fake clock. Never destroyed: a detached thread (a name
// lookup left to finish on its own) may still wait when the process exits.
struct Waiters {
  std::mutex mu;
  std::vector<detail::FakeWaiter*> list;
};
Waiters& waiters() {
  static Waiters* w = new Waiters;
  return *w;
}
std::atomic<std::vector<TimePoint> (*)()> g_deadlineSource{nullptr};
std::atomic<void (*)()> g_deadlineWake{nullptr};

void wakeDeadlines() {
  if (auto wake = g_deadlineWake.load()) wake();
}

void wakeAll() {
  std::lock_guard lk(waiters().mu);
  // Without the waiters' own mutexes: a waiter registers and unregisters holding its mutex,
  // then the list's. A notification that comes between a waiter's look at the clock and its
  // sleep is lost, and its backstop wakes it instead.
  for (detail::FakeWaiter* w : waiters().list) w->cv->notify_all();
}

}  // namespace

Clock::time_point Clock::now() noexcept {
  if (g_faked.load(std::memory_order_acquire)) return time_point(nanoseconds(g_fakeNs.load(std::memory_order_acquire)));
  return steady_clock::now();
}

bool Clock::Faked() noexcept { return g_faked.load(std::memory_order_acquire); }

namespace detail {

FakeWaiter::FakeWaiter(std::condition_variable& c, TimePoint t) : cv(&c), until(t) {
  std::lock_guard lk(waiters().mu);
  waiters().list.push_back(this);
}

FakeWaiter::~FakeWaiter() {
  std::lock_guard lk(waiters().mu);
  auto& list = waiters().list;
  auto it = std::find(list.begin(), list.end(), this);
  if (it != list.end()) list.erase(it);
}

void SetDeadlineSource(std::vector<TimePoint> (*pending)(), void (*wake)()) {
  g_deadlineSource = pending;
  g_deadlineWake = wake;
}

}  // namespace detail

void SleepUntil(TimePoint t) {
  if (!Clock::Faked()) {
    std::this_thread::sleep_until(t);
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  WaitUntil(cv, lk, t, [] { return false; });
}

void SleepFor(Duration d) { SleepUntil(Clock::now() + d); }

int PollMillis(TimePoint deadline, milliseconds slice) {
  std::int64_t ms = slice.count();
  if (deadline != kNoDeadline) {
    const auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return 0;
    ms = std::min<std::int64_t>(ms, (duration_cast<nanoseconds>(left).count() + 999'999) / 1'000'000);
  }
  if (Clock::Faked()) ms = std::min<std::int64_t>(ms, 2);
  return static_cast<int>(std::max<std::int64_t>(ms, 0));
}

FakeClock::FakeClock() {
  g_fakeNs.store(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
  g_faked.store(true, std::memory_order_release);
  wakeDeadlines();
}

FakeClock::~FakeClock() {
  g_faked.store(false, std::memory_order_release);
  wakeAll();
  wakeDeadlines();
}

TimePoint FakeClock::Now() const { return Clock::now(); }

void FakeClock::Advance(Duration d) {
  if (d > Duration::zero()) g_fakeNs.fetch_add(duration_cast<nanoseconds>(d).count());
  wakeAll();
}

void FakeClock::AdvanceTo(TimePoint t) { Advance(t - Now()); }

std::vector<TimePoint> FakeClock::Deadlines() const {
  std::vector<TimePoint> out;
  {
    std::lock_guard lk(waiters().mu);
    for (const detail::FakeWaiter* w : waiters().list) out.push_back(w->until);
  }
  if (auto src = g_deadlineSource.load()) {
    auto more = src();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

bool FakeClock::AwaitDeadlineNear(TimePoint at, Duration window, std::size_t count, milliseconds realLimit) const {
  const auto end = steady_clock::now() + realLimit;
  for (;;) {
    std::size_t n = 0;
    for (TimePoint t : Deadlines()) n += t >= at && t <= at + window ? 1 : 0;
    if (n >= count) return true;
    if (steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

}  // namespace lv::base
