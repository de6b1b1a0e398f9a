// A fake clock for the agent's tests, put in place before the agent starts, and the wait for the
// agent to come to a pause before the test moves the clock past it.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/sync.h"

namespace lv::agent::testing {

// Installs a fake clock in `slot`, to be called before anything of the test runs. Deadlines
// an earlier test left behind (contexts still alive) would look like waits of this test's
// agent; since nothing of the test runs yet, every wait there is now is theirs, and the clock
// moves on past them.
inline base::FakeClock& InstallFakeClock(std::optional<base::FakeClock>& slot) {
  base::FakeClock& clock = slot.emplace();
  for (int i = 0; i < 1000; ++i) {
    const auto left = clock.Deadlines();
    if (left.empty()) break;
    clock.AdvanceTo(std::max(clock.Now(), *std::max_element(left.begin(), left.end())) + std::chrono::minutes(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return clock;
}

// Waits (in real time, up to `realLimit`) until some wait ends exactly `ahead` from now on the
// fake clock: the code under test has come to the pause the test is about to move the clock past.
inline bool AwaitWait(const base::FakeClock& clock, base::Duration ahead,
                      std::chrono::milliseconds realLimit = std::chrono::seconds(10)) {
  return clock.AwaitDeadlineNear(clock.Now() + ahead, base::Duration::zero(), 1, realLimit);
}

}  // namespace lv::agent::testing
