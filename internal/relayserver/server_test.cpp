#include "internal/relayserver/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/relayserver/rawclient_test.h"

namespace lv::relayserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Built on first use and kept for the whole process, so every TLS harness shares one certificate
// instead of generating its own. A failed generation is recorded as a test failure and yields an
// empty PEM pair.
const net::SelfSignedPEM& Cert() {
  static const net::SelfSignedPEM pem = [] {
    std::vector<std::string> names{"relais.test", "127.0.0.1"};
    auto p = net::GenerateSelfSigned(names);
    EXPECT_TRUE(p.has_value());
    return p ? *p : net::SelfSignedPEM{};
  }();
  return pem;
}

// A fake clock for one test, installed before the relay starts so that the relay keeps its
// limits on it. The test's own reads have deadlines on the same clock: a relay that failed to
// answer would leave them waiting for ever, so past kWatchdog of real time the clock jumps far
// ahead, every wait ends, and the test fails instead of hanging.
struct FakeTime {
  static constexpr auto kWatchdog = std::chrono::seconds(60);

  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> fired{false};
  std::thread watchdog;

  FakeTime() : start(clock.Now()) {
    watchdog = std::thread([this] {
      std::unique_lock l(mu);
      // In real time on purpose: the fake clock does not move by itself.
      if (!cv.wait_for(l, kWatchdog, [&] { return done; })) {
        fired = true;
        clock.Advance(std::chrono::hours(24));
      }
    });
  }
  ~FakeTime() {
    {
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(fired) << "test bloqué : horloge avancée d'office";
  }

  // Where the clock stood when the test began: what the relay armed its timers from, as long
  // as the test has not moved it.
  const base::TimePoint start;
};

// Whether `s` ends within kBound of real time, while the clock stands still.
bool ClosedSoon(FakeTime& ft, net::Stream& s) {
  auto f = std::async(std::launch::async, [&] { return WaitClosed(s); });
  if (f.wait_for(kBound) == std::future_status::ready) return f.get();
  // Past the read's own deadline, so that the reader gives up.
  ft.clock.Advance(2 * kBound);
  f.wait();
  return false;
}

// A relay on the loopback address and what a client needs to reach it.
struct Harness {
  // The log comes first so that it outlives the relay, which logs while it stops.
  std::mutex mu;
  // Written by the relay's log callback and read by the test thread, so each access holds mu.
  std::vector<std::string> lines;
  std::unique_ptr<Server> srv;
  Target target;

  // The tweak runs after the defaults are set and before the server is built, so a test can
  // override any option, including the certificate and the key. Everything the client needs is
  // derived afterwards.
  Harness(bool plain, const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.AccessKey = "cle-de-test";
    o.PlainTCP = plain;
    if (!plain) {
      o.CertPEM = Cert().certPEM;
      o.KeyPEM = Cert().keyPEM;
    }
    o.Threads = 2;
    // The callback captures this, so the harness must stay at one address while the relay lives;
    // the mutex member already keeps it from being copied or moved.
    o.Log = [this](const std::string& l) {
      std::lock_guard g(mu);
      lines.push_back(l);
    };
    if (tweak) tweak(o);
    // Port 0 lets the system pick a free port, which Port() reports after the start, so harnesses
    // do not compete for a fixed number.
    srv = std::make_unique<Server>(o);
    auto st = srv->Start("127.0.0.1:0");
    // Fatal assertions cannot be used in a constructor, so a failed start is only recorded here
    // and the test goes on to fail at its first dial.
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    target.addr = fmt::format("127.0.0.1:{}", srv->Port());
    target.plain = plain;
    // Taken from the options after the tweak, so a test that changes the access key gets a client
    // that uses the changed one.
    target.key = o.AccessKey;
    if (!plain) target.pin = "sha256/" + srv->Pin();
  }

  // Waits (bounded in real time, since a fake clock may stand still meanwhile) until the
  // relay's counters satisfy `pred`.
  bool WaitFor(const std::function<bool(const Stats&)>& pred) {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(srv->Snapshot())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred(srv->Snapshot());
  }

  // Waits (bounded) for a log line holding `part`: the relay logs after it answers.
  bool Logged(std::string_view part) {
    auto has = [&] {
      std::lock_guard g(mu);
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      if (has()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return has();
  }

  // Asks over a new connection which of the given machines are registered. A failed dial or
  // exchange returns an empty set, but it has already recorded a test failure, so it cannot pass
  // for a genuine empty answer.
  std::set<std::string> Presence(const std::vector<std::string>& ids) {
    auto c = Dial(target);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) return {};
    ctrl p = Op("presence", target.key);
    p.IDs = ids;
    auto r = Exchange(**c, p);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->Op, "presence") << r->Msg;
    return {r->IDs.begin(), r->IDs.end()};
  }
};

// The seed fixes the content, so a failing transfer can be repeated with the same bytes. Each byte
// is the low eight bits of one generator output.
base::Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Reads until end of stream (bounded); the bytes read.
base::Result<base::Bytes> ReadAll(net::Stream& s, std::size_t max) {
  (void)s.SetReadDeadline(Deadline());
  // Collects what arrives until the peer ends its stream. The one deadline set above covers the
  // whole loop, not each read.
  base::Bytes out;
  std::uint8_t buf[65536];
  // The test is <= so that a stream of exactly max bytes gets one more read in which to see its
  // end. With max 100, 100 bytes followed by the end succeed, while 101 bytes leave the loop and
  // fail.
  while (out.size() <= max) {
    auto n = s.Read(buf);
    if (!n) {
      // Only a clean end of stream counts as success; a timeout or a reset is passed on as an
      // error, so callers can tell a proper close from a broken one.
      if (n.error().Is(base::ErrorKind::eof)) return out;
      return base::Fail(n.error());
    }
    out.insert(out.end(), buf, buf + *n);
  }
  return base::Fail("trop de données");
}

// The parameter is the harness's plain flag: true runs the test over bare TCP, false over TLS.
class RelayTest : public ::testing::TestWithParam<bool> {};

// The generator turns the flag into a readable suffix, so a failure shows TCP or TLS instead of a
// bare index.
INSTANTIATE_TEST_SUITE_P(Transport, RelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("TCP") : std::string("TLS"); });

// Registers the same key pair twice and compares the two challenges, since a repeated key or nonce
// would let an old proof pass again.
TEST_P(RelayTest, RegistrationAcceptedWithFreshChallenges) {
  Harness h(GetParam());
  auto kp = NewKeys();
  auto r1 = Register(h.target, kp);
  ASSERT_TRUE(r1.has_value()) << r1.error().Message();
  EXPECT_EQ(r1->reply.Op, "registered") << r1->reply.Msg;
  ASSERT_TRUE(secure::DecodeKey(r1->challenge.Eph).has_value());
  ASSERT_TRUE(secure::DecodeKey(r1->challenge.Nonce).has_value());
  std::string id = secure::Fingerprint(kp.Public);
  // The first registration is still in scope and holds its connection open, which is what keeps
  // the machine present.
  EXPECT_EQ(h.Presence({id}), std::set<std::string>{id});
  EXPECT_TRUE(h.Logged("machine " + id + " enregistrée"));

  // Every attempt gets its own ephemeral key and nonce.
  auto r2 = Register(h.target, kp);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->reply.Op, "registered");
  EXPECT_NE(r1->challenge.Eph, r2->challenge.Eph);
  EXPECT_NE(r1->challenge.Nonce, r2->challenge.Nonce);
}

