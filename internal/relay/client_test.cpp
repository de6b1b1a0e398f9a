// The relay client against the real relay service on the loopback address (TLS with a pin, and
// plain TCP), and against small relays scripted by hand in the test for what a well-behaved
// relay never does.
#include "internal/base/base64.h"
#include "internal/relay/client.h"

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/relay/proof.h"
#include "internal/relay/wire.h"
#include "internal/relayserver/server.h"
#include "internal/relayserver/testrelay_test.h"
#include "internal/secure/identity.h"

namespace lv::relay {
namespace {

using namespace std::chrono_literals;

// It bounds waits on signals, futures and queues as well as the deadlines of test reads and
// scripted connections, so a step that hangs becomes a failed test.
constexpr auto kWait = 20s;  // no single wait in these tests lasts longer
constexpr const char* kAccessKey = "cle-de-test";

// gtest allows ASSERT_* in void functions only, hence EXPECT here and a default pair on failure,
// which avoids dereferencing an empty result.
secure::Keypair NewKeys() {
  auto k = secure::GenerateKeypair();
  EXPECT_TRUE(k.has_value());
  return k ? *k : secure::Keypair{};
}

// The fixed seed makes the same bytes come out on every run, so a failure can be repeated. The low
// 8 bits of each generator output are kept.
base::Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  base::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Fills `n` bytes from the stream within the test's bound.
base::Result<base::Bytes> ReadN(net::Stream& s, std::size_t n) {
  (void)s.SetReadDeadline(base::Clock::now() + kWait);
  base::Bytes out(n);
  // An early return leaves the deadline set on the stream; it is lifted after a full read, so that
  // later use of the connection is not cut short.
  if (auto st = net::ReadFull(s, out); !st) return base::Fail(st.error());
  (void)s.SetReadDeadline(base::kNoDeadline);
  return out;
}

// ---- the real relay service ----

struct RealRelay : relayserver::testing::TestRelay {
  // Tests reach the relay through the inherited ep. The relay is built with kAccessKey, which is
  // why changing ep.Key is enough to provoke a refusal.
  explicit RealRelay(bool plain) : TestRelay(plain, kAccessKey) {}
};

// An agent kept registered by Register on its own task until the test cancels it.
struct RegisteredAgent {
  secure::Keypair keys = NewKeys();
  // Owns the bytes that the options' proofKey span points to, so it must live as long as the
  // registration task.
  base::Bytes proofKey;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  base::BoundedQueue<Incoming> queue{16};
  // Atomic because the registration task increments it while the test thread reads it.
  std::atomic<int> callbacks{0};
  // Closed by the callback; tests wait on it before they count on the relay knowing this agent.
  base::Signal registered;
  // Declared last, so it is destroyed first, while the members the task uses still exist.
  std::future<base::Error> result;

