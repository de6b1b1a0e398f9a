// Presence against real relay services, a real registered agent and real TCP probes.
#include <gtest/gtest.h>

#include "internal/viewer/presence.h"
#include "internal/viewer/testenv_test.h"

namespace lv::viewer {
namespace {

using namespace testing;

const base::Context bg = base::Context::Background();

class PresenceTest : public ::testing::Test {
 protected:
  secure::Keypair me = *secure::GenerateKeypair();
  std::string Absent() { return secure::Fingerprint(secure::GenerateKeypair()->Public); }
};

TEST_F(PresenceTest, StatesAndNote) {
  RelayHost registered(true), empty(false);
  AgentHost agent(me, {.listen = true, .relays = {registered.ep}});
  const std::string on = agent.ID, off = Absent(), probed = Absent(), shut = Absent();
  const std::string downAddr = RefusedAddr();
  const relay::Endpoint down{"tcp://" + downAddr, "", kRelayKey};
  const std::string downNote = "état des relais indisponible (connexion à " + downAddr;

  struct Case {
    const char* name;
    std::vector<relay::Endpoint> relays;
    std::map<std::string, std::string> direct;
    std::map<std::string, std::string> want;
    std::string notePrefix;  // the note starts with it (and ends with ")" when not empty)
  } cases[] = {
      {"aucun relais", {}, {}, {{on, "unknown"}, {off, "unknown"}}, ""},
      {"relais joignable", {registered.ep}, {}, {{on, "online"}, {off, "offline"}}, ""},
      {"relais en panne", {down}, {}, {{on, "unknown"}, {off, "unknown"}}, downNote},
      {"un relais sur deux", {down, empty.ep}, {}, {{on, "offline"}, {off, "offline"}}, ""},
      {"adresses directes, relais en panne",
       {down},
       {{probed, agent.Addr}, {shut, RefusedAddr()}},
       {{on, "unknown"}, {off, "unknown"}, {probed, "online"}, {shut, "offline"}},
       downNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids{on, off};
    for (const auto& [id, addr] : c.direct) ids.push_back(id);
    PresenceAnswer a = checkPresence(bg, c.relays, ids, c.direct);
    EXPECT_EQ(a.Status, c.want);
    if (c.notePrefix.empty()) {
      EXPECT_EQ(a.Note, "");
    } else {
      EXPECT_TRUE(a.Note.starts_with(c.notePrefix) && a.Note.ends_with(")")) << a.Note;
    }
  }

  // Nothing to ask about: nobody is contacted.
  Tap tap(registered.HostPort());
  PresenceAnswer none = checkPresence(bg, {registered.Via(tap.Addr)}, {}, {});
  EXPECT_TRUE(none.Status.empty());
  EXPECT_EQ(none.Note, "");
  EXPECT_EQ(tap.Connections(), 0u);
  EXPECT_EQ(PresenceJSON(PresenceAnswer{{{off, "offline"}, {on, "online"}}, ""}).dump(),
            fmt::format(R"({{"status":{{"{}":"{}","{}":"{}"}},"note":""}})", std::min(on, off),
                        on < off ? "online" : "offline", std::max(on, off), on < off ? "offline" : "online"));
}

TEST_F(PresenceTest, IdentifiersAndKey) {
  EXPECT_EQ(presenceIDs({"A", "B", "A"}, {"C", "B", "D"}), (std::vector<std::string>{"A", "B", "C", "D"}));
  std::map<std::string, std::string> d1{{"A", "10.0.0.1:21118"}}, d2{{"A", "10.0.0.2:21118"}};
  struct Case {
    std::vector<std::string> ids;
    std::size_t relays;
    std::map<std::string, std::string> direct;
    bool same;
  } cases[] = {
      {{"A", "B"}, 2, d1, true},
      {{"B", "A"}, 2, d1, false},
      {{"A", "B"}, 3, d1, false},
      {{"A", "B"}, 2, d2, false},
      {{"A,B"}, 2, d1, false},
  };
  const std::string ref = presenceKey({"A", "B"}, 2, d1);
  for (const auto& c : cases) EXPECT_EQ(presenceKey(c.ids, c.relays, c.direct) == ref, c.same);
}

TEST_F(PresenceTest, CacheAnswersWithinEightSeconds) {
  RelayHost relay(true);
  AgentHost agent(me, {.listen = false, .relays = {relay.ep}});
  Tap tap(relay.HostPort());
  std::vector<relay::Endpoint> relays{relay.Via(tap.Addr)};

  presenceState cache;
  base::TimePoint clock = base::Clock::now();
  cache.now = [&] { return clock; };
  std::vector<std::string> ids{agent.ID};
  const std::string added = Absent();

  struct Step {
    const char* name;
    base::Duration later;
    bool force;
    bool addMachine;
    std::size_t contacts;  // relay connections so far
  } steps[] = {
      {"première demande", 0s, false, false, 1},
      {"même carnet 7 s plus tard", 7s, false, false, 1},
      {"forcée", 0s, true, false, 2},
      {"9 s plus tard", 9s, false, false, 3},
      {"machine ajoutée", 0s, false, true, 4},
      {"aussitôt après", 1s, false, false, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock += s.later;
    if (s.addMachine) ids.push_back(added);
    PresenceAnswer a = cache.Answer(bg, relays, ids, {}, s.force);
    EXPECT_EQ(a.Status.at(agent.ID), "online");
    if (s.addMachine) {
      EXPECT_EQ(a.Status.at(added), "offline");
    }
    EXPECT_EQ(a.Note, "");
    EXPECT_EQ(tap.Connections(), s.contacts);
  }
}

}  // namespace
}  // namespace lv::viewer