// Makes one good registration to record its proof, then tries a series of bad ones. Each must be
// refused with a reason, have its connection closed and leave no registration behind.
TEST_P(RelayTest, BadProofsAreRefused) {
  Harness h(GetParam());
  auto kp = NewKeys();
  auto other = NewKeys();

  // A proof recorded from an earlier successful registration.
  std::string recordedMAC;
  {
    auto c = Dial(h.target);
    ASSERT_TRUE(c.has_value());
    ctrl a = Op("agent", h.target.key);
    a.Pub = secure::EncodeKey(kp.Public);
    auto ch = Exchange(**c, a);
    ASSERT_TRUE(ch.has_value());
    // The proof is a MAC keyed by the X25519 secret between the agent's private key and the
    // relay's ephemeral key, computed over the nonce and the agent's public key. Producing it
    // therefore requires the private key.
    auto shared = relay::x25519(kp.Private, *secure::DecodeKey(ch->Eph));
    ASSERT_TRUE(shared.has_value());
    ctrl p;
    p.Op = "proof";
    p.MAC = secure::EncodeKey(relay::proofMAC(*shared, *secure::DecodeKey(ch->Nonce), kp.Public));
    recordedMAC = p.MAC;
    auto ok = Exchange(**c, p);
    ASSERT_TRUE(ok.has_value());
    ASSERT_EQ(ok->Op, "registered");
  }
  // The recording connection was closed at the end of the block above. Without this wait its
  // registration could still be counted when the loop checks for zero.
  ASSERT_TRUE(h.WaitFor([](const Stats& s) { return s.Registrations == 0; }));

  secure::Key zero{};
  struct Case {
    std::string name;
    std::string pub;
    std::function<std::string(const ctrl& challenge)> mac;
    std::string want;
  };
  // Every case shows a public key that passes the first step, so the refusal comes at the proof.
  // The replayed proof was valid once, but it was bound to another ephemeral key and nonce.
  std::vector<Case> cases = {
      {"autre clé privée", secure::EncodeKey(kp.Public),
       [&](const ctrl& ch) {
         // Computes an otherwise correct proof with a private key that does not belong to the
         // announced public key, so the shared secret differs from the one the relay derives.
         auto shared = relay::x25519(other.Private, *secure::DecodeKey(ch.Eph));
         return secure::EncodeKey(relay::proofMAC(*shared, *secure::DecodeKey(ch.Nonce), kp.Public));
       },
       "preuve d'enregistrement invalide"},
      {"preuve rejouée", secure::EncodeKey(kp.Public), [&](const ctrl&) { return recordedMAC; },
       "preuve d'enregistrement invalide"},
      {"preuve illisible", secure::EncodeKey(kp.Public), [](const ctrl&) { return std::string("pas du base64"); },
       "preuve d'enregistrement invalide"},
      {"preuve vide", secure::EncodeKey(kp.Public), [](const ctrl&) { return std::string(); },
       "preuve d'enregistrement invalide"},
      {"clé publique d'ordre faible", secure::EncodeKey(zero), [](const ctrl&) { return secure::EncodeKey(secure::Key{}); },
       "inutilisable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Dial(h.target);
    ASSERT_TRUE(c.has_value());
    ctrl a = Op("agent", h.target.key);
    a.Pub = tc.pub;
    auto ch = Exchange(**c, a);
    ASSERT_TRUE(ch.has_value()) << ch.error().Message();
    // The challenge is sent even for the unusable public key; that key is rejected only when the
    // proof is handled.
    ASSERT_EQ(ch->Op, "challenge");
    ctrl p;
    p.Op = "proof";
    p.MAC = tc.mac(*ch);
    auto rep = Exchange(**c, p);
    ASSERT_TRUE(rep.has_value()) << rep.error().Message();
    EXPECT_EQ(rep->Op, "error");
    EXPECT_NE(rep->Msg.find(tc.want), std::string::npos) << rep->Msg;
    // The refusal also ends the connection, so a client cannot try a second proof against the same
    // challenge.
    EXPECT_TRUE(WaitClosed(**c));
    EXPECT_EQ(h.srv->Snapshot().Registrations, 0u);
  }

  // A public key that is not a key at all is refused before any challenge.
  auto c = Dial(h.target);
  ASSERT_TRUE(c.has_value());
  ctrl a = Op("agent", h.target.key);
  a.Pub = "AAAA";
  auto rep = Exchange(**c, a);
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->Op, "error");
  EXPECT_EQ(rep->Msg, "clé publique de l'agent invalide");
}

// Sends each operation with a bad access key and expects the key to be the reason given. The
// unknown operation is included to show that the key is checked before the operation is looked at.
TEST_P(RelayTest, AccessKeyIsRequiredOnEveryRequest) {
  Harness h(GetParam());
  auto kp = NewKeys();
  struct Case {
    std::string op;
    std::string key;
    std::string want;
  };
  std::vector<Case> cases;
  // Five operations with three keys each make fifteen cases. The trailing space and the changed
  // case show that the comparison is exact, with no trimming or case folding.
  for (std::string op : {"agent", "connect", "presence", "data", "inconnue"}) {
    cases.push_back({op, "", "clé d'accès au relais manquante"});
    cases.push_back({op, "cle-de-test ", "clé d'accès au relais refusée"});
    cases.push_back({op, "CLE-DE-TEST", "clé d'accès au relais refusée"});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.op + " / " + tc.key);
    auto c = Dial(h.target);
    ASSERT_TRUE(c.has_value());
    ctrl m = Op(tc.op, tc.key);
    // Fills in the fields the various operations use, so that no missing field can be the cause of
    // the refusal.
    m.Pub = secure::EncodeKey(kp.Public);
    m.ID = secure::Fingerprint(kp.Public);
    m.IDs = {m.ID};
    m.Token = "00";
    auto r = Exchange(**c, m);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Op, "error");
    EXPECT_EQ(r->Msg, tc.want);
  }
  // After all the refusals, a request with the right key is still answered; an empty question gets
  // an empty answer.
  EXPECT_EQ(h.Presence({}), std::set<std::string>{});
}

TEST(RelayOpen, WithoutAccessKeyEveryoneIsServed) {
  Harness h(true, [](Options& o) { o.AccessKey.clear(); });
  h.target.key.clear();
  auto kp = NewKeys();
  auto r = Register(h.target, kp);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reply.Op, "registered");
  std::string id = secure::Fingerprint(kp.Public);
  EXPECT_EQ(h.Presence({id}), std::set<std::string>{id});
}

// Registers one key pair twice while the first connection is still open. The older connection must
// be told why it loses its place and then be closed, leaving a single registration.
TEST_P(RelayTest, NewRegistrationReplacesTheOldOne) {
  Harness h(GetParam());
  auto kp = NewKeys();
  std::string id = secure::Fingerprint(kp.Public);
  auto first = Register(h.target, kp);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->reply.Op, "registered");
  auto second = Register(h.target, kp);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->reply.Op, "registered");

  auto notice = ReadOne(*first->conn);
  ASSERT_TRUE(notice.has_value()) << notice.error().Message();
  EXPECT_EQ(notice->Op, "error");
  EXPECT_NE(notice->Msg.find("remplacé"), std::string::npos) << notice->Msg;
  EXPECT_TRUE(WaitClosed(*first->conn));
  // Two connections presented the same key, but the count is per machine, so it stays at 1.
  EXPECT_EQ(h.srv->Snapshot().Registrations, 1u);
  EXPECT_EQ(h.Presence({id}), std::set<std::string>{id});

  // Viewers now reach the new registration.
  auto v = Dial(h.target);
  ASSERT_TRUE(v.has_value());
  ctrl c = Op("connect", h.target.key);
  c.ID = id;
  ASSERT_TRUE(relay::writeCtrl(**v, c).has_value());
  // Other messages, such as keep-alive pings, may come before the announcement, so up to ten are
  // read. The test ends successfully at the first announcement.
  for (int i = 0; i < 10; ++i) {
    auto n = ReadOne(*second->conn);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (n->Op == "incoming") {
      EXPECT_FALSE(n->Token.empty());
      return;
    }
  }
  FAIL() << "aucune annonce reçue";
}

// Waits for the next "incoming" on a registration, skipping the relay's keep-alives.
base::Result<ctrl> NextIncoming(net::Stream& reg) {
  // The limit keeps a relay that sends nothing but pings from holding the test forever; a read
  // error ends the wait at once.
  for (int i = 0; i < 100; ++i) {
    auto n = ReadOne(reg);
    if (!n) return n;
    if (n->Op == "incoming") return n;
  }
  return base::Fail("aucune annonce");
}

// A registered agent and a viewer joined to it through the relay.
struct Joined {
  // Holds the registration's connection open, so the machine stays registered while the pair is in
  // use. It is also the one connection left once both ends of a session are gone.
  Registration reg;
  net::StreamPtr viewer;
  // The agent's second connection, opened to redeem the token; forwarded bytes travel here and not
  // on the registration.
  net::StreamPtr agent;
  std::string token;
  // The viewer's address as the relay announced it to the agent.
  std::string from;
};

