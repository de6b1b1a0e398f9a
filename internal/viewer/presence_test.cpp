// Presence against real relay services, a real registered agent and real TCP probes.
#include <future>

#include <gtest/gtest.h>

#include "internal/viewer/presence.h"
#include "internal/viewer/testenv_test.h"

namespace lv::viewer {
namespace {

using namespace testing;

// Nothing here cancels it, so a check run under it ends with its jobs or at its own time limits,
// and presenceState keeps every answer it computes.
const base::Context bg = base::Context::Background();

class PresenceTest : public ::testing::Test {
 protected:
  secure::Keypair me = *secure::GenerateKeypair();
  // The keypair is dropped at once, so no agent here can register under its fingerprint; each call
  // gives a different one.
  std::string Absent() { return secure::Fingerprint(secure::GenerateKeypair()->Public); }
};

TEST_F(PresenceTest, StatesAndNote) {
  RelayHost registered(true), empty(false);
  AgentHost agent(me, {.listen = true, .relays = {registered.ep}});
  // `probed` belongs to no agent but is mapped to the agent's address below: a probe only needs
  // the TCP connection to open, whoever answers.
  const std::string on = agent.ID, off = Absent(), probed = Absent(), shut = Absent();
  const std::string downAddr = RefusedAddr();
  const relay::Endpoint down{"tcp://" + downAddr, "", kRelayKey};
  // Stops before the reason for the failure, whose wording the test leaves open.
  const std::string downNote = "état des relais indisponible (connexion à " + downAddr;

  // No relay and a broken relay both leave `answered` at 0, hence "unknown", but only the second
  // gives a note. With one relay out of two, `answered` is 1: that is enough for "offline" and no
  // note, even for the agent, which is registered on a relay that was not asked.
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
    // Status only holds the identifiers asked about, so a probed machine missing from `ids` would
    // not appear in the answer.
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
  // The keys come out in map order and the fingerprints are random, so the expected text has to be
  // put in order at run time.
  EXPECT_EQ(PresenceJSON(PresenceAnswer{{{off, "offline"}, {on, "online"}}, ""}).dump(),
            fmt::format(R"({{"status":{{"{}":"{}","{}":"{}"}},"note":""}})", std::min(on, off),
                        on < off ? "online" : "offline", std::max(on, off), on < off ? "offline" : "online"));
}

TEST_F(PresenceTest, IdentifiersAndKey) {
  EXPECT_EQ(presenceIDs({"A", "B", "A"}, {"C", "B", "D"}), (std::vector<std::string>{"A", "B", "C", "D"}));
  std::map<std::string, std::string> d1{{"A", "10.0.0.1:21118"}}, d2{{"A", "10.0.0.2:21118"}};
  // Order counts, and so does the relay count. The last row holds one identifier with a comma in
  // it: as JSON, ["A,B"] stays distinct from ["A","B"], where a plain join would confuse them.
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
  // Each check asks this single relay once, so the connections counted here are the checks really
  // made.
  Tap tap(relay.HostPort());
  std::vector<relay::Endpoint> relays{relay.Via(tap.Addr)};

  presenceState cache;
  base::TimePoint clock = base::Clock::now();
  cache.now = [&] { return clock; };
  std::vector<std::string> ids{agent.ID};
  const std::string added = Absent();

  // The clock adds up: the forced check at 7 s restarts the cache's 8 s, so the request at 16 s
  // finds it 9 s old and checks again. The added machine changes the key with no time passing, and
  // the last step, 1 s later, is served from that new entry.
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

// Accepts every connection and never says a word; notes how many are open at once.
class Silent {
 public:
  // Port 0 lets the system pick a free port, so Addr is read back from the listener, before the
  // thread starts.
  Silent() {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    l_ = std::move(*l);
    Addr = l_->Addr();
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        // Shared between conns_ and the reader thread, so that the destructor can close the stream
        // while the reader is blocked on it.
        std::shared_ptr<net::Stream> conn(std::move(*c));
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        peak_ = std::max(peak_, ++open_);
        readers_.emplace_back([this, conn] {
          std::vector<std::uint8_t> buf(4096);
          while (conn->Read(buf)) {
          }
          std::lock_guard l(mu_);
          --open_;
        });
      }
    });
  }
  // Closing the listener ends the accept loop, and joining it first means that no connection or
  // reader can be added while the rest is closed.
  ~Silent() {
    (void)l_->Close();
    acceptor_.join();
    std::vector<std::thread> readers;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
      readers.swap(readers_);
    }
    // Outside the lock, which a reader takes on its way out.
    for (auto& r : readers) r.join();
  }
  std::size_t Peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }
  std::size_t Accepted() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

  std::string Addr;

 private:
  std::unique_ptr<net::Listener> l_;
  std::thread acceptor_;
  // Guards the counters and the two lists below, which the acceptor, the readers and the test's
  // thread share.
  std::mutex mu_;
  std::size_t open_ = 0, peak_ = 0;
  std::vector<std::shared_ptr<net::Stream>> conns_;
  std::vector<std::thread> readers_;
};