  // The member initializers, key generation included, have run before the body starts the task.
  // The task keeps `this`, so the object must stay where it was built.
  explicit RegisteredAgent(const Endpoint& ep, registerOptions o = {}, base::Bytes wrongKey = {})
      : proofKey(std::move(wrongKey)) {
    // The span must refer to the member, not to wrongKey, which has been moved from and dies with
    // the constructor. With no wrongKey it stays empty, as in the default options.
    o.proofKey = proofKey;
    // The endpoint and the options are captured by value because the task outlives the
    // constructor's parameters.
    result = std::async(std::launch::async, [this, ep, o] {
      return registerWith(ep, ctx, queue, keys.Private, keys.Public,
                          [this] {
                            // Counting comes before the signal, so a test woken by `registered`
                            // already reads 1.
                            ++callbacks;
                            registered.Close();
                          },
                          o);
    });
  }
  ~RegisteredAgent() {
    // Cancelling must come before the wait: a healthy registration does not end by itself, and the
    // destructor would block on it. The future is no longer valid once Ended() has taken its
    // value, and waiting on it then would be undefined, hence the check.
    ctx.Cancel();
    if (result.valid()) result.wait();
  }
  std::string ID() const { return secure::Fingerprint(keys.Public); }
  // The reason Register returned, if it did within the bound.
  std::optional<base::Error> Ended() {
    if (result.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    // get() empties the future, so Ended() can deliver the reason once; a second call would wait
    // on an invalid future. An empty optional means the registration was still running after
    // kWait.
    return result.get();
  }
};

// The parameter is the relay's `plain` flag: false runs a test over TLS, true over plain TCP.
class RelayClientTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Transport, RelayClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("TCP") : std::string("TLS"); });

// Follows one session from end to end: registration, presence, the notice to the agent, both
// halves joined, traffic both ways, closing, then cancellation. The registration stays up
// throughout, since the data travels on a connection of its own.
TEST_P(RelayClientTest, ViewerJoinedToAgentBothWays) {
  RealRelay relay(GetParam());
  RegisteredAgent agent(relay.ep);
  ASSERT_TRUE(agent.registered.WaitFor(kWait));
  EXPECT_EQ(agent.callbacks.load(), 1);

  auto online = Presence(relay.ep, base::Context::Background(), {agent.ID()});
  ASSERT_TRUE(online.has_value()) << online.error().Message();
  EXPECT_EQ(*online, (std::map<std::string, bool>{{agent.ID(), true}}));

  // Connect gets its own task because this thread has to play the agent meanwhile: it takes the
  // notice and opens the data connection the viewer is waiting for.
  auto viewer = std::async(std::launch::async, [&] { return Connect(relay.ep, base::Context::Background(), agent.ID()); });
  auto notice = agent.queue.PopFor(kWait);
  ASSERT_TRUE(notice.has_value());
  // Open receives no endpoint besides the notice, so the notice must carry the one the agent
  // registered with, access key included.
  EXPECT_EQ(notice->Relay, relay.ep);
  EXPECT_FALSE(notice->Token.empty());
  EXPECT_FALSE(notice->From.empty());

  auto data = Open(*notice, base::Context::Background());
  ASSERT_TRUE(data.has_value()) << data.error().Message();
  ASSERT_EQ(viewer.wait_for(kWait), std::future_status::ready);
  auto joined = viewer.get();
  ASSERT_TRUE(joined.has_value()) << joined.error().Message();

  // Enough bytes each way to cross several TLS records and socket buffers at once.
  base::Bytes up = RandomBytes(300000, 1), down = RandomBytes(200000, 2);
  // Both writes run on their own tasks while this thread reads. Payloads of this size may not fit
  // in the buffers on the way, and two ends that both wrote before reading could block each other
  // for good.
  auto sendUp = std::async(std::launch::async, [&] { return (*joined)->Write(up); });
  auto sendDown = std::async(std::launch::async, [&] { return (*data)->Write(down); });
  auto atAgent = ReadN(**data, up.size());
  auto atViewer = ReadN(**joined, down.size());
  // The writers are collected after the reads, because a write may need the other end to drain
  // before it can finish.
  ASSERT_TRUE(sendUp.get().has_value());
  ASSERT_TRUE(sendDown.get().has_value());
  ASSERT_TRUE(atAgent.has_value()) << atAgent.error().Message();
  ASSERT_TRUE(atViewer.has_value()) << atViewer.error().Message();
  EXPECT_EQ(*atAgent, up);
  EXPECT_EQ(*atViewer, down);

  // The agent going away ends the viewer's stream.
  (void)(*data)->Close();
  std::array<std::uint8_t, 16> buf{};
  (void)(*joined)->SetReadDeadline(base::Clock::now() + kWait);
  auto end = (*joined)->Read(buf);
  ASSERT_FALSE(end.has_value());
  // A time-out here would mean that the agent's close never reached the viewer. Which other error
  // ends the stream is left open.
  EXPECT_FALSE(end.error().Is(base::ErrorKind::timeout));

  // Cancelling ends a registration that waits for notices at once, with the cancellation.
  agent.ctx.Cancel();
  auto why = agent.Ended();
  ASSERT_TRUE(why.has_value());
  EXPECT_TRUE(why->Is(base::ErrorKind::canceled)) << why->Message();
  EXPECT_EQ(agent.callbacks.load(), 1);
}

// The agent announces its own public key but computes the proof with another private key, so its
// shared secret differs from the relay's and the codes cannot match. The refusal must arrive
// before the callback has run.
TEST_P(RelayClientTest, ProofWithAnotherKeyIsRefused) {
  RealRelay relay(GetParam());
  auto other = NewKeys();
  RegisteredAgent agent(relay.ep, {}, base::Bytes(other.Private.begin(), other.Private.end()));
  auto why = agent.Ended();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->Message(), "relais : preuve d'enregistrement invalide");
  EXPECT_EQ(agent.callbacks.load(), 0);
  auto online = Presence(relay.ep, base::Context::Background(), {agent.ID()});
  ASSERT_TRUE(online.has_value()) << online.error().Message();
  // A machine that is not registered is absent from the map rather than present with false, so the
  // refused agent leaves it empty.
  EXPECT_TRUE(online->empty());
}