// Plays both clients through a full pairing and returns once each has been told ok. The steps must
// keep this order: the token exists only after the viewer's request, and the viewer is answered
// only after the agent has redeemed it. Any failing step returns an error with the relay's text
// where there is one.
base::Result<Joined> Join(Harness& h, const secure::Keypair& kp, std::string_view early = {}) {
  Joined j;
  auto reg = Register(h.target, kp);
  if (!reg) return base::Fail(reg.error());
  if (reg->reply.Op != "registered") return base::Fail("non enregistré : " + reg->reply.Msg);
  j.reg = std::move(*reg);
  auto v = Dial(h.target);
  if (!v) return base::Fail(v.error());
  j.viewer = std::move(*v);
  ctrl c = Op("connect", h.target.key);
  c.ID = secure::Fingerprint(kp.Public);
  (void)j.viewer->SetDeadline(Deadline());
  if (auto w = relay::writeCtrl(*j.viewer, c); !w) return base::Fail(w.error());
  if (!early.empty()) {
    // Sent right behind the request, before any reply, so the relay has to keep these bytes until
    // an agent is there to receive them.
    if (auto w = j.viewer->Write(base::AsBytes(early)); !w) return base::Fail(w.error());
  }
  // The token is read from the registration's connection, where the relay announces viewers.
  auto inc = NextIncoming(*j.reg.conn);
  if (!inc) return base::Fail(inc.error());
  j.token = inc->Token;
  j.from = inc->From;
  auto a = Dial(h.target);
  if (!a) return base::Fail(a.error());
  j.agent = std::move(*a);
  ctrl d;
  d.Op = "data";
  d.Key = h.target.key;
  d.Token = j.token;
  auto ok = Exchange(*j.agent, d);
  if (!ok) return base::Fail(ok.error());
  if (ok->Op != "ok") return base::Fail("data refusé : " + ok->Msg);
  // Read last on purpose: waiting for this reply before the agent had joined would block until the
  // relay gave up on the pairing.
  auto vok = relay::readCtrl(*j.viewer);
  (void)j.viewer->SetDeadline(base::kNoDeadline);
  // The deadline was lifted above so that it cannot expire in the middle of a later transfer;
  // tests set their own.
  if (!vok) return base::Fail(vok.error());
  if (vok->Op != "ok") return base::Fail("connect refusé : " + vok->Msg);
  return j;
}

TEST_P(RelayTest, JoinedPairForwardsBothWaysAndHalfCloses) {
  Harness h(GetParam());
  auto kp = NewKeys();
  auto j = Join(h, kp, "tôt");
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  EXPECT_EQ(j->token.size(), 32u);
  EXPECT_TRUE(j->from.starts_with("127.0.0.1:")) << j->from;
  // Redeeming the token turns the pending request into a session, so one count rises as the other
  // falls to zero.
  EXPECT_TRUE(h.WaitFor([](const Stats& s) { return s.Sessions == 1 && s.Pending == 0; }));

  // What the viewer sent before the agent arrived comes first.
  std::string early = "tôt";
  // Sized in bytes, not characters: in UTF-8 the ô takes two, which makes four for this word.
  base::Bytes got(early.size());
  (void)j->agent->SetReadDeadline(Deadline());
  ASSERT_TRUE(net::ReadFull(*j->agent, got).has_value());
  EXPECT_EQ(base::AsText(got), early);

  // Turns: each message must arrive whole although its sender then waits for the answer.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // Sizes run from 200000 to 207000 bytes and each turn has its own seed, so bytes left over
    // from an earlier turn would not match. The message is declared before the future that uses
    // it, because the future's destructor waits for the write if the test returns early.
    const base::Bytes msg = RandomBytes(200000 + static_cast<std::size_t>(i) * 1000, 10 + i);
    // Even turns go from viewer to agent, odd turns back.
    net::Stream& from = i % 2 == 0 ? *j->viewer : *j->agent;
    net::Stream& to = i % 2 == 0 ? *j->agent : *j->viewer;
    (void)from.SetWriteDeadline(Deadline());
    // Written on another thread because a message this size may not fit in the socket buffers; a
    // single thread would then block in the write and never reach the read.
    auto sent = std::async(std::launch::async, [&] { return from.Write(msg).has_value(); });
    base::Bytes turn(msg.size());
    (void)to.SetReadDeadline(Deadline());
    ASSERT_TRUE(net::ReadFull(to, turn).has_value());
    EXPECT_TRUE(turn == msg);
    EXPECT_TRUE(sent.get());
  }

  // 3 MiB go up while 1 MiB comes down, from different seeds, so swapped directions could not go
  // unnoticed.
  const base::Bytes up = RandomBytes(3 << 20, 1);
  const base::Bytes down = RandomBytes(1 << 20, 2);
  // Both directions at once; the viewer then stops sending and keeps reading.
  auto viewerSide = std::async(std::launch::async, [&] {
    (void)j->viewer->SetWriteDeadline(Deadline());
    if (!j->viewer->Write(up)) return false;
    // Ends only the sending direction. A full close here would also take away the viewer's means
    // of receiving the rest.
    return j->viewer->CloseWrite().has_value();
  });
  base::Bytes atAgent(up.size());
  (void)j->agent->SetReadDeadline(Deadline());
  auto agentWrites = std::async(std::launch::async, [&] {
    (void)j->agent->SetWriteDeadline(Deadline());
    return j->agent->Write(down).has_value();
  });
  ASSERT_TRUE(net::ReadFull(*j->agent, atAgent).has_value());
  EXPECT_TRUE(atAgent == up);
  EXPECT_TRUE(viewerSide.get());
  // The viewer's half-close reaches the agent as an end of stream...
  std::uint8_t one[1];
  // All 3 MiB have been read, so the next read must report the end of the stream and not another
  // byte.
  auto end = j->agent->Read(one);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::ErrorKind::eof)) << end.error().Message();
  EXPECT_TRUE(agentWrites.get());
  // ...while the agent can still answer, and its own end closes the pair.
  ASSERT_TRUE(j->agent->Write(base::AsBytes("fin")).has_value());
  ASSERT_TRUE(j->agent->CloseWrite().has_value());
  // The limit leaves room for the three bytes of the last message and a little more, so surplus
  // bytes are received and then show up in the comparison.
  auto atViewer = ReadAll(*j->viewer, down.size() + 10);
  ASSERT_TRUE(atViewer.has_value()) << atViewer.error().Message();
  // The bulk data must come first and the closing word after it, in the order the agent wrote
  // them.
  base::Bytes want = down;
  want.insert(want.end(), {'f', 'i', 'n'});
  EXPECT_TRUE(*atViewer == want);

  // Both sockets are given back.
  EXPECT_TRUE(h.WaitFor([](const Stats& s) { return s.Sessions == 0 && s.Connections == 1; }))
      << h.srv->Snapshot().Connections;
  EXPECT_TRUE(h.Logged("session " + secure::Fingerprint(kp.Public) + " ouverte"));
}

TEST(RelaySplice, TinyPipeStillCarriesEverything) {
  // One page of pipe: the pipe is full all the time, which is the hard case for the accounting.
  Harness h(true, [](Options& o) { o.limits.PipeBytes = 4096; });
  auto kp = NewKeys();
  auto j = Join(h, kp);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Each message is 1 MiB, 256 times the size of the pipe, so it can only pass in many small
    // steps.
    const base::Bytes msg = RandomBytes(1 << 20, 30 + i);
    net::Stream& from = i % 2 == 0 ? *j->viewer : *j->agent;
    net::Stream& to = i % 2 == 0 ? *j->agent : *j->viewer;
    (void)from.SetWriteDeadline(Deadline());
    auto sent = std::async(std::launch::async, [&] { return from.Write(msg).has_value(); });
    base::Bytes got(msg.size());
    (void)to.SetReadDeadline(Deadline());
    ASSERT_TRUE(net::ReadFull(to, got).has_value());
    EXPECT_TRUE(got == msg);
    EXPECT_TRUE(sent.get());
  }
  // Both ways at once.
  const base::Bytes up = RandomBytes(4 << 20, 50), down = RandomBytes(4 << 20, 51);
  (void)j->viewer->SetDeadline(Deadline());
  (void)j->agent->SetDeadline(Deadline());
  // Two writers and two readers must run at once, three on their own threads and one on the
  // test's. If a direction had no reader, its writer could stall once the buffers were full.
  auto w1 = std::async(std::launch::async, [&] { return j->viewer->Write(up).has_value(); });
  auto w2 = std::async(std::launch::async, [&] { return j->agent->Write(down).has_value(); });
  // Declared before the reading future, so that on an early return the future finishes while its
  // buffer still exists.
  base::Bytes atAgent(up.size()), atViewer(down.size());
  auto r2 = std::async(std::launch::async, [&] { return net::ReadFull(*j->viewer, atViewer).has_value(); });
  ASSERT_TRUE(net::ReadFull(*j->agent, atAgent).has_value());
  EXPECT_TRUE(r2.get());
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  EXPECT_TRUE(atAgent == up);
  EXPECT_TRUE(atViewer == down);
}