// Many relays that never answer: only a few are asked at a time, and the whole check still
// ends with its own time limit.
TEST_F(PresenceTest, AFewProbesAtOnce) {
  base::FakeClock clock;
  Silent hole;
  std::vector<relay::Endpoint> relays(kPresenceProbes + 4, relay::Endpoint{"tcp://" + hole.Addr, "", kRelayKey});
  const std::string id = Absent();
  const auto start = clock.Now();
  auto checking = std::async(std::launch::async, [&] { return checkPresence(bg, relays, {id}, {}); });
  ASSERT_TRUE(Eventually([&] { return hole.Accepted() >= kPresenceProbes; }));
  // Just short of its limit the check still waits for the relays.
  clock.AdvanceTo(start + kPresenceCheckLimit - 1ms);
  EXPECT_EQ(checking.wait_for(200ms), std::future_status::timeout);
  // At the limit it ends, whatever is left.
  clock.Advance(1ms);
  if (checking.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "la vérification dépasse sa limite";
    clock.Advance(kPresenceCheckLimit);
  }
  PresenceAnswer a = checking.get();
  EXPECT_EQ(hole.Peak(), kPresenceProbes);
  EXPECT_EQ(a.Status, (std::map<std::string, std::string>{{id, "unknown"}}));
  EXPECT_TRUE(a.Note.starts_with("état des relais indisponible (")) << a.Note;
}

// A check in progress holds up nobody else: the cached answer and another address book's check
// are served at once, and a second request for the same address book shares the running check.
TEST_F(PresenceTest, SlowCheckBlocksNobody) {
  base::FakeClock clock;
  RelayHost relay(true);
  AgentHost agent(me, {.listen = false, .relays = {relay.ep}});
  Tap slow(relay.HostPort(), 3s);
  const std::vector<relay::Endpoint> quick{relay.ep}, held{relay.Via(slow.Addr)};
  presenceState cache;
  const std::vector<std::string> known{agent.ID};
  ASSERT_EQ(cache.Answer(bg, quick, known, {}, false).Status.at(agent.ID), "online");

  const std::vector<std::string> more{agent.ID, Absent()};
  std::atomic<int> finished{0};
  PresenceAnswer first, second;
  std::thread a([&] {
    first = cache.Answer(bg, held, more, {}, false);
    ++finished;
  });
  ASSERT_TRUE(Eventually([&] { return slow.Connections() == 1; }));
  std::thread b([&] {
    second = cache.Answer(bg, held, more, {}, false);
    ++finished;
  });

  EXPECT_EQ(cache.Answer(bg, quick, known, {}, false).Status.at(agent.ID), "online");
  EXPECT_EQ(finished.load(), 0);
  const std::string other = Absent();
  EXPECT_EQ(cache.Answer(bg, quick, {other}, {}, false).Status.at(other), "offline");
  EXPECT_EQ(finished.load(), 0);

  // The held answer comes three seconds of the clock after the relay gave it.
  const base::TimePoint now = clock.Now();
  EXPECT_TRUE(clock.AwaitDeadlineNear(now + 3s, 0s));
  clock.Advance(3s);
  EXPECT_TRUE(Eventually([&] { return finished.load() == 2; }));
  if (finished.load() != 2) clock.Advance(kPresenceCheckLimit);  // so that the threads end
  a.join();
  b.join();
  EXPECT_EQ(slow.Connections(), 1u);
  EXPECT_EQ(first.Status.at(agent.ID), "online");
  EXPECT_EQ(first.Status.at(more[1]), "offline");
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace lv::viewer
