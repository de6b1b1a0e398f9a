// The one clock that every deadline, pacing decision, timer and timed wait of the system reads.
// In the programs it is the steady clock. A test may put a FakeClock in its place, which stands
// still until the test moves it on: a thirty-second limit is then reached by moving the clock,
// not by waiting thirty seconds, and "nothing happens before the limit" is shown by moving the
// clock to just before it.
//
// Time points and durations stay the steady clock's types, so a time point read before a
// FakeClock is installed still compares with one read after (the fake starts where the real
// clock was). What waits must wait through this header (WaitUntil, SleepUntil, and the Signal,
// Context, Semaphore, BoundedQueue and WaitGroup of sync.h, which do): a bare
// std::condition_variable::wait_until would sleep in real time whatever the fake says.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lv::base {

struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;

  // The fake clock's time while one is installed, the steady clock's otherwise.
  static time_point now() noexcept;
  // Whether a FakeClock is installed.
  static bool Faked() noexcept;
};

using TimePoint = Clock::time_point;
using Duration = Clock::duration;
// The zero time point stands for "no deadline".
inline constexpr TimePoint kNoDeadline{};

namespace detail {

// While a FakeClock is installed, a timed wait registers itself so that moving the clock wakes
// it; it also wakes every kFakeBackstop of real time by itself, in case a move fell between its
// check of the time and its going to sleep.
inline constexpr std::chrono::milliseconds kFakeBackstop{10};

class FakeWaiter {
 public:
  FakeWaiter(std::condition_variable& cv, TimePoint until);
  ~FakeWaiter();
  FakeWaiter(const FakeWaiter&) = delete;
  FakeWaiter& operator=(const FakeWaiter&) = delete;

  std::condition_variable* cv;
  TimePoint until;
};

// sync.cpp's deadline thread tells the fake clock which deadlines it holds (AwaitDeadlineNear),
// and is woken when a fake clock comes or goes (it may be asleep in real time until a deadline
// an earlier test left, or in a fake wait that must go on in real time).
void SetDeadlineSource(std::vector<TimePoint> (*pending)(), void (*wake)());

}  // namespace detail

// Shows a deadline kept by something else than the waits of this header (an Asio timer, say)
// among a fake clock's pending deadlines while it lives, so that a test's AwaitDeadlineNear sees it.
// Does nothing under the real clock.
class ShownDeadline {
 public:
  explicit ShownDeadline(TimePoint t) {
    if (Clock::Faked()) w_.emplace(cv_, t);
  }

 private:
  std::condition_variable cv_;  // notified in vain when the clock moves
  std::optional<detail::FakeWaiter> w_;
};

// Waits on `cv` (whose mutex `lk` holds) until `pred` holds or the clock reaches `t`; returns
// `pred()`. kNoDeadline waits for `pred` alone.
template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint t, Pred pred) {
  if (t == kNoDeadline) {
    cv.wait(lk, pred);
    return true;
  }
  if (Clock::Faked()) {
    detail::FakeWaiter w(cv, t);
    while (!pred()) {
      if (Clock::now() >= t) return pred();
      if (!Clock::Faked()) break;  // the fake is gone: the rest of the wait in real time
      cv.wait_for(lk, detail::kFakeBackstop);
    }
    if (Clock::Faked()) return true;
  }
  return cv.wait_until(lk, t, pred);
}

template <typename Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Duration d, Pred pred) {
  return WaitUntil(cv, lk, Clock::now() + d, std::move(pred));
}

// Sleeps until the clock reaches `t`, or for `d`.
void SleepUntil(TimePoint t);
void SleepFor(Duration d);

// How long a poll() on a descriptor may wait for `deadline` (kNoDeadline: none) before looking
// at the clock again: at most `slice`, and with a fake clock a few milliseconds, since moving
// the clock cannot wake a poll. 0 once the deadline has passed.
int PollMillis(TimePoint deadline, std::chrono::milliseconds slice);

// Wait traits for Asio's timers on this clock, so that they follow a fake one too:
//   boost::asio::basic_waitable_timer<base::Clock, base::ClockWaitTraits>
// With a fake clock the reactor looks at the time every few milliseconds of real time (a move
// of the clock cannot wake it); with the real one it waits as a steady_timer would.
struct ClockWaitTraits {
  static Duration to_wait_duration(const Duration& d) {
    return Clock::Faked() ? std::min<Duration>(d, std::chrono::milliseconds(2)) : d;
  }
  static Duration to_wait_duration(const TimePoint& t) {
    const Duration d = t - Clock::now();
    return to_wait_duration(d < Duration::zero() ? Duration::zero() : d);
  }
};

// A clock for tests that moves only when told. Installed for its lifetime (one at a time, in
// the test's own thread; every thread of the process then reads it), starting at the real
// clock's time.
class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const;
  // Moves the clock on and wakes every timed wait and deadline, which then see the new time.
  void Advance(Duration d);
  void AdvanceTo(TimePoint t);

  // Waits, in real time up to `realLimit`, until `count` timed waits or context deadlines end
  // within [at, at + window]: the code under test has reached the waits it is about to be moved
  // past. True once they have.
  bool AwaitDeadlineNear(TimePoint at, Duration window, std::size_t count = 1,
                         std::chrono::milliseconds realLimit = std::chrono::seconds(10)) const;

  // The pending deadlines: every timed wait's and every context's.
  std::vector<TimePoint> Deadlines() const;
};

}  // namespace lv::base