// The agent closes straight after writing. What it wrote must still reach the viewer in full,
// followed by a clean end of stream.
TEST_P(RelayTest, ClosingOneSideClosesTheOther) {
  Harness h(GetParam());
  auto kp = NewKeys();
  auto j = Join(h, kp);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  ASSERT_TRUE(j->agent->Write(base::AsBytes("bonjour")).has_value());
  ASSERT_TRUE(j->agent->Close().has_value());
  auto rest = ReadAll(*j->viewer, 100);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_EQ(base::AsText(*rest), "bonjour");
  (void)j->viewer->Close();
  // The session's two connections are gone; the one that remains is the agent's registration.
  EXPECT_TRUE(h.WaitFor([](const Stats& s) { return s.Sessions == 0 && s.Connections == 1; }));
}

TEST_P(RelayTest, ConnectRefusals) {
  Harness h(GetParam());
  // A well-formed identifier that nobody registered, so the refusal is about the machine being
  // offline and not about the format.
  std::string absent = secure::Fingerprint(NewKeys().Public);
  struct Case {
    std::string id;
    std::string want;
  };
  std::vector<Case> cases = {
      {absent, "machine " + absent + " hors ligne sur ce relais"},
      {"", "identifiant invalide"},
      {"ABCD-EFGH", "identifiant invalide"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto c = Dial(h.target);
    ASSERT_TRUE(c.has_value());
    ctrl m = Op("connect", h.target.key);
    m.ID = tc.id;
    auto r = Exchange(**c, m);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Op, "error");
    EXPECT_NE(r->Msg.find(tc.want), std::string::npos) << r->Msg;
    EXPECT_TRUE(WaitClosed(**c));
  }
}

// Hides three registered machines among 250 identifiers, one in each batch, and expects exactly
// those three back. A malformed entry must not spoil the rest of its batch.
TEST_P(RelayTest, PresenceAnswersTheRegisteredSubset) {
  Harness h(GetParam());
  std::vector<secure::Keypair> online(3);
  std::vector<Registration> regs;
  for (auto& k : online) {
    k = NewKeys();
    auto r = Register(h.target, k);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->reply.Op, "registered");
    // Keeping the registrations alive keeps the machines online; dropping one would close its
    // connection.
    regs.push_back(std::move(*r));
  }
  std::vector<std::string> asked;
  for (int i = 0; i < 250; ++i) asked.push_back(secure::Fingerprint(NewKeys().Public));
  asked[5] = secure::Fingerprint(online[0].Public);
  asked[150] = secure::Fingerprint(online[1].Public);
  std::string lower = secure::Fingerprint(online[2].Public);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  asked[249] = lower;
  asked[17] = "pas un identifiant";

  // Asked the way viewers ask: batches of 100 on separate connections.
  std::set<std::string> got;
  // The steps start at 0, 100 and 200; the minimum cuts the last batch to the 50 identifiers that
  // remain.
  for (std::size_t from = 0; from < asked.size(); from += 100) {
    std::vector<std::string> batch(asked.begin() + static_cast<long>(from),
                                   asked.begin() + static_cast<long>(std::min(asked.size(), from + 100)));
    auto part = h.Presence(batch);
    got.insert(part.begin(), part.end());
  }
  // The lowercase identifier is expected back as it was asked, not in the form the fingerprint
  // has, so a viewer can match answers to its own list.
  std::set<std::string> want{asked[5], asked[150], lower};
  EXPECT_EQ(got, want);

  // The same machine asked twice is answered once.
  auto twice = h.Presence({asked[5], asked[5]});
  EXPECT_EQ(twice, std::set<std::string>{asked[5]});
}

TEST_P(RelayTest, UnknownOperationsAreRefusedInFrench) {
  Harness h(GetParam());
  // Some of these words do belong to the protocol, but as replies or later steps. As a first
  // request they are refused like any unknown word.
  for (std::string op : {"bonjour", "", "registered", "ok", "proof", "ping"}) {
    SCOPED_TRACE(op);
    auto c = Dial(h.target);
    ASSERT_TRUE(c.has_value());
    auto r = Exchange(**c, Op(op, h.target.key));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Op, "error");
    EXPECT_EQ(r->Msg, "opération inconnue : " + base::Quote(op));
  }
}

TEST_P(RelayTest, HostileInputsAreRefusedAndTheRelayStaysUp) {
  Harness h(GetParam());
  // Puts the two-byte length, high byte first, in front of the body. The 4000-byte nested array
  // gets 0x0F 0xA0.
  auto framed = [](std::string body) {
    std::string f;
    f.push_back(static_cast<char>(body.size() >> 8));
    f.push_back(static_cast<char>(body.size() & 0xFF));
    return f + body;
  };
  // 2000 opening and 2000 closing brackets make 4000 bytes, short enough to pass the length check,
  // so it is the parser that has to refuse the nesting.
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // expected refusal text; empty: the connection just ends
    // The client closes after sending and expects no reply.
    bool closeEarly = false;
  };
  // The header 0x10 0x01 announces 4097 bytes, which is already too long. The 65535 case sends
  // only 100 bytes of body, so the relay must refuse on the length alone. Explicit sizes keep the
  // zero bytes that would otherwise end the literal: the last case is seven bytes, announcing 64
  // and delivering five.
  std::vector<Case> cases = {
      {"longueur 4097", std::string("\x10\x01", 2) + std::string(4097, 'x'), "message de contrôle trop long"},
      {"longueur 65535", std::string("\xFF\xFF", 2) + std::string(100, 'x'), "message de contrôle trop long"},
      {"message vide", framed(""), "message de contrôle illisible"},
      {"tableau JSON", framed("[1,2]"), "message de contrôle illisible"},
      {"op numérique", framed("{\"op\":5}"), "message de contrôle illisible"},
      {"imbrication profonde", framed(deep), "message de contrôle illisible"},
      {"octets quelconques", framed(std::string("\x00\xFF\xFE{\"", 5)), "message de contrôle illisible"},
      {"ids énormes", framed("{\"op\":\"presence\",\"key\":\"cle-de-test\",\"ids\":[" +
                             [] {
                               std::string s;
                               // No comma before the first entry: 700 entries and 699 commas make
                               // 2099 bytes, which keeps the whole message under the length limit.
                               for (int i = 0; i < 700; ++i) s += (i ? ",\"\"" : "\"\"");
                               return s;
                             }() +
                             "]}"),
       ""},
      {"message coupé", std::string("\x00\x40{\"op\"", 7), "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Dial(h.target);
    ASSERT_TRUE(c.has_value());
    (void)(*c)->SetDeadline(Deadline());
    ASSERT_TRUE((*c)->Write(base::AsBytes(tc.bytes)).has_value());
    if (tc.closeEarly) {
      (void)(*c)->Close();
      continue;
    }
    auto r = relay::readCtrl(**c);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (!tc.want.empty()) {
      EXPECT_EQ(r->Op, "error");
      EXPECT_NE(r->Msg.find(tc.want), std::string::npos) << r->Msg;
    } else {
      // The long list is a well-formed request and gets a normal answer, after which the
      // connection closes as it does after a refusal.
      EXPECT_EQ(r->Op, "presence");
    }
    EXPECT_TRUE(WaitClosed(**c));
  }
  // Also covers the client that left in the middle of a message, which the loop did not check: its
  // connection and its unauthenticated place must both be given back.
  EXPECT_TRUE(h.WaitFor([](const Stats& s) { return s.Connections == 0 && s.Unauthenticated == 0; }));
  // Still serving.
  auto kp = NewKeys();
  auto r = Register(h.target, kp);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reply.Op, "registered");
}