TEST_P(RelayClientTest, RefusalsCarryTheRelaysWords) {
  RealRelay relay(GetParam());
  Endpoint wrongKey = relay.ep;
  wrongKey.Key = "pas-la-bonne";
  // A well-formed identifier whose keys are thrown away at once, so no agent can be registered
  // under it.
  std::string unknown = secure::Fingerprint(NewKeys().Public);
  auto bg = base::Context::Background();

  // The expected texts also fix the prefixes: Connect and Presence name the relay's address,
  // Register says "relais : " without it, and Open returns the relay's words bare.
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"connect to a machine that is not registered",
       [&] { return Connect(relay.ep, bg, unknown).error().Message(); },
       fmt::format("relais {} : machine {} hors ligne sur ce relais", relay.ep.Addr, unknown)},
      {"connect with the wrong access key", [&] { return Connect(wrongKey, bg, unknown).error().Message(); },
       fmt::format("relais {} : clé d'accès au relais refusée", relay.ep.Addr)},
      {"presence with the wrong access key",
       [&] { return Presence(wrongKey, bg, {unknown}).error().Message(); },
       fmt::format("relais {} : clé d'accès au relais refusée", relay.ep.Addr)},
      {"data for a token the relay never gave",
       [&] { return Open(Incoming{relay.ep, "jeton-invente", ""}, bg).error().Message(); },
       "jeton de connexion inconnu ou expiré"},
      {"registration with the wrong access key",
       [&] {
         base::BoundedQueue<Incoming> q(16);
         auto kp = NewKeys();
         return Register(wrongKey, bg, q, kp.Private, kp.Public).Message();
       },
       "relais : clé d'accès au relais refusée"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

TEST_P(RelayClientTest, PresenceOfManyMachines) {
  RealRelay relay(GetParam());
  // Each agent makes its own keys, so the relay sees two separate machines.
  RegisteredAgent a(relay.ep), b(relay.ep);
  ASSERT_TRUE(a.registered.WaitFor(kWait));
  ASSERT_TRUE(b.registered.WaitFor(kWait));
  std::vector<std::string> ids;
  // 250 identifiers make batches of 100, 100 and 50. Index 3 falls in the first and 230 in the
  // third (200 to 249), so the result is right only if the answers of several batches are merged.
  for (int i = 0; i < 250; ++i) ids.push_back(secure::Fingerprint(NewKeys().Public));
  ids[3] = a.ID();    // first batch
  ids[230] = b.ID();  // last batch
  auto online = Presence(relay.ep, base::Context::Background(), ids);
  ASSERT_TRUE(online.has_value()) << online.error().Message();
  EXPECT_EQ(*online, (std::map<std::string, bool>{{a.ID(), true}, {b.ID(), true}}));
}

// ---- relays scripted by hand ----

// A plain TCP relay that runs `script` on every connection it accepts, each on its own task,
// and closes the connection when the script returns.
class ScriptedRelay {
 public:
  using Script = std::function<void(net::Stream&, int index)>;

  explicit ScriptedRelay(Script script) : script_(std::move(script)) {
    // Port 0 lets the system pick a free port; Ep() reads the real one back from the listener.
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    ln_ = std::move(*l);
    acceptor_ = std::thread([this] {
      // The loop normally ends when Accept fails after the destructor has closed the listener; 64
      // caps the connections one test can make.
      for (int i = 0; i < 64; ++i) {
        auto c = ln_->Accept();
        if (!c) return;
        // Shared between conns_ and the worker, so the destructor can close a stream whose script
        // is still blocked on it.
        std::shared_ptr<net::Stream> s(std::move(*c));
        (void)s->SetDeadline(base::Clock::now() + kWait);
        // Held until the connection is counted. The worker starts under this lock, so a client
        // that has already been answered cannot read a count that misses its connection.
        std::lock_guard lk(mu_);
        conns_.push_back(s);
        workers_.emplace_back([this, s, i] {
          // All workers call the same script object, possibly at once, so a script must guard
          // whatever it shares between connections or with the test.
          script_(*s, i);
          (void)s->Close();
        });
        ++accepted_;
      }
    });
  }
  ~ScriptedRelay() {
    (void)ln_->Close();
    // The order matters: closing the listener ends Accept, and joining the acceptor guarantees
    // that no further worker appears. Closing the streams then wakes scripts blocked in a read,
    // and after that the workers can be joined.
    acceptor_.join();
    // Kept during the joins, so a script must not call Accepted(), which takes the same mutex and
    // would deadlock here.
    std::lock_guard lk(mu_);
    for (auto& s : conns_) (void)s->Close();
    for (auto& w : workers_) w.join();
  }
  Endpoint Ep(std::string key = "") const { return Endpoint{"tcp://" + ln_->Addr(), "", std::move(key)}; }
  int Accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }

 private:
  Script script_;
  std::unique_ptr<net::Listener> ln_;
  std::thread acceptor_;
  // Guards conns_, workers_ and accepted_, which the acceptor thread fills while the test thread
  // may be reading.
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Stream>> conns_;
  std::vector<std::thread> workers_;
  int accepted_ = 0;
};

