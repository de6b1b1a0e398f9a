// Connecting to a real agent directly and through real relays, the refusals on the way, and
// the life of the session that follows.
#include <algorithm>
#include <cctype>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "internal/proto/proto.h"
#include "internal/viewer/client.h"
#include "internal/viewer/testenv_test.h"

namespace lv::viewer {
namespace {

using namespace testing;

const base::Context bg = base::Context::Background();

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(s.substr(start, nl - start));
  out.push_back(s.substr(start));
  return out;
}

class ConnectTest : public ::testing::Test {
 protected:
  secure::Keypair me = *secure::GenerateKeypair();
};

TEST_F(ConnectTest, ReachesWelcomeByEveryRoute) {
  RelayHost plain(true), tls(false);
  AgentHost agent(me, {.listen = true, .relays = {plain.ep, tls.ep}});
  Tap plainTap(plain.HostPort()), tlsTap(tls.HostPort()), directTap(agent.Addr);

  struct Case {
    const char* name;
    std::string direct;
    std::vector<relay::Endpoint> relays;
    Tap* used;     // the only tap the connection may cross
  } cases[] = {
      {"direct", directTap.Addr, {}, &directTap},
      {"relais TCP", "", {plain.Via(plainTap.Addr)}, &plainTap},
      {"relais TLS épinglé", "", {tls.Via(tlsTap.Addr)}, &tlsTap},
      // A direct address wins over the relays, which are not even dialled.
      {"direct avec relais", directTap.Addr, {plain.Via(plainTap.Addr), tls.Via(tlsTap.Addr)}, &directTap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before[3] = {plainTap.Connections(), tlsTap.Connections(), directTap.Connections()};
    Target t = agent.For(me);
    t.ID = agent.ID;  // as a user may type it
    std::transform(t.ID.begin(), t.ID.end(), t.ID.begin(), [](unsigned char ch) { return std::tolower(ch); });
    t.Direct = c.direct;
    t.Relays = c.relays;
    auto s = Connect(bg, t);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ((*s)->ID, agent.ID);
    EXPECT_TRUE(std::equal(agent.keys.Public.begin(), agent.keys.Public.end(), (*s)->PeerKey.begin()));
    EXPECT_EQ((*s)->Welcome.Name, "Poste de test");
    EXPECT_EQ((*s)->Welcome.Width, 320);
    EXPECT_EQ((*s)->Welcome.Height, 200);
    EXPECT_FALSE((*s)->Err().has_value());

    std::size_t after[3] = {plainTap.Connections(), tlsTap.Connections(), directTap.Connections()};
    Tap* taps[3] = {&plainTap, &tlsTap, &directTap};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i] - before[i], taps[i] == c.used ? 1u : 0u) << i;

    // The first reason of an ending stays.
    EXPECT_TRUE((*s)->Close().has_value());
    EXPECT_TRUE((*s)->Done().Closed());
    EXPECT_TRUE((*s)->Close().has_value());
    ASSERT_TRUE((*s)->Err().has_value());
    EXPECT_EQ((*s)->Err()->Message(), "session fermée");
  }
}

// The machine is refused on the strength of its key alone: the viewer has sent Noise message 1
// (2-byte length and its ephemeral key, 34 bytes) and nothing more — not its own key, not the
// password.
TEST_F(ConnectTest, WrongMachineRefusedBeforeOurKeyOrPassword) {
  AgentHost agent(me, {.listen = true, .password = "mot-de-passe-1"});
  auto other = *secure::GenerateKeypair();
  struct Case {
    const char* name;
    std::string id;
    base::Bytes expectKey;
    const base::Error& want;
  } cases[] = {
      {"autre identifiant", secure::Fingerprint(other.Public), {}, secure::ErrIdentityMismatch()},
      {"clé changée", agent.ID, base::Bytes(other.Public.begin(), other.Public.end()), secure::ErrKeyChanged()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tap tap(agent.Addr);
    Target t = agent.For(me);
    t.ID = c.id;
    t.ExpectKey = c.expectKey;
    t.Password = "mot-de-passe-1";
    t.Direct = tap.Addr;
    auto s = Connect(bg, t);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.want);
    ASSERT_EQ(tap.Connections(), 1u);
    ASSERT_TRUE(Eventually([&] { return tap.At(0)->clientClosed.load(); }));
    EXPECT_EQ(tap.At(0)->up.load(), 34u);
  }
  // The remembered key that matches is accepted.
  Target t = agent.For(me);
  t.ExpectKey.assign(agent.keys.Public.begin(), agent.keys.Public.end());
  t.Password = "mot-de-passe-1";
  t.Direct = agent.Addr;
  auto s = Connect(bg, t);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
}