// Connects without a TLS handshake and sends a request in the clear; the relay must close the
// connection and stop counting it.
TEST(RelayTLS, PlainBytesOnTheTLSPortAreDropped) {
  Harness h(false);
  auto c = net::DialTCP(base::Context::Background(), h.target.addr, 5s);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Write(base::AsBytes(std::string("\x00\x10{\"op\":\"presence\"}", 18))).has_value());
  EXPECT_TRUE(WaitClosed(**c));
  EXPECT_TRUE(h.WaitFor([](const Stats& s) { return s.Connections == 0; }));
}

TEST(RelayTokens, TokenServesOnceAndExpires) {
  FakeTime ft;
  Harness h(true, [](Options& o) { o.timeouts.Pairing = 1s; });
  auto kp = NewKeys();
  auto j = Join(h, kp);
  ASSERT_TRUE(j.has_value()) << j.error().Message();

  auto dataWith = [&](const std::string& token) {
    auto c = Dial(h.target);
    EXPECT_TRUE(c.has_value());
    ctrl d;
    d.Op = "data";
    d.Key = h.target.key;
    d.Token = token;
    auto r = Exchange(**c, d);
    EXPECT_TRUE(r.has_value());
    return r ? *r : ctrl{};
  };
  // Used once already.
  auto again = dataWith(j->token);
  EXPECT_EQ(again.Op, "error");
  EXPECT_EQ(again.Msg, "jeton de connexion inconnu ou expiré");
  EXPECT_EQ(dataWith("").Msg, "jeton de connexion inconnu ou expiré");

  // A viewer whose agent never comes is told so when the token expires; the token is dead.
  auto v = Dial(h.target);
  ASSERT_TRUE(v.has_value());
  ctrl c = Op("connect", h.target.key);
  c.ID = secure::Fingerprint(kp.Public);
  auto answer = std::async(std::launch::async, [&] { return Exchange(**v, c); });
  auto inc = NextIncoming(*j->reg.conn);
  ASSERT_TRUE(inc.has_value());
  // The relay waits for the token's end, and says nothing before it.
  ASSERT_TRUE(ft.clock.AwaitDeadlineNear(ft.start + 1s, 0s));
  ft.clock.Advance(1s - 1ms);
  EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);
  ft.clock.Advance(1ms);
  ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Op, "error");
  EXPECT_EQ(r->Msg, "la machine " + c.ID + " n'a pas répondu à temps");
  EXPECT_EQ(dataWith(inc->Token).Msg, "jeton de connexion inconnu ou expiré");
  EXPECT_TRUE(h.WaitFor([](const Stats& s) { return s.Pending == 0; }));
}

TEST(RelayTokens, ViewerLeavingWithdrawsItsToken) {
  Harness h(true);
  auto kp = NewKeys();
  auto reg = Register(h.target, kp);
  ASSERT_TRUE(reg.has_value());
  auto v = Dial(h.target);
  ASSERT_TRUE(v.has_value());
  ctrl c = Op("connect", h.target.key);
  c.ID = secure::Fingerprint(kp.Public);
  ASSERT_TRUE(relay::writeCtrl(**v, c).has_value());
  auto inc = NextIncoming(*reg->conn);
  ASSERT_TRUE(inc.has_value());
  // Sees the count at 1 first, so that the zero awaited below is a real change and not the state
  // before the request was counted.
  ASSERT_TRUE(h.WaitFor([](const Stats& s) { return s.Pending == 1; }));
  (void)(*v)->Close();
  ASSERT_TRUE(h.WaitFor([](const Stats& s) { return s.Pending == 0; }));
  auto a = Dial(h.target);
  ASSERT_TRUE(a.has_value());
  ctrl d;
  d.Op = "data";
  d.Key = h.target.key;
  d.Token = inc->Token;
  auto r = Exchange(**a, d);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Msg, "jeton de connexion inconnu ou expiré");
}

TEST(RelayLimits, UnauthenticatedConnectionsAreCapped) {
  Harness h(true, [](Options& o) { o.limits.MaxUnauthenticated = 2; });
  std::vector<net::StreamPtr> idle;
  for (int i = 0; i < 2; ++i) {
    auto c = net::DialTCP(base::Context::Background(), h.target.addr, 5s);
    ASSERT_TRUE(c.has_value());
    idle.push_back(std::move(*c));
  }
  // Connecting succeeds before the relay has necessarily accepted, so the third client must wait
  // until both others are counted, or it could take one of their places.
  ASSERT_TRUE(h.WaitFor([](const Stats& s) { return s.Unauthenticated == 2; }));
  auto over = net::DialTCP(base::Context::Background(), h.target.addr, 5s);
  ASSERT_TRUE(over.has_value());
  // The connection over the limit is accepted by the system and then closed by the relay, so the
  // dial succeeds and only the close reveals the refusal.
  EXPECT_TRUE(WaitClosed(**over));
  EXPECT_TRUE(h.Logged("trop de connexions en attente d'authentification"));

  (void)idle[0]->Close();
  // The place is free only once the relay has noticed the close; asking earlier could run into the
  // cap again.
  ASSERT_TRUE(h.WaitFor([](const Stats& s) { return s.Unauthenticated == 1; }));
  EXPECT_EQ(h.Presence({}), std::set<std::string>{});
}

// One address cannot take every place before authentication: it gets its share (64 by default)
// and other addresses still get in, agents and viewers alike.
TEST(RelayLimits, OneAddressGetsOnlyItsShareOfUnauthenticatedPlaces) {
  FakeTime ft;
  // The idle connections must outlast the test.
  Harness h(true, [](Options& o) { o.timeouts.Request = 10min; });
  const std::size_t share = Limits{}.MaxUnauthenticatedPerAddress;
  ASSERT_LT(share, Limits{}.MaxUnauthenticated);
  std::vector<net::StreamPtr> idle;
  for (std::size_t i = 0; i < share; ++i) {
    auto c = DialFrom("127.0.0.1", h.target.addr);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    idle.push_back(std::move(*c));
  }
  ASSERT_TRUE(h.WaitFor([&](const Stats& s) { return s.Unauthenticated == share; }));
  auto over = DialFrom("127.0.0.1", h.target.addr);
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(h.Logged("trop de connexions en attente d'authentification depuis 127.0.0.1"));
  EXPECT_TRUE(WaitClosed(**over));
  EXPECT_EQ(h.srv->Snapshot().Unauthenticated, share);

  // Another address: an agent registers and a viewer sees it.
  Target other = h.target;
  other.from = "127.0.0.2";
  auto kp = NewKeys();
  auto reg = Register(other, kp);
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(reg->reply.Op, "registered") << reg->reply.Msg;
  auto v = Dial(other);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ctrl p = Op("presence", other.key);
  std::string id = secure::Fingerprint(kp.Public);
  p.IDs = {id};
  auto r = Exchange(**v, p);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->IDs, std::vector<std::string>{id});

  // A place given back is the address's to use again. (The answered viewer holds its place
  // while it may still read the answer: until its linger ends.)
  (void)idle.back()->Close();
  idle.pop_back();
  ASSERT_TRUE(ft.clock.AwaitDeadlineNear(ft.start + Timeouts{}.Linger, 0s));
  ft.clock.Advance(Timeouts{}.Linger);
  ASSERT_TRUE(h.WaitFor([&](const Stats& s) { return s.Unauthenticated == share - 1; }));
  Target again = h.target;
  again.from = "127.0.0.1";
  auto back = Dial(again);
  ASSERT_TRUE(back.has_value());
  auto r2 = Exchange(**back, Op("presence", again.key));
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_EQ(r2->Op, "presence") << r2->Msg;
}