// One control message as it came on the wire.
std::string ReadRawCtrl(net::Stream& s) {
  // A message is preceded by its length in two bytes, high byte first: 1 and 4 announce 256 + 4 =
  // 260 bytes. A failed read gives "", which then shows up as a mismatch in the comparisons of raw
  // text.
  std::uint8_t len[2];
  if (!net::ReadFull(s, len)) return "";
  std::string body(static_cast<std::size_t>(len[0] << 8 | len[1]), '\0');
  if (!net::ReadFull(s, std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()))) return "";
  return body;
}

// Scripts ignore the result: the client may already have gone, and the tests judge what the client
// returned.
bool Send(net::Stream& s, const ctrl& m) { return writeCtrl(s, m).has_value(); }

ctrl Msg(std::string op, std::string msg = "") {
  ctrl m;
  m.Op = std::move(op);
  m.Msg = std::move(msg);
  return m;
}

// Reads until the peer closes or the script's deadline passes.
void UntilClosed(net::Stream& s) {
  std::uint8_t buf[256];
  // The cap keeps a peer that goes on sending from holding the script forever; what arrives is
  // discarded.
  for (int i = 0; i < 100000; ++i) {
    if (!s.Read(buf)) return;
  }
}

// What the agent said during a scripted registration.
struct Seen {
  // Guards the fields below, written by the script's worker and read by the test thread.
  std::mutex mu;
  std::string hello;      // the "agent" message, raw
  bool proofOK = false;   // the proof checked out against the challenge
  std::vector<std::string> later;  // raw messages after "registered"
  void Later(std::string m) {
    std::lock_guard lk(mu);
    later.push_back(std::move(m));
  }
};

// The relay's side of a registration up to the challenge: reads "agent", sends `challenge`.
// Returns the agent's public key as it announced it.
secure::Key Challenge(net::Stream& s, Seen& seen, const ctrl& challenge) {
  std::string hello = ReadRawCtrl(s);
  auto m = decodeCtrl(hello);
  {
    std::lock_guard lk(seen.mu);
    seen.hello = hello;
  }
  Send(s, challenge);
  // The failed result gives both branches the same type, and its text is not used. An unreadable
  // key yields a default Key, so the script goes on and the proof check decides.
  auto pub = m ? secure::DecodeKey(m->Pub) : base::Result<secure::Key>(base::Fail("?"));
  return pub ? *pub : secure::Key{};
}

// A complete, correct registration: fresh ephemeral key and nonce, proof checked, "registered".
void AcceptRegistration(net::Stream& s, Seen& seen) {
  // The relay combines its ephemeral private key with the agent's public key, the agent the
  // reverse, and both reach the same secret. The proof is a code over that secret, the nonce and
  // the agent's public key.
  auto eph = NewKeys();
  base::Bytes nonce = RandomBytes(24, 7);
  ctrl ch;
  ch.Op = "challenge";
  ch.Eph = secure::EncodeKey(eph.Public);
  ch.Nonce = secure::EncodeKey(nonce);
  secure::Key pub = Challenge(s, seen, ch);
  auto proof = readCtrl(s);
  base::Bytes mac;
  auto shared = x25519(eph.Private, pub);
  // The order of the conditions matters: the results are tested before they are dereferenced, and
  // DecodeBase64 fills mac before the comparison reads it.
  bool ok = proof && proof->Op == "proof" && shared && base::DecodeBase64(proof->MAC, mac) &&
            mac == proofMAC(*shared, nonce, pub);
  {
    std::lock_guard lk(seen.mu);
    seen.proofOK = ok;
  }
  // Sent even when the proof is wrong; the verdict is in proofOK alone, so tests have to check it.
  // It is stored first, so it is there once the client has seen "registered".
  Send(s, Msg("registered"));
}