TEST_F(ConnectTest, RefusalsAndEarlyFailures) {
  AgentHost agent(me, {.listen = true, .password = "mot-de-passe-1"});
  auto stranger = *secure::GenerateKeypair();
  struct Case {
    const char* name;
    secure::Keypair keys;
    std::string id, direct, password;
    std::vector<relay::Endpoint> relays;
    base::Error want;
  } cases[] = {
      {"mot de passe manquant", me, agent.ID, agent.Addr, "", {},
       AgentError(proto::ErrPasswordRequired())},
      {"mauvais mot de passe", me, agent.ID, agent.Addr, "pas-le-bon", {}, AgentError(proto::ErrBadPassword())},
      {"clé inconnue", stranger, agent.ID, agent.Addr, "mot-de-passe-1", {},
       AgentError(proto::ErrUnauthorized(secure::Fingerprint(stranger.Public)))},
      {"identifiant mal formé", me, "ABCD-EFGH", agent.Addr, "", {}, secure::NormalizeID("ABCD-EFGH").error()},
      {"ni adresse ni relais", me, agent.ID, "", "", {}, base::Error("aucun relais configuré")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target t = agent.For(c.keys);
    t.ID = c.id;
    t.Direct = c.direct;
    t.Password = c.password;
    t.Relays = c.relays;
    auto s = Connect(bg, t);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.want.Message());
    EXPECT_EQ(s.error().Kind(), c.want.Kind());
    EXPECT_EQ(s.error().Code(), c.want.Code());
  }
  // The refusals are the agent's own: its message alone, its code kept.
  EXPECT_EQ(AgentError(proto::ErrBadPassword()).Code(), "bad_password");
  EXPECT_TRUE(IsAgentRefusal(AgentError(proto::ErrBadPassword())));
}

// Three relays: the first never finishes its TLS handshake, the second is slow to answer, the
// third is quick but dialled last. The second wins; the pending dial of the first is abandoned
// and the third's connection is closed without a word sent on it.
TEST_F(ConnectTest, StaggeredRaceFirstAnswerWinsLosersClosed) {
  base::FakeClock clock;
  RelayHost r1(true), r2(true);
  AgentHost agent(me, {.listen = false, .relays = {r1.ep, r2.ep}});

  auto black = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(black.has_value());
  std::atomic<bool> blackClosed{false}, blackAccepted{false};
  std::thread hole([&] {
    auto c = (*black)->Accept();
    if (!c) return;
    blackAccepted = true;
    std::vector<std::uint8_t> buf(4096);
    while ((*c)->Read(buf)) {
    }
    blackClosed = true;
  });

  Tap slow(r1.HostPort(), 800ms), quick(r2.HostPort());
  Target t = agent.For(me);
  t.Relays = {relay::Endpoint{(*black)->Addr(), "sha256/" + std::string(43, 'A'), kRelayKey}, r1.Via(slow.Addr),
              r2.Via(quick.Addr)};
  const base::TimePoint start = clock.Now();
  auto connecting = std::async(std::launch::async, [&] { return Connect(bg, t); });
  // The first relay is dialled at once, the others wait their turn on the clock.
  ASSERT_TRUE(Eventually([&] { return blackAccepted.load(); }));
  ASSERT_TRUE(clock.AwaitDeadlineNear(start + kRelayStagger, kRelayStagger, 2));
  EXPECT_EQ(slow.Connections() + quick.Connections(), 0u);
  clock.AdvanceTo(start + kRelayStagger);
  ASSERT_TRUE(Eventually([&] { return slow.Connections() == 1; }));
  // The second relay's answer is held from the moment it gives it.
  ASSERT_TRUE(clock.AwaitDeadlineNear(start + kRelayStagger + 800ms, 0s));
  EXPECT_EQ(quick.Connections(), 0u);
  clock.AdvanceTo(start + 2 * kRelayStagger);
  ASSERT_TRUE(Eventually([&] { return quick.Connections() == 1; }));
  EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout);
  clock.AdvanceTo(start + kRelayStagger + 800ms);
  if (connecting.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "la connexion ne se fait pas";
    clock.Advance(kWait);
  }
  auto s = connecting.get();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ((*s)->Welcome.Name, "Poste de test");

  EXPECT_EQ(slow.Connections(), 1u);
  ASSERT_EQ(quick.Connections(), 1u);  // dialled 0.6 s in, while the second relay was thinking
  EXPECT_TRUE(Eventually([&] { return quick.At(0)->clientClosed.load(); }));
  EXPECT_EQ(quick.At(0)->up.load(), 0u);
  EXPECT_TRUE(blackAccepted.load());
  // Well before the 15 s TLS limit of the abandoned dial.
  EXPECT_TRUE(Eventually([&] { return blackClosed.load(); }));

  // The session runs over the winner.
  proto::ListDirResp resp;
  EXPECT_TRUE((*s)->ListDir(bg, "", resp).has_value());
  (void)(*black)->Close();
  hole.join();
}

