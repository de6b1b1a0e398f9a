#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/sync.h"

namespace lv::base {
namespace {

using namespace std::chrono_literals;

// Every kind of timed wait, each started on a thread of its own against a fake clock: none
// ends while the clock stands short of its limit, all end once the clock passes it, and they
// do so at once in real time.
TEST(FakeClock, TimedWaitsEndWhenTheClockIsMovedPastThem) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.Now(), start) << "a fake clock stands still";

  Signal sig;
  Context ctx = Context::WithTimeout(Context::Background(), 30s);
  Semaphore sem(0);
  BoundedQueue<int> q(1);
  WaitGroup wg;
  wg.Add();
  struct Case {
    const char* what;
    std::function<bool()> wait;  // true when it ended for another reason than the time
  };
  const std::vector<Case> cases = {
      {"Signal::WaitFor", [&] { return sig.WaitFor(30s); }},
      {"Context deadline", [&] { return !ctx.WaitUntil(start + 60s) || !ctx.Err().Is(ErrorKind::timeout); }},
      {"Semaphore::AcquireFor", [&] { return sem.AcquireFor(30s); }},
      {"BoundedQueue::PopFor", [&] { return q.PopFor(30s).has_value(); }},
      {"WaitGroup::WaitFor", [&] { return wg.WaitFor(30s); }},
      {"SleepFor", [&] { SleepFor(30s); return false; }},
  };
  std::vector<std::atomic<int>> ended(cases.size());  // 0 waiting, 1 timed out, 2 other
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] { ended[i] = cases[i].wait() ? 2 : 1; });
  }
  // Every wait has read the clock: five waits for 30 s, and the context's deadline twice (held
  // by the thread that fires deadlines, which waits for it).
  ASSERT_TRUE(clock.AwaitDeadlineNear(start + 30s, 0s, 7)) << "the waits are registered";
  ASSERT_TRUE(clock.AwaitDeadlineNear(start + 60s, 0s));

  clock.Advance(29s);
  std::this_thread::sleep_for(50ms);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ended[i], 0) << cases[i].what << " ended early";

  const auto real = std::chrono::steady_clock::now();
  clock.Advance(1s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    threads[i].join();
    EXPECT_EQ(ended[i], 1) << cases[i].what;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - real, 1s) << "the waits ended at once";
  EXPECT_EQ(clock.Now(), start + 30s);
}

TEST(FakeClock, PollSlicesAreShortAndRealTimeComesBack) {
  TimePoint fakeStart;
  {
    FakeClock clock;
    fakeStart = clock.Now();
    EXPECT_LE(PollMillis(fakeStart + 10s, 250ms), 2) << "a poll must look at a fake clock often";
    EXPECT_EQ(PollMillis(fakeStart, 250ms), 0) << "a deadline reached";
    clock.Advance(1h);
    EXPECT_GE(Clock::now(), fakeStart + 1h);
  }
  EXPECT_FALSE(Clock::Faked());
  const TimePoint a = Clock::now();
  std::this_thread::sleep_for(5ms);
  EXPECT_GE(Clock::now() - a, 5ms) << "the real clock runs again";
  EXPECT_EQ(PollMillis(a + 10s, 250ms), 250);
  EXPECT_EQ(PollMillis(kNoDeadline, 250ms), 250);
}

}  // namespace
}  // namespace lv::base