TEST(RelayClientScripted, RegistrationEndings) {
  auto agentKeys = NewKeys();
  base::Bytes shortKey = RandomBytes(16, 3);
  base::Bytes zeroKey(32, 0);
  // Makes the same call the client is expected to make, so the test requires the key-agreement
  // error to come through unchanged without spelling out its text.
  auto agreementError = [&](const base::Bytes& eph) { return x25519(agentKeys.Private, eph).error().Message(); };
  // Each malformed challenge has one bad field: "AAAA" is valid base64, while "AAA" lacks the
  // fourth character of its group. That way the case shows which field was rejected.
  auto challengeWith = [](std::string eph, std::string nonce) {
    ctrl c;
    c.Op = "challenge";
    c.Eph = std::move(eph);
    c.Nonce = std::move(nonce);
    return c;
  };
  std::string goodEph = secure::EncodeKey(NewKeys().Public);

  struct Case {
    const char* name;
    std::function<void(net::Stream&, Seen&)> relay;
    std::string want;  // exact message; empty when only the kind matters
    base::ErrorKind kind;
    // 1 for the cases that go through AcceptRegistration, 0 for those that end before
    // "registered".
    int callbacks;
  } cases[] = {
      {"refused instead of challenged", [](net::Stream& s, Seen& seen) { Challenge(s, seen, Msg("error", "relais plein")); },
       "relais : relais plein", base::ErrorKind::other, 0},
      {"ephemeral key not base64",
       [&](net::Stream& s, Seen& seen) { Challenge(s, seen, challengeWith("pas*du*base64", "AAAA")); },
       "relais : défi invalide", base::ErrorKind::other, 0},
      {"nonce not base64", [&](net::Stream& s, Seen& seen) { Challenge(s, seen, challengeWith(goodEph, "AAA")); },
       "relais : défi invalide", base::ErrorKind::other, 0},
      {"ephemeral key of 16 bytes",
       [&](net::Stream& s, Seen& seen) { Challenge(s, seen, challengeWith(secure::EncodeKey(shortKey), "AAAA")); },
       agreementError(shortKey), base::ErrorKind::other, 0},
      {"ephemeral key of low order",
       [&](net::Stream& s, Seen& seen) { Challenge(s, seen, challengeWith(secure::EncodeKey(zeroKey), "AAAA")); },
       agreementError(zeroKey), base::ErrorKind::other, 0},
      {"proof answered with something else",
       [&](net::Stream& s, Seen& seen) {
         // The empty nonce must be accepted as a challenge: the case expects the text of the
         // second answer, which the client reads only after sending its proof.
         Challenge(s, seen, challengeWith(goodEph, ""));
         (void)readCtrl(s);
         Send(s, Msg("peut-etre", "non"));
       },
       "relais : non", base::ErrorKind::other, 0},
      {"unknown ops ignored, then the relay's error notice",
       [](net::Stream& s, Seen& seen) {
         AcceptRegistration(s, seen);
         // Neither this message's text nor the ping may end the registration; the reason returned
         // has to be the third message's.
         Send(s, Msg("bizarre", "à ignorer"));
         Send(s, Msg("ping"));
         Send(s, Msg("error", "arrêt du relais"));
         // Keeping the connection open leaves the error notice, not an end of stream, as what ends
         // the registration.
         UntilClosed(s);
       },
       "relais : arrêt du relais", base::ErrorKind::other, 1},
      {"relay closes while registered",
       [](net::Stream& s, Seen& seen) { AcceptRegistration(s, seen); }, "", base::ErrorKind::eof, 1},
      {"relay goes silent while registered",
       [](net::Stream& s, Seen& seen) {
         AcceptRegistration(s, seen);
         UntilClosed(s);
       },
       "", base::ErrorKind::timeout, 1},
      {"relay silent during the exchange",
       [](net::Stream& s, Seen& seen) {
         // Held until the script sees its connection end, so the test's own lock on seen.mu
         // further down waits for that too.
         std::lock_guard lk(seen.mu);
         seen.hello = ReadRawCtrl(s);
         UntilClosed(s);
       },
       "", base::ErrorKind::timeout, 0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the relay, whose destructor joins the scripts, so they cannot outlive what
    // they write to.
    Seen seen;
    ScriptedRelay relay([&](net::Stream& s, int) { c.relay(s, seen); });
    base::BoundedQueue<Incoming> q(16);
    int callbacks = 0;
    registerOptions o;
    o.silence = 300ms;  // what 90 s are to a real registration
    // Besides making the silent case short, this must leave enough time for the complete exchanges
    // of the accepted cases.
    o.exchange = 300ms;
    // An hour keeps keep-alives out of these short runs.
    o.ping = 1h;
    base::Error why = registerWith(relay.Ep(), base::Context::Background(), q, agentKeys.Private, agentKeys.Public,
                                   [&] { ++callbacks; }, o);
    if (!c.want.empty()) {
      EXPECT_EQ(why.Message(), c.want);
    }
    EXPECT_TRUE(why.Is(c.kind)) << why.Message();
    EXPECT_EQ(callbacks, c.callbacks);
    std::lock_guard lk(seen.mu);
    // No access key: no "key" field at all.
    EXPECT_EQ(seen.hello, fmt::format(R"({{"op":"agent","pub":"{}","v":1}})", secure::EncodeKey(agentKeys.Public)));
    if (c.callbacks > 0) {
      EXPECT_TRUE(seen.proofOK);
    }
  }
}

TEST(RelayClientScripted, KeepAliveAndAccessKey) {
  Seen seen;
  ScriptedRelay relay([&](net::Stream& s, int) {
    AcceptRegistration(s, seen);
    // The notice that ends the registration is sent after three messages have come in, so a client
    // that pinged once and stopped would not get this far.
    for (int i = 0; i < 3; ++i) seen.Later(ReadRawCtrl(s));
    Send(s, Msg("error", "assez"));
    UntilClosed(s);
  });
  auto kp = NewKeys();
  base::BoundedQueue<Incoming> q(16);
  registerOptions o;
  o.ping = 10ms;
  base::Error why = registerWith(relay.Ep("cle-1"), base::Context::Background(), q, kp.Private, kp.Public, {}, o);
  EXPECT_EQ(why.Message(), "relais : assez");
  std::lock_guard lk(seen.mu);
  EXPECT_TRUE(seen.proofOK);
  EXPECT_EQ(seen.hello, fmt::format(R"({{"op":"agent","key":"cle-1","pub":"{}","v":1}})", secure::EncodeKey(kp.Public)));
  EXPECT_EQ(seen.later, (std::vector<std::string>(3, R"({"op":"ping"})")));
}

TEST(RelayClientScripted, NoticeDroppedWhenSixteenWait) {
  ScriptedRelay relay([](net::Stream& s, int) {
    Seen seen;
    AcceptRegistration(s, seen);
    // One notice more than the queue holds, and no one pops while Register runs. The newcomer is
    // dropped rather than the oldest: t0 to t15 stay, in order, and t16 is lost.
    for (int i = 0; i < 17; ++i) {
      ctrl n;
      n.Op = "incoming";
      n.Token = fmt::format("t{}", i);
      n.From = fmt::format("192.0.2.{}:4000", i);
      Send(s, n);
    }
    // It follows the notices on the same connection, so once Register returns with it, all 17 have
    // been dealt with and the queue can be examined.
    Send(s, Msg("error", "fin"));
    UntilClosed(s);
  });
  auto kp = NewKeys();
  base::BoundedQueue<Incoming> q(16);
  base::Error why = Register(relay.Ep(), base::Context::Background(), q, kp.Private, kp.Public);
  EXPECT_EQ(why.Message(), "relais : fin");
  ASSERT_EQ(q.Size(), 16u);
  for (int i = 0; i < 16; ++i) {
    auto n = q.TryPop();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->Relay, relay.Ep());
    EXPECT_EQ(n->Token, fmt::format("t{}", i));
    EXPECT_EQ(n->From, fmt::format("192.0.2.{}:4000", i));
  }
}