TEST_F(ConnectTest, RaceWithoutWinner) {
  base::FakeClock clock;  // moved on while each race runs: the second relay is dialled a moment later
  RelayHost r1(true), r2(true);  // the machine is registered on neither
  auto other = *secure::GenerateKeypair();
  struct Case {
    const char* name;
    std::vector<relay::Endpoint> relays;
    std::vector<std::string> prefixes;  // one line each, any order
  } cases[] = {
      {"hors ligne sur les deux", {r1.ep, r2.ep}, {"relais " + r1.ep.Addr + " : ", "relais " + r2.ep.Addr + " : "}},
      {"injoignables", {{"tcp://" + RefusedAddr(), "", ""}, {"tcp://" + RefusedAddr(), "", ""}}, {"aucun relais joignable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    t.ID = secure::Fingerprint(other.Public);
    t.Keypair = me;
    t.Relays = c.relays;
    std::optional<base::Result<SessionPtr>> s;
    ASSERT_TRUE(WhileAdvancing(clock, [&] { s = Connect(bg, t); }));
    ASSERT_FALSE(s->has_value());
    auto lines = Lines((*s).error().Message());
    ASSERT_EQ(lines.size(), c.prefixes.size()) << (*s).error().Message();
    for (const auto& p : c.prefixes) {
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(p); }), 1)
          << p << " in " << (*s).error().Message();
    }
  }
}

// Frames keep coming while nobody shows them: the session acknowledges each one itself (each
// acknowledgement is one 23-byte segment from us), far beyond the agent's window of 3 frames.
TEST_F(ConnectTest, AcknowledgesFramesWithoutHandlerAndDispatches) {
  AgentHost agent(me, {.listen = true});
  Tap tap(agent.Addr);
  Target t = agent.For(me);
  t.Direct = tap.Addr;
  auto s = Connect(bg, t);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Session& ss = **s;

  const std::size_t base = tap.Up();
  std::uint32_t color = 0xff000000;
  bool acked = Eventually([&] {
    color += 0x00102030;
    agent.screen.Fill(0, 0, 320, 200, color | 0xff000000);
    return tap.Up() - base >= 8 * 23;
  });
  EXPECT_TRUE(acked) << tap.Up() - base;

  // With a handler installed, frames go to it.
  std::atomic<int> frames{0};
  ss.SetHandlers(
      [&](base::Bytes p) {
        if (p.size() >= 6) ++frames;
        (void)ss.Ack();
      },
      {});
  EXPECT_TRUE(Eventually([&] {
    color += 0x00102030;
    agent.screen.Fill(0, 0, 320, 200, color | 0xff000000);
    return frames.load() >= 2;
  }));

  // Clipboard both ways, input to the desktop.
  std::mutex mu;
  std::string clip;
  ss.SetClipboardHandler([&](const std::string& text) {
    std::lock_guard lk(mu);
    clip = text;
  });
  agent.screen.SetClipboardFromMachine("depuis la machine");
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return clip == "depuis la machine";
  }));
  EXPECT_TRUE(ss.SendClipboard("vers la machine").has_value());
  EXPECT_TRUE(Eventually([&] { return agent.screen.Clipboard() == "vers la machine"; }));
  proto::Input move{.T = "mm", .X = 10, .Y = 20};
  EXPECT_TRUE(ss.Input(move).has_value());
  EXPECT_TRUE(Eventually([&] {
    auto calls = agent.screen.Calls();
    return std::find(calls.begin(), calls.end(), "move 10,20") != calls.end();
  }));
  EXPECT_TRUE(ss.Settings(50, 10).has_value());
  EXPECT_TRUE(ss.Refresh().has_value());

  // The connection dropping ends the session with the read error; Close keeps that reason.
  tap.Cut();
  ASSERT_TRUE(ss.Done().WaitFor(kWait));
  auto why = ss.Err();
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->Message(), "session fermée");
  (void)ss.Close();
  EXPECT_EQ(ss.Err(), why);
  proto::ListDirResp resp;
  auto st = ss.ListDir(bg, "/", resp);
  EXPECT_FALSE(st.has_value());
}

// The last reference to a session may go while one of its callbacks runs (the page that held
// it closes as a clipboard text is being handed over): either inside the callback, or with the
// reading task's own copy of it once it returns. The session then ends on its reading task,
// which must not wait for itself.
TEST_F(ConnectTest, LastReferenceDroppedInsideACallback) {
  AgentHost agent(me, {.listen = true});
  struct Case {
    const char* name;
    bool inside;
  } cases[] = {
      {"dans le rappel", true},
      {"avec la copie du rappel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tap tap(agent.Addr);
    Target t = agent.For(me);
    t.Direct = tap.Addr;
    auto s = Connect(bg, t);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    SessionPtr holder = std::move(*s);
    Session* raw = holder.get();
    std::atomic<bool> called{false};
    if (c.inside) {
      raw->SetClipboardHandler([&holder, &called](const std::string&) {
        holder.reset();
        called = true;
      });
    } else {
      // Only the callback keeps the session; it lets go of its stored copy while it runs.
      raw->SetClipboardHandler([keep = holder, raw, &called](const std::string&) {
        raw->SetClipboardHandler({});
        called = true;
      });
      holder.reset();
    }
    // Changed until it is seen: the agent only sends what changes after its session started.
    int n = 0;
    ASSERT_TRUE(Eventually([&] {
      agent.screen.SetClipboardFromMachine(fmt::format("presse-papiers {} {}", c.name, ++n));
      return called.load();
    }));
    // The session ended: its connection is closed.
    EXPECT_TRUE(Eventually([&] { return tap.At(0)->clientClosed.load(); }));
  }
}

}  // namespace
}  // namespace lv::viewer
