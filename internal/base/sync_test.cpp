/*
 * Exercises contexts, a semaphore, a bounded queue, a wait group and a signal, partly on one
 * thread and partly with helper threads that sleep briefly before they act. Waits expected to time
 * out last 20 to 30ms, while the 5s waits are upper bounds that end early when the awaited event
 * comes. Each test builds its own objects, so none depends on another having run.
 */
#include "internal/base/sync.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace lv::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParent) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithTimeout(child, 1h);
  Context other = Context::WithCancel(root);

  // Cancelling one branch must leave the parent and the sibling branch running.
  other.Cancel();
  EXPECT_TRUE(other.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(child.Done());

  std::atomic<int> calls{0};
  // The callback sits two levels below root, so a count of 1 shows that the cancellation travelled
  // through child.
  grandchild.OnCancel([&] { ++calls; });
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(grandchild.Err().Is(ErrorKind::canceled));
  root.Cancel();  // second cancel does nothing
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, DeadlineFiresAndIsInherited) {
  Context parent = Context::WithTimeout(Context::Background(), 50ms);
  Context child = Context::WithTimeout(parent, 1h);
  // The earlier deadline wins: the 1h asked for gives way to the parent's 50ms, which is why a 5s
  // wait is enough.
  EXPECT_LE(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Err().Is(ErrorKind::timeout));
  EXPECT_EQ(parent.Err().Message(), "délai dépassé");
}

TEST(Context, CallbacksOnDoneContextRunAtOnceAndUnregisterStopsThem) {
  Context c = Context::WithCancel(Context::Background());
  std::atomic<int> a{0}, b{0};
  auto id = c.OnCancel([&] { ++a; });
  EXPECT_TRUE(c.Unregister(id));
  c.OnCancel([&] { ++b; });
  c.Cancel();
  EXPECT_EQ(a.load(), 0);
  EXPECT_EQ(b.load(), 1);
  // On a finished context the callback runs inside OnCancel itself, so b is 2 without any wait,
  // and the returned id is 0.
  EXPECT_EQ(c.OnCancel([&] { ++b; }), 0u);
  EXPECT_EQ(b.load(), 2);
  // A child of a finished parent is born finished.
  Context late = Context::WithTimeout(c, 1h);
  EXPECT_TRUE(late.Done());
}

TEST(Semaphore, TryAcquireNeverWaitsAndWaitersWakeOnReleaseOrCancel) {
  Semaphore s(2);
  EXPECT_TRUE(s.TryAcquire());
  EXPECT_TRUE(s.TryAcquire());
  EXPECT_FALSE(s.TryAcquire());
  EXPECT_FALSE(s.AcquireFor(20ms));

  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.Release();
  });
  // Both slots are taken, so this succeeds only after t releases one. It takes that slot again,
  // which leaves none for the cancelled wait further down.
  EXPECT_TRUE(s.AcquireFor(5s));
  t.join();

  Context c = Context::WithCancel(Context::Background());
  std::thread canceler([&] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  EXPECT_FALSE(s.Acquire(c));
  canceler.join();
  EXPECT_EQ(s.Available(), 0u);
}

TEST(BoundedQueue, CapacityCloseAndCancellation) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));

  Context c = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(q.Push(c, 3));  // full until the deadline

  std::thread popper([&] {
    std::this_thread::sleep_for(20ms);
    // Removing 1 makes room for the blocked push of 3, and leaves 2 then 3 in the queue for the
    // checks after Close.
    EXPECT_EQ(q.TryPop(), 1);
  });
  EXPECT_TRUE(q.Push(Context::Background(), 3));
  popper.join();

  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  // Items queued before closing are still delivered, then the queue reports empty.
  EXPECT_EQ(q.Pop(Context::Background()), 2);
  EXPECT_EQ(q.Pop(Context::Background()), 3);
  EXPECT_EQ(q.Pop(Context::Background()), std::nullopt);
}

TEST(BoundedQueue, PopOnCancelledContextReturnsAtOnce) {
  BoundedQueue<std::string> q(1);
  Context c = Context::WithCancel(Context::Background());
  c.Cancel();
  EXPECT_EQ(q.Pop(c), std::nullopt);
}

TEST(WaitGroupAndSignal, WaitForTasks) {
  WaitGroup wg;
  Signal sig;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    // Counted before the thread starts; counted inside it, WaitFor could see zero and return too
    // early.
    wg.Add();
    std::thread([&] {
      sig.Wait();
      ++done;
      wg.Done();
    }).detach();
  }
  // All four tasks are held back by sig, so this wait has to time out.
  EXPECT_FALSE(wg.WaitFor(20ms));
  EXPECT_TRUE(sig.Close());
  EXPECT_FALSE(sig.Close());
  EXPECT_TRUE(wg.WaitFor(5s));
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
}  // namespace lv::base