// Sets four small limits in one relay and reaches three of them in turn: registrations, pending
// viewers per machine, then sessions. The total for pending viewers is higher than the limit per
// machine, so the latter is the one that refuses.
TEST(RelayLimits, PendingRegistrationsAndSessionsAreCapped) {
  Harness h(true, [](Options& o) {
    o.limits.MaxPending = 2;
    o.limits.MaxPendingPerMachine = 1;
    o.limits.MaxRegistrations = 2;
    o.limits.MaxSessions = 1;
  });
  auto a = NewKeys(), b = NewKeys(), c = NewKeys();
  auto ra = Register(h.target, a);
  auto rb = Register(h.target, b);
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  ASSERT_EQ(ra->reply.Op, "registered");
  ASSERT_EQ(rb->reply.Op, "registered");
  auto rc = Register(h.target, c);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(rc->reply.Op, "error");
  EXPECT_EQ(rc->reply.Msg, "relais complet : trop de machines enregistrées");
  // The same machine may still come back: it replaces itself.
  auto again = Register(h.target, b);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->reply.Op, "registered");

  // Sends the request without waiting for its answer, since the relay replies only after a pairing
  // or a refusal. The caller must keep the returned stream, because dropping it withdraws the
  // request.
  auto connect = [&](const secure::Keypair& k) {
    auto v = Dial(h.target);
    EXPECT_TRUE(v.has_value());
    ctrl m = Op("connect", h.target.key);
    m.ID = secure::Fingerprint(k.Public);
    EXPECT_TRUE(relay::writeCtrl(**v, m).has_value());
    return std::move(*v);
  };
  auto v1 = connect(a);
  // The first viewer must be counted before the second asks; otherwise either of them could be the
  // one refused.
  ASSERT_TRUE(h.WaitFor([](const Stats& s) { return s.Pending == 1; }));
  auto v2 = connect(a);  // a second viewer for the same machine
  auto r2 = ReadOne(*v2);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->Msg, "relais saturé : trop de connexions en attente, réessayez");

  // One session at a time: the first join works, the second is refused on both sides.
  auto inc1 = NextIncoming(*ra->conn);
  ASSERT_TRUE(inc1.has_value());
  auto d1 = Dial(h.target);
  ASSERT_TRUE(d1.has_value());
  ctrl d;
  d.Op = "data";
  d.Key = h.target.key;
  d.Token = inc1->Token;
  auto ok = Exchange(**d1, d);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Op, "ok");
  auto v1ok = ReadOne(*v1);
  ASSERT_TRUE(v1ok.has_value());
  EXPECT_EQ(v1ok->Op, "ok");

  // The first pair is still open and fills the only session place. This viewer is nevertheless
  // announced: the session limit applies when the token is redeemed, not when the viewer asks.
  auto v3 = connect(b);
  // Read from the newer registration, because the machine's first connection was replaced above.
  auto inc3 = NextIncoming(*again->conn);
  ASSERT_TRUE(inc3.has_value());
  auto d3 = Dial(h.target);
  ASSERT_TRUE(d3.has_value());
  d.Token = inc3->Token;
  auto refused = Exchange(**d3, d);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Op, "error");
  EXPECT_NE(refused->Msg.find("trop de sessions"), std::string::npos);
  auto v3r = ReadOne(*v3);
  ASSERT_TRUE(v3r.has_value());
  EXPECT_EQ(v3r->Op, "error");
  EXPECT_NE(v3r->Msg.find("trop de sessions"), std::string::npos);
}

// A viewer dialling from `viewer` asks for machine `id`, registered on `reg`; the agent answers
// the notice with a data connection from `agent`. The replies tell whether the relay took the
// pair.
struct Pair {
  net::StreamPtr viewer, agent;
  ctrl viewerReply, agentReply;
  bool Joined() const { return viewerReply.Op == "ok" && agentReply.Op == "ok"; }
};

base::Result<Pair> JoinOn(const Target& viewer, const Target& agent, net::Stream& reg, const std::string& id) {
  Pair p;
  auto v = Dial(viewer);
  if (!v) return base::Fail(v.error());
  p.viewer = std::move(*v);
  ctrl c = Op("connect", viewer.key);
  c.ID = id;
  (void)p.viewer->SetDeadline(Deadline());
  if (auto w = relay::writeCtrl(*p.viewer, c); !w) return base::Fail(w.error());
  auto inc = NextIncoming(reg);
  if (!inc) return base::Fail(inc.error());
  auto a = Dial(agent);
  if (!a) return base::Fail(a.error());
  p.agent = std::move(*a);
  ctrl d = Op("data", agent.key);
  d.Token = inc->Token;
  auto r = Exchange(*p.agent, d);
  if (!r) return base::Fail(r.error());
  p.agentReply = *r;
  auto vr = relay::readCtrl(*p.viewer);
  (void)p.viewer->SetDeadline(base::kNoDeadline);
  if (!vr) return base::Fail(vr.error());
  p.viewerReply = *vr;
  return p;
}

Target From(const Target& t, std::string from) {
  Target o = t;
  o.from = std::move(from);
  return o;
}

// What a hostile source holds while the test goes on.
struct Hoard {
  std::vector<Registration> regs;
  std::vector<std::string> ids;  // of regs
  std::vector<net::StreamPtr> conns;
  std::vector<Pair> pairs;

  void Register(const Target& t) {
    auto kp = NewKeys();
    auto r = testing::Register(t, kp);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->reply.Op, "registered") << r->reply.Msg;
    regs.push_back(std::move(*r));
    ids.push_back(secure::Fingerprint(kp.Public));
  }
};

// The access key is in every install code: whoever holds it may try to fill each shared
// budget of the relay. One case per budget: the hostile source (127.0.0.2, with 127.0.0.3 where
// one share cannot fill the budget) takes all it can get and ends up with its share; a machine
// on 127.0.0.4 still registers, a viewer on 127.0.0.5 still reaches it, and bytes flow.
TEST(RelayShares, OneSourceAtItsShareLeavesRoomForOthers) {
  struct Case {
    std::string name;
    std::function<void(Options&)> tweak;
    std::function<void(Harness&, Hoard&)> attack;
    std::function<std::size_t(const Stats&)> held;
    std::size_t share;  // what the hostile side holds once it is refused
  };
  const std::vector<Case> cases = {
      {"enregistrements",
       [](Options& o) {
         o.limits.MaxRegistrations = 8;
         o.limits.MaxRegistrationsPerAddress = 4;
       },
       [](Harness& h, Hoard& hoard) {
         for (int i = 0; i < 8; ++i) {
           auto r = Register(From(h.target, "127.0.0.2"), NewKeys());
           ASSERT_TRUE(r.has_value()) << r.error().Message();
           if (r->reply.Op != "registered") {
             EXPECT_EQ(r->reply.Msg, "relais complet : trop de machines enregistrées");
             return;
           }
           hoard.regs.push_back(std::move(*r));
         }
       },
       [](const Stats& s) { return s.Registrations; }, 4},
      {"visionneuses en attente",
       [](Options& o) {
         o.limits.MaxPending = 8;
         o.limits.MaxPendingPerMachine = 4;
         o.limits.MaxPendingPerAddress = 4;
         o.timeouts.Pairing = 10min;  // the hostile viewers wait as long as the test lasts
       },
       [](Harness& h, Hoard& hoard) {
         // Two machines of its own that never answer, and as many viewers for them as it gets.
         for (int m = 0; m < 2; ++m) hoard.Register(From(h.target, "127.0.0.2"));
         ASSERT_EQ(hoard.ids.size(), 2u);
         for (int i = 0; i < 8; ++i) {
           const Stats before = h.srv->Snapshot();
           auto v = Dial(From(h.target, "127.0.0.2"));
           ASSERT_TRUE(v.has_value()) << v.error().Message();
           ctrl c = Op("connect", h.target.key);
           c.ID = hoard.ids[static_cast<std::size_t>(i) % 2];
           ASSERT_TRUE(relay::writeCtrl(**v, c).has_value());
           // Taken or refused: the relay decides at once.
           ASSERT_TRUE(h.WaitFor([&](const Stats& s) { return s.Pending > before.Pending || s.Refused > before.Refused; }));
           hoard.conns.push_back(std::move(*v));
         }
       },
       [](const Stats& s) { return s.Pending; }, 4},
      {"sessions jointes inactives",
       [](Options& o) {
         o.limits.MaxSessions = 8;
         o.limits.MaxSessionsPerAddress = 4;
       },
       [](Harness& h, Hoard& hoard) {
         // A machine of its own that answers its own viewers, then nobody says anything.
         const Target hostile = From(h.target, "127.0.0.2");
         hoard.Register(hostile);
         ASSERT_EQ(hoard.ids.size(), 1u);
         for (int i = 0; i < 8; ++i) {
           auto p = JoinOn(hostile, hostile, *hoard.regs[0].conn, hoard.ids[0]);
           ASSERT_TRUE(p.has_value()) << p.error().Message();
           if (!p->Joined()) {
             EXPECT_EQ(p->viewerReply.Msg, "relais saturé : trop de sessions en cours, réessayez");
             EXPECT_EQ(p->agentReply.Msg, "relais saturé : trop de sessions en cours");
             return;
           }
           hoard.pairs.push_back(std::move(*p));
         }
       },
       [](const Stats& s) { return s.Sessions; }, 4},
      {"connexions à demi ouvertes",
       [](Options& o) {
         o.limits.MaxUnauthenticated = 8;
         o.limits.MaxUnauthenticatedPerAddress = 4;
         o.timeouts.Request = 10min;  // they say nothing for as long as the test lasts
       },
       [](Harness& h, Hoard& hoard) {
         // Two addresses at their share fill every place.
         for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
           for (int i = 0; i < 4; ++i) {
             auto c = DialFrom(from, h.target.addr);
             ASSERT_TRUE(c.has_value()) << c.error().Message();
             hoard.conns.push_back(std::move(*c));
           }
         }
         ASSERT_TRUE(h.WaitFor([](const Stats& s) { return s.Unauthenticated == 8; }));
       },
       [](const Stats& s) { return s.Unauthenticated; }, 8},
  };
  // Each case in a function of its own, so that one that fails does not hide the next.
  auto run = [](const Case& tc) {
    SCOPED_TRACE(tc.name);
    Harness h(true, tc.tweak);
    Hoard hoard;
    tc.attack(h, hoard);
    EXPECT_EQ(tc.held(h.srv->Snapshot()), tc.share);

    // Someone else: a machine registers, a viewer reaches it, bytes go both ways.
    const Target agent = From(h.target, "127.0.0.4"), viewer = From(h.target, "127.0.0.5");
    auto kp = NewKeys();
    auto reg = Register(agent, kp);
    ASSERT_TRUE(reg.has_value()) << reg.error().Message();
    ASSERT_EQ(reg->reply.Op, "registered") << reg->reply.Msg;
    auto p = JoinOn(viewer, agent, *reg->conn, secure::Fingerprint(kp.Public));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    ASSERT_TRUE(p->Joined()) << p->viewerReply.Msg << " / " << p->agentReply.Msg;
    (void)p->viewer->SetDeadline(Deadline());
    (void)p->agent->SetDeadline(Deadline());
    ASSERT_TRUE(p->viewer->Write(base::AsBytes("ping")).has_value());
    base::Bytes got(4);
    ASSERT_TRUE(net::ReadFull(*p->agent, got).has_value());
    EXPECT_EQ(base::AsText(got), "ping");
    ASSERT_TRUE(p->agent->Write(base::AsBytes("pong")).has_value());
    ASSERT_TRUE(net::ReadFull(*p->viewer, got).has_value());
    EXPECT_EQ(base::AsText(got), "pong");
  };
  for (const auto& tc : cases) run(tc);
}

