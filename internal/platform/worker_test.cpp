/*
 * These tests drive Worker through Start, Do and Stop from several threads and check where
 * operations ran, in what order and with what result. Values written on the worker thread are
 * often plain variables: they are read only after Do has returned or Stop has joined, which makes
 * the access ordered. Where timing matters, signals and polling with a deadline hold the threads
 * in place instead of fixed sleeps.
 */
#include "internal/platform/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "internal/platform/x11_test_support.h"

namespace lv::platform {
namespace {

using testing::Eventually;

TEST(WorkerTest, RunsOperationsOneAtATimeOnItsOwnThread) {
  Worker w;
  std::thread::id worker_id;
  ASSERT_TRUE(w.Start({.start = [&]() -> base::Status {
    worker_id = std::this_thread::get_id();
    return {};
  }}));
  std::atomic<int> inside{0}, overlaps{0}, ran{0};
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto st = w.Do([&]() -> base::Status {
          // fetch_add returns the earlier value, so anything but 0 means another operation was
          // still inside. The yield below widens the window in which such an overlap would show.
          if (inside.fetch_add(1) != 0) overlaps++;
          {
            std::lock_guard lk(mu);
            seen.insert(std::this_thread::get_id());
          }
          std::this_thread::yield();
          inside.fetch_sub(1);
          ran++;
          return {};
        });
        EXPECT_TRUE(st);
      }
    });
  }
  for (auto& c : callers) c.join();
  // 6 callers with 40 operations each make 240.
  EXPECT_EQ(ran.load(), 240);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(seen, std::set<std::thread::id>{worker_id});
  EXPECT_NE(worker_id, std::this_thread::get_id());
}

TEST(WorkerTest, ResultsComeBackToTheCaller) {
  Worker w;
  ASSERT_TRUE(w.Start({}));
  int value = 0;
  EXPECT_TRUE(w.Do([&]() -> base::Status {
    value = 42;
    return {};
  }));
  // A plain int is enough, since Do returns only after the operation has run and its result has
  // passed through a mutex.
  EXPECT_EQ(value, 42);
  auto st = w.Do([] { return base::Status(base::Fail("raté")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "raté");
  // An operation may call another one: it runs in place instead of waiting for itself.
  auto nested = w.Do([&] { return w.Do([] { return base::Status(base::Fail("dedans")); }); });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "dedans");
}

TEST(WorkerTest, AStoppedWorkerRefusesWithoutRunning) {
  Worker never_started;
  bool ran = false;
  auto st = never_started.Do([&]() -> base::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "bureau fermé");

  Worker w;
  std::thread::id finished_on, worker_id;
  ASSERT_TRUE(w.Start({.start = [&]() -> base::Status {
                         worker_id = std::this_thread::get_id();
                         return {};
                       },
                       .finish = [&] { finished_on = std::this_thread::get_id(); }}));
  w.Stop();
  // Stop has joined the thread, so the finish step is known to be over when finished_on is read.
  EXPECT_EQ(finished_on, worker_id);
  EXPECT_FALSE(w.Running());
  st = w.Do([&]() -> base::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "bureau fermé");
  EXPECT_TRUE(st.error().Is(base::ErrorKind::closed));
  EXPECT_FALSE(ran);
  w.Stop();  // again: nothing
}

TEST(WorkerTest, StartFailureIsReported) {
  Worker w;
  bool finished = false;
  auto st = w.Start({.start = [] { return base::Status(base::Fail("pas de serveur")); },
                     .finish = [&] { finished = true; }});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "pas de serveur");
  // The finish step belongs to a successful start only; here the thread returns before reaching
  // it.
  EXPECT_FALSE(finished);
  EXPECT_FALSE(w.Do([] { return base::Status{}; }));
}

TEST(WorkerTest, StopLetsTheRunningOperationFinishAndDropsTheRest) {
  Worker w;
  ASSERT_TRUE(w.Start({}));
  base::Signal started, release;
  std::atomic<bool> second_ran{false};
  base::Status first_result, second_result;
  std::thread first([&] {
    // Occupies the worker thread until release is closed, so the second operation cannot begin
    // before the stop.
    first_result = w.Do([&]() -> base::Status {
      started.Close();
      release.Wait();
      return {};
    });
  });
  ASSERT_TRUE(started.WaitFor(std::chrono::seconds(10)));
  std::thread second([&] {
    second_result = w.Do([&]() -> base::Status {
      second_ran = true;
      return {};
    });
  });
  std::thread stopper([&] { w.Stop(); });
  // Running turns false as soon as Stop sets stopping_, before it joins. Releasing the first
  // operation only now means the loop finds the stop and not the second operation. If the second
  // caller comes after the stop, Do refuses it with the same error, so both orders pass.
  ASSERT_TRUE(Eventually([&] { return !w.Running(); }));
  release.Close();
  stopper.join();
  first.join();
  second.join();
  EXPECT_TRUE(first_result);
  ASSERT_FALSE(second_result);
  EXPECT_EQ(second_result.error().Message(), "bureau fermé");
  EXPECT_FALSE(second_ran);
}

TEST(WorkerTest, WatchedDescriptorAndTickRunOnTheThread) {
  int fds[2];
  // The read end must not block: ready also runs after operations, when the pipe may be empty, and
  // it reads until a read yields nothing.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  Worker w;
  std::atomic<int> bytes{0}, ticks{0};
  std::thread::id worker_id, ready_on, tick_on;
  ASSERT_TRUE(w.Start({.start = [&]() -> base::Status {
                         worker_id = std::this_thread::get_id();
                         return {};
                       },
                       .watch = [&] { return fds[0]; },
                       .ready =
                           [&] {
                             char buf[16];
                             for (int i = 0; i < 100; ++i) {
                               ssize_t n = read(fds[0], buf, sizeof buf);
                               if (n <= 0) break;
                               ready_on = std::this_thread::get_id();
                               bytes += static_cast<int>(n);
                             }
                           },
                       .tick = std::chrono::milliseconds(5),
                       .on_tick =
                           [&] {
                             tick_on = std::this_thread::get_id();
                             ticks++;
                           }}));
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  EXPECT_TRUE(Eventually([&] { return bytes.load() == 3; }));
  // Two ticks rather than one show that the timer is set again after it fires.
  EXPECT_TRUE(Eventually([&] { return ticks.load() >= 2; }));
  // Joins before the plain thread ids are read and before the descriptors are closed, as the loop
  // polls fds[0] until it ends.
  w.Stop();
  EXPECT_EQ(ready_on, worker_id);
  EXPECT_EQ(tick_on, worker_id);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace lv::platform