TEST(RelayClientScripted, CancellationEndsRegisterAtOnce) {
  // With the real limits (20 s exchange, 90 s silence), only the cancellation can end these.
  struct Case {
    const char* name;
    bool registered;
  } cases[] = {{"waiting for the challenge", false}, {"waiting for notices", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Signal reached;
    ScriptedRelay relay([&](net::Stream& s, int) {
      Seen seen;
      if (c.registered) {
        AcceptRegistration(s, seen);
      } else {
        (void)ReadRawCtrl(s);
      }
      // Signals that the script has reached the wanted point. In the registered case the client
      // may not have read "registered" yet, but cancellation must end it either way.
      reached.Close();
      // The relay keeps its end open, so an end of stream cannot be taken for the effect of the
      // cancellation.
      UntilClosed(s);
    });
    auto kp = NewKeys();
    base::BoundedQueue<Incoming> q(16);
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto result = std::async(std::launch::async, [&] { return Register(relay.Ep(), ctx, q, kp.Private, kp.Public); });
    ASSERT_TRUE(reached.WaitFor(kWait));
    ctx.Cancel();
    ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
    base::Error why = result.get();
    EXPECT_TRUE(why.Is(base::ErrorKind::canceled)) << why.Message();
  }
}

TEST(RelayClientScripted, DataAndConnectRequests) {
  // Every request is answered "ok" followed at once, in the same write, by the first bytes of
  // the other side; those bytes must be left for the session.
  std::mutex mu;
  std::vector<std::string> requests;
  ScriptedRelay relay([&](net::Stream& s, int) {
    std::string req = ReadRawCtrl(s);
    {
      std::lock_guard lk(mu);
      requests.push_back(req);
    }
    std::string okMsg = encodeCtrl(Msg("ok"));
    // The length prefix is built by hand, which works for messages of up to 255 bytes: {"op":"ok"}
    // has 11, giving the bytes 0 and 11. The braces make a string of two characters; parentheses
    // would mean a count and a fill character.
    std::string out = std::string{char(0), char(okMsg.size())} + okMsg + "premiers octets";
    (void)s.Write(base::AsBytes(out));
    UntilClosed(s);
  });
  std::string id = "ABCD-EFGH-JKLM-NPQR";

  auto viaOpen = Open(Incoming{relay.Ep(), "jeton-1", "ailleurs"}, base::Context::Background());
  ASSERT_TRUE(viaOpen.has_value()) << viaOpen.error().Message();
  auto viaConnect = Connect(relay.Ep(), base::Context::Background(), id);
  ASSERT_TRUE(viaConnect.has_value()) << viaConnect.error().Message();
  for (auto* s : {viaOpen->get(), viaConnect->get()}) {
    // "premiers octets" is 15 bytes long. A client that read past the end of the "ok" message and
    // dropped the surplus would leave this read short.
    auto first = ReadN(*s, 15);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(base::AsText(*first), "premiers octets");
  }
  std::lock_guard lk(mu);
  // Open has returned before Connect starts, so the order is fixed. The raw text also shows that
  // "connect" announces a version and "data" does not.
  EXPECT_EQ(requests, (std::vector<std::string>{R"({"op":"data","token":"jeton-1"})",
                                                R"({"op":"connect","id":"ABCD-EFGH-JKLM-NPQR","v":1})"}));
}

TEST(RelayClientScripted, DataAndConnectRefusals) {
  struct Case {
    const char* name;
    std::function<void(net::Stream&)> relay;
    // The same answer seen by both calls: Open gives it bare, Connect behind the relay's address,
    // which replaces the {} when the texts are compared.
    std::string openWant, connectWant;
    base::ErrorKind kind;
  };
  std::vector<Case> cases = {
      {"refusal with a message", [](net::Stream& s) {
         (void)ReadRawCtrl(s);
         Send(s, Msg("error", "trop tard"));
       },
       "trop tard", "relais {} : trop tard", base::ErrorKind::other},
      {"refusal without a message", [](net::Stream& s) {
         (void)ReadRawCtrl(s);
         // With no "msg" the refusal still counts as an error: Open's text is empty and Connect's
         // stops after the prefix.
         Send(s, Msg("nope"));
       }, "",
       "relais {} : ", base::ErrorKind::other},
      {"relay closes without answering", [](net::Stream& s) { (void)ReadRawCtrl(s); }, "fin de flux",
       "relais {} : fin de flux", base::ErrorKind::eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay([&](net::Stream& s, int) { c.relay(s); });
    auto o = Open(Incoming{relay.Ep(), "t", ""}, base::Context::Background());
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().Message(), c.openWant);
    EXPECT_TRUE(o.error().Is(c.kind));
    auto v = Connect(relay.Ep(), base::Context::Background(), "ABCD-EFGH-JKLM-NPQR");
    ASSERT_FALSE(v.has_value());
    // fmt::runtime is needed because the format text comes from the table and cannot be checked at
    // compile time.
    EXPECT_EQ(v.error().Message(), fmt::format(fmt::runtime(c.connectWant), relay.Ep().Addr));
    EXPECT_TRUE(v.error().Is(c.kind));
  }
}

TEST(RelayClientScripted, PresenceInBatchesOfAHundred) {
  std::mutex mu;
  std::vector<ctrl> asked;
  ScriptedRelay relay([&](net::Stream& s, int) {
    auto req = readCtrl(s);
    if (!req) return;
    {
      std::lock_guard lk(mu);
      asked.push_back(*req);
    }
    // Every fifth identifier asked is registered, and one nobody asked about.
    ctrl reply;
    reply.Op = "presence";
    // A batch of 100 yields 20 identifiers and the last one of 50 yields 10. The extra one comes
    // back in all three replies but takes one place in the map, which ends with 51 entries.
    for (std::size_t i = 0; i < req->IDs.size(); i += 5) reply.IDs.push_back(req->IDs[i]);
    reply.IDs.push_back("PAS-DEMANDE");
    Send(s, reply);
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(fmt::format("ID-{:03}", i));
  auto online = Presence(relay.Ep("cle"), base::Context::Background(), ids);
  ASSERT_TRUE(online.has_value()) << online.error().Message();

  std::map<std::string, bool> want{{"PAS-DEMANDE", true}};
  for (int i : {0, 100, 200})
    for (int j = i; j < std::min(i + 100, 250); j += 5) want[ids[j]] = true;
  EXPECT_EQ(*online, want);
  EXPECT_EQ(relay.Accepted(), 3);
  std::lock_guard lk(mu);
  // An ASSERT, because the checks below index the three requests directly.
  ASSERT_EQ(asked.size(), 3u);
  std::vector<std::string> all;
  for (const auto& a : asked) {
    EXPECT_EQ(a.Op, "presence");
    EXPECT_EQ(a.Key, "cle");
    EXPECT_EQ(a.V, 1);
    all.insert(all.end(), a.IDs.begin(), a.IDs.end());
  }
  EXPECT_EQ(asked[0].IDs.size(), 100u);
  EXPECT_EQ(asked[1].IDs.size(), 100u);
  EXPECT_EQ(asked[2].IDs.size(), 50u);
  EXPECT_EQ(all, ids);  // in list order, each once
}

TEST(RelayClientScripted, PresenceFailures) {
  // An empty list asks nobody, not even an address where nothing listens.
  auto dead = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(dead.has_value());
  // The address is taken while the listener is open and used after it is closed, so a dial to it
  // should fail. The call with one identifier confirms that, which shows the empty list succeeded
  // without dialling.
  Endpoint nowhere{"tcp://" + (*dead)->Addr(), "", ""};
  (void)(*dead)->Close();
  auto none = Presence(nowhere, base::Context::Background(), {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(Presence(nowhere, base::Context::Background(), {"A"}).has_value());

  // A relay that does not know the question; and one whose second batch fails: no partial set.
  ScriptedRelay oldRelay([](net::Stream& s, int) {
    (void)readCtrl(s);
    Send(s, Msg("error", "opération inconnue"));
  });
  auto r = Presence(oldRelay.Ep(), base::Context::Background(), {"A"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), fmt::format("relais {} : opération inconnue", oldRelay.Ep().Addr));

  ScriptedRelay flaky([](net::Stream& s, int i) {
    auto req = readCtrl(s);
    // The first connection is answered; later ones are closed without a word. The 150 identifiers
    // need two batches, so the second ends in eof and the first one's answer must not be returned.
    if (!req || i > 0) return;
    ctrl reply;
    reply.Op = "presence";
    reply.IDs = req->IDs;
    Send(s, reply);
  });
  std::vector<std::string> ids(150, "X");
  auto partial = Presence(flaky.Ep(), base::Context::Background(), ids);
  ASSERT_FALSE(partial.has_value());
  EXPECT_TRUE(partial.error().Is(base::ErrorKind::eof)) << partial.error().Message();
}

TEST(RetrySchedule, DoublesUpToAMinuteAndRestartsAfterALongRegistration) {
  // Traces one schedule: the wait doubles from 1 s to 32 s, then stops at 60 s instead of 64 s. A
  // registration of 3 s does not reset it, nor does one of exactly 60 s; 2 h and 61 s do, giving 1
  // s and then 2 s.
  struct Step {
    base::Duration lasted;
    base::Duration wait;
  } steps[] = {
      {0s, 1s},    {0s, 2s},    {0s, 4s},   {3s, 8s},   {0s, 16s},  {0s, 32s},  {0s, 60s},   {0s, 60s},
      {60s, 60s},  // exactly a minute is not more than a minute
      {2h, 1s},    {0s, 2s},    {0s, 4s},   {61s, 1s},  {0s, 2s},
  };
  // One object serves all the steps because each wait depends on those before it, so the rows
  // cannot be reordered or tested alone.
  RetrySchedule s;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(s.Next(steps[i].lasted), steps[i].wait) << "step " << i;
  }
}

}  // namespace
}  // namespace lv::relay
