#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agentseam_test.h"
#include "internal/base/clock.h"

namespace lv::agent {
namespace {

using testing::AgentSeam;

using namespace std::chrono_literals;

// An agent whose clock only moves when the test says so.
struct ClockedAgent {
  void advance(base::Duration d) { clock.Advance(d); }

  base::FakeClock clock;  // first: in place before the agent and until it is gone
  Agent agent;
};

TEST(Lockout, FailuresCountOnlyInARow) {
  ClockedAgent c;
  for (int round = 0; round < 3; ++round) {
    // Four is one short of the limit. The three rounds make twelve failures in all, so a count
    // that survived the right password would lock in the second round.
    for (int i = 0; i < 4; ++i) AgentSeam::passwordResult(c.agent, false);
    EXPECT_FALSE(AgentSeam::checkLocked(c.agent).second) << "round " << round;
    AgentSeam::passwordResult(c.agent, true);  // a right password clears the count
  }
  EXPECT_FALSE(AgentSeam::checkLocked(c.agent).second);
}

TEST(Lockout, FiveWrongLockForFiveMinutesThenCountAfresh) {
  ClockedAgent c;
  EXPECT_EQ(AgentSeam::checkLocked(c.agent), std::make_pair(std::chrono::nanoseconds::zero(), false));
  for (int i = 0; i < 5; ++i) AgentSeam::passwordResult(c.agent, false);

  auto [left, locked] = AgentSeam::checkLocked(c.agent);
  EXPECT_TRUE(locked);
  // Exact, because the clock has not moved since the fifth failure.
  EXPECT_EQ(left, 5min);

  c.advance(4min + 28s);
  std::tie(left, locked) = AgentSeam::checkLocked(c.agent);
  EXPECT_TRUE(locked);
  // 5 min less 4 min 28 s.
  EXPECT_EQ(left, 32s);

  c.advance(32s - 1ns);
  std::tie(left, locked) = AgentSeam::checkLocked(c.agent);
  EXPECT_TRUE(locked);
  EXPECT_EQ(left, 1ns);

  // The lock ends at the very instant it was set to, not one tick later: zero time left counts as
  // unlocked.
  c.advance(1ns);
  EXPECT_EQ(AgentSeam::checkLocked(c.agent), std::make_pair(std::chrono::nanoseconds::zero(), false));

  // The lockout reset the count: four more mistakes are tolerated, the fifth locks again.
  for (int i = 0; i < 4; ++i) AgentSeam::passwordResult(c.agent, false);
  EXPECT_FALSE(AgentSeam::checkLocked(c.agent).second);
  AgentSeam::passwordResult(c.agent, false);
  std::tie(left, locked) = AgentSeam::checkLocked(c.agent);
  EXPECT_TRUE(locked);
  EXPECT_EQ(left, 5min);
}

TEST(DenialLog, OncePerKeyEveryTenMinutes) {
  ClockedAgent c;
  EXPECT_TRUE(AgentSeam::shouldLogDenial(c.agent, "AAAA-AAAA-AAAA-AAAA"));
  EXPECT_TRUE(AgentSeam::shouldLogDenial(c.agent, "BBBB-BBBB-BBBB-BBBB")) << "each key has its own record";
  c.advance(10min - 1ns);
  // One nanosecond short of the interval is still refused; at exactly ten minutes the next call
  // logs again.
  EXPECT_FALSE(AgentSeam::shouldLogDenial(c.agent, "AAAA-AAAA-AAAA-AAAA"));
  c.advance(1ns);
  EXPECT_TRUE(AgentSeam::shouldLogDenial(c.agent, "AAAA-AAAA-AAAA-AAAA"));
  // The window starts from the recorded denial, not from the refused ones.
  c.advance(9min);
  EXPECT_FALSE(AgentSeam::shouldLogDenial(c.agent, "AAAA-AAAA-AAAA-AAAA"));
  c.advance(1min);
  EXPECT_TRUE(AgentSeam::shouldLogDenial(c.agent, "AAAA-AAAA-AAAA-AAAA"));
}

TEST(DenialLog, TableStartsOverPastTenThousandKeys) {
  ClockedAgent c;
  ASSERT_TRUE(AgentSeam::shouldLogDenial(c.agent, "first"));
  // "first" and key-1 to key-9999 make 10,000 entries.
  for (int i = 1; i < 10000; ++i) ASSERT_TRUE(AgentSeam::shouldLogDenial(c.agent, "key-" + std::to_string(i)));
  // 10,000 entries: still remembered.
  EXPECT_EQ(AgentSeam::denials(c.agent), 10000u);
  EXPECT_FALSE(AgentSeam::shouldLogDenial(c.agent, "first"));

  // The size is tested before the insertion, so this call finds 10,000, keeps the table and leaves
  // 10,001 for the next one to find.
  ASSERT_TRUE(AgentSeam::shouldLogDenial(c.agent, "key-10000"));
  EXPECT_EQ(AgentSeam::denials(c.agent), 10001u);
  // More than 10,000: the table is dropped, so the key is recorded again.
  EXPECT_TRUE(AgentSeam::shouldLogDenial(c.agent, "first"));
  EXPECT_EQ(AgentSeam::denials(c.agent), 1u);
  EXPECT_FALSE(AgentSeam::shouldLogDenial(c.agent, "first"));
}

}  // namespace
}  // namespace lv::agent