// Pushing out: when every unauthenticated place is taken, a newcomer takes the oldest place of
// the source that holds the most, never one of a source that holds as little as itself.
TEST(RelayShares, FullUnauthenticatedTableMakesRoomFromTheGreediestSource) {
  Harness h(true, [](Options& o) {
    o.limits.MaxUnauthenticated = 4;
    o.limits.MaxUnauthenticatedPerAddress = 3;
    o.timeouts.Request = 10min;
  });
  std::vector<net::StreamPtr> greedy, modest;
  for (int i = 0; i < 3; ++i) {
    auto c = DialFrom("127.0.0.2", h.target.addr);
    ASSERT_TRUE(c.has_value());
    greedy.push_back(std::move(*c));
    // One at a time, so that their age is their order.
    ASSERT_TRUE(h.WaitFor([&](const Stats& s) { return s.Unauthenticated == greedy.size(); }));
  }
  auto m = DialFrom("127.0.0.3", h.target.addr);
  ASSERT_TRUE(m.has_value());
  modest.push_back(std::move(*m));
  ASSERT_TRUE(h.WaitFor([](const Stats& s) { return s.Unauthenticated == 4; }));

  // 127.0.0.4 holds nothing: 127.0.0.2's oldest goes; and so for 127.0.0.5, since 127.0.0.2
  // still holds two.
  std::vector<net::StreamPtr> newcomers;
  for (std::size_t i = 0; i < 2; ++i) {
    auto n = DialFrom(fmt::format("127.0.0.{}", 4 + i), h.target.addr);
    ASSERT_TRUE(n.has_value());
    newcomers.push_back(std::move(*n));
    EXPECT_TRUE(WaitClosed(*greedy[i])) << i;
    ASSERT_TRUE(h.WaitFor([](const Stats& s) { return s.Unauthenticated == 4; }));
  }
  EXPECT_TRUE(h.Logged("la plus ancienne de 127.0.0.2 fermée"));
  // Now every source holds one: a newcomer is refused rather than take a place that would make
  // it the greediest and start the same exchange the other way.
  const std::size_t refused = h.srv->Snapshot().Refused;
  auto o = DialFrom("127.0.0.6", h.target.addr);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(WaitClosed(**o));
  EXPECT_EQ(h.srv->Snapshot().Refused, refused + 1);
  EXPECT_EQ(h.srv->Snapshot().Unauthenticated, 4u);
  // Those that were let in are still served.
  for (net::Stream* c : {greedy[2].get(), modest[0].get(), newcomers[0].get(), newcomers[1].get()}) {
    (void)c->SetDeadline(Deadline());
    ASSERT_TRUE(relay::writeCtrl(*c, Op("presence", h.target.key)).has_value());
    auto r = relay::readCtrl(*c);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Op, "presence");
  }
}

// A joined pair must carry bytes: one that stays silent is closed once the idle limit has
// passed, while one that carries a session's keep-alives (the viewer pings every 20 s and the
// agent answers) is never cut.
TEST(RelayIdle, SilentPairsCloseAndKeepAlivesKeepThemOpen) {
  struct Case {
    std::string name;
    base::Duration every;  // a ping and its answer this often; zero: nothing
    base::Duration run;
  };
  const std::vector<Case> cases = {
      {"silencieuse", 0s, 90s},
      {"ping toutes les 20 s", 20s, 4min},
  };
  const base::Duration limit = Timeouts{}.Idle;
  ASSERT_GE(limit, 40s) << "trois pings manqués au moins";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeTime ft;
    // The registration's own keep-alive is kept out of the clock's way.
    Harness h(true, [](Options& o) {
      o.timeouts.KeepAlive = 10h;
      o.timeouts.Silence = 20h;
    });
    auto kp = NewKeys();
    auto j = Join(h, kp);
    ASSERT_TRUE(j.has_value()) << j.error().Message();
    bool closed = false;
    constexpr base::Duration kStep = 5s;
    for (base::Duration t = 0s; t <= tc.run; t += kStep) {
      const bool silent = tc.every == 0s;
      if (silent && t > limit + limit / 4) {
        // Past the limit and the check that follows it.
        EXPECT_TRUE(h.WaitFor([](const Stats& s) { return s.Sessions == 0; }));
        EXPECT_TRUE(ClosedSoon(ft, *j->viewer));
        EXPECT_TRUE(ClosedSoon(ft, *j->agent));
        EXPECT_TRUE(h.Logged("inactive depuis"));
        closed = true;
        break;
      }
      if (t < limit) {
        ASSERT_EQ(h.srv->Snapshot().Sessions, 1u) << "fermée trop tôt, à " << base::FormatDuration(t);
      }
      if (!silent && t % tc.every == 0s) {
        base::Bytes got(4);
        (void)j->viewer->SetDeadline(Deadline());
        (void)j->agent->SetDeadline(Deadline());
        ASSERT_TRUE(j->viewer->Write(base::AsBytes("ping")).has_value());
        ASSERT_TRUE(net::ReadFull(*j->agent, got).has_value()) << base::FormatDuration(t);
        ASSERT_TRUE(j->agent->Write(base::AsBytes("pong")).has_value());
        ASSERT_TRUE(net::ReadFull(*j->viewer, got).has_value()) << base::FormatDuration(t);
        (void)j->viewer->SetDeadline(base::kNoDeadline);
        (void)j->agent->SetDeadline(base::kNoDeadline);
      }
      // Time moves once both sides of the pair wait for their next check (a silent pair past
      // the limit may already be gone).
      if (!silent || t + kStep < limit) {
        ASSERT_TRUE(ft.clock.AwaitDeadlineNear(ft.clock.Now(), limit, 2)) << base::FormatDuration(t);
      }
      ft.clock.Advance(kStep);
    }
    EXPECT_EQ(closed, tc.every == 0s);
    if (tc.every > 0s) {
      EXPECT_EQ(h.srv->Snapshot().Sessions, 1u);
    }
  }
}

// A flood of refusals of one kind leaves one line per window, the next one counting those left
// out; another kind of refusal still has its own line meanwhile.
TEST(RelayLog, RefusalsAreLoggedOncePerKindAndWindow) {
  FakeTime ft;
  Harness h(true, [](Options& o) { o.limits.MaxRegistrations = 1; });
  auto count = [&](std::string_view part) {
    std::lock_guard g(h.mu);
    return std::count_if(h.lines.begin(), h.lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  auto first = Register(h.target, NewKeys());
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->reply.Op, "registered");
  for (int i = 0; i < 5; ++i) {
    auto r = Register(h.target, NewKeys());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->reply.Msg, "relais complet : trop de machines enregistrées");
  }
  // Another kind, in the same window.
  auto bad = Dial(h.target);
  ASSERT_TRUE(bad.has_value());
  auto br = Exchange(**bad, Op("presence", "mauvaise"));
  ASSERT_TRUE(br.has_value());
  EXPECT_TRUE(h.Logged("clé d'accès refusée"));
  EXPECT_EQ(h.srv->Snapshot().Refused, 5u);
  EXPECT_EQ(count("trop de machines enregistrées"), 1);

  ft.clock.Advance(10s);
  auto r = Register(h.target, NewKeys());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(h.Logged("(4 refus semblables omis en 10s)"));
  EXPECT_EQ(count("trop de machines enregistrées"), 2);
}

TEST(RelayKeepAlive, RelayPingsAndDropsSilentAgents) {
  FakeTime ft;
  Harness h(true, [](Options& o) {
    o.timeouts.KeepAlive = 50ms;
    o.timeouts.Silence = 600ms;
  });
  auto kp = NewKeys();
  auto r = Register(h.target, kp);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->reply.Op, "registered");
  // The agent says nothing: the relay keeps writing, then gives up on it.
  int pings = 0;
  for (int i = 0; i < 1000; ++i) {
    // Time moves once the relay waits for its next keep-alive.
    ASSERT_TRUE(ft.clock.AwaitDeadlineNear(ft.start + (i + 1) * 50ms, 0s));
    ft.clock.Advance(50ms);
    auto m = ReadOne(*r->conn);
    if (!m) {
      EXPECT_FALSE(m.error().Is(base::ErrorKind::timeout)) << m.error().Message();
      break;
    }
    if (m->Op == "ping") ++pings;
  }
  EXPECT_GE(pings, 2);
  EXPECT_TRUE(h.WaitFor([](const Stats& s) { return s.Registrations == 0; }));
  EXPECT_TRUE(h.Logged("muette depuis"));
}

TEST(RelayKeepAlive, PingingAgentStaysRegistered) {
  FakeTime ft;
  // The relay's own keep-alive at every step tells the test that the relay has reached that
  // moment, having read the ping written before it; and time moves only once the relay waits
  // for its next one.
  Harness h(true, [](Options& o) {
    o.timeouts.Silence = 1500ms;
    o.timeouts.KeepAlive = 100ms;
  });
  auto kp = NewKeys();
  auto r = Register(h.target, kp);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->reply.Op, "registered");
  // Three silence periods, with a ping every 100 ms.
  for (int i = 0; i < 45; ++i) {
    ASSERT_TRUE(relay::writeCtrl(*r->conn, Op("ping")).has_value());
    ASSERT_TRUE(ft.clock.AwaitDeadlineNear(ft.start + (i + 1) * 100ms, 0s));
    ft.clock.Advance(100ms);
    auto m = ReadOne(*r->conn);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    ASSERT_EQ(m->Op, "ping");
  }
  EXPECT_GE(ft.clock.Now() - ft.start, 4500ms);
  std::string id = secure::Fingerprint(kp.Public);
  EXPECT_EQ(h.Presence({id}), std::set<std::string>{id});
}

TEST(RelayDeadlines, SilentConnectionsAreClosed) {
  struct Case {
    std::string name;
    bool plain;
    bool tlsDone;  // the client finishes its handshake, then says nothing
    bool challenged;
  };
  std::vector<Case> cases = {
      {"TCP sans requête", true, false, false},
      {"TLS sans poignée de main", false, false, false},
      {"TLS sans requête", false, true, false},
      {"défi sans preuve", true, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only the step under test has a short limit, so a slow handshake elsewhere cannot trip it.
    bool handshakeStep = !tc.plain && !tc.tlsDone;
    const base::Duration limit = handshakeStep ? 300ms : tc.challenged ? 1s : 300ms;
    FakeTime ft;
    Harness h(tc.plain, [&](Options& o) {
      if (handshakeStep) {
        o.timeouts.Handshake = limit;
      } else {
        o.timeouts.Request = limit;
      }
    });
    net::StreamPtr c;
    if (tc.plain || tc.tlsDone) {
      auto d = Dial(h.target);
      ASSERT_TRUE(d.has_value()) << d.error().Message();
      c = std::move(*d);
    } else {
      auto d = net::DialTCP(base::Context::Background(), h.target.addr, 5s);
      ASSERT_TRUE(d.has_value());
      c = std::move(*d);
    }
    if (tc.challenged) {
      auto kp = NewKeys();
      ctrl a = Op("agent", h.target.key);
      a.Pub = secure::EncodeKey(kp.Public);
      auto ch = Exchange(*c, a);
      ASSERT_TRUE(ch.has_value());
      ASSERT_EQ(ch->Op, "challenge");
    }
    // The relay waits for the step's limit and keeps the connection until the clock passes it.
    ASSERT_TRUE(ft.clock.AwaitDeadlineNear(ft.start + limit, 0s));
    ft.clock.Advance(limit - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(h.srv->Snapshot().Connections, 1u);
    ft.clock.Advance(1ms);
    EXPECT_TRUE(ClosedSoon(ft, *c));
    EXPECT_TRUE(h.WaitFor([](const Stats& s) { return s.Connections == 0 && s.Unauthenticated == 0; }));
  }
}

// Stops the relay with a registration, both ends of a session and an idle connection open, so that
// each kind of connection is seen to close.
TEST(RelayStop, StopClosesEveryConnection) {
  Harness h(false);
  auto kp = NewKeys();
  auto j = Join(h, kp);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  auto idle = Dial(h.target);
  ASSERT_TRUE(idle.has_value());
  h.srv->Stop();
  EXPECT_TRUE(WaitClosed(*j->reg.conn));
  EXPECT_TRUE(WaitClosed(*j->viewer));
  EXPECT_TRUE(WaitClosed(*j->agent));
  EXPECT_TRUE(WaitClosed(**idle));
  // Read without polling: by now the relay must already have let go of every connection.
  EXPECT_EQ(h.srv->Snapshot().Connections, 0u);
  // The listening socket must be gone too, so a new client cannot connect to the old port.
  auto late = net::DialTCP(base::Context::Background(), h.target.addr, 5s);
  EXPECT_FALSE(late.has_value());
}

// Each bad setting must make the start fail with a message naming the problem, not leave a relay
// running with it.
TEST(RelayStart, BadSettingsAreReported) {
  struct Case {
    std::string name;
    std::function<void(Options&)> tweak;
    std::string addr;
    std::string want;
  };
  // The foreign key is a valid one taken from another certificate, so it can be read and only the
  // comparison with the certificate can reject it.
  std::vector<Case> cases = {
      {"certificat absent", [](Options& o) { o.CertPEM.clear(); }, "127.0.0.1:0", "certificat TLS illisible"},
      {"clé étrangère", [](Options& o) { o.KeyPEM = net::GenerateSelfSigned(std::vector<std::string>{"x"})->keyPEM; },
       "127.0.0.1:0", "la clé TLS ne correspond pas au certificat"},
      {"adresse sans port", {}, "127.0.0.1", "adresse d'écoute invalide"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o;
    o.CertPEM = Cert().certPEM;
    o.KeyPEM = Cert().keyPEM;
    // The case about the address has no tweak, and calling an empty std::function throws.
    if (tc.tweak) tc.tweak(o);
    Server s(o);
    auto st = s.Start(tc.addr);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find(tc.want), std::string::npos) << st.error().Message();
  }
  // A port already taken.
  Harness h(true);
  // The harness above keeps its port for the rest of the test, so binding the same address again
  // must fail.
  Options o;
  o.PlainTCP = true;
  Server s(o);
  auto st = s.Start(h.target.addr);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("écoute sur"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace lv::relayserver
