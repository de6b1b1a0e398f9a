// The agent reachable only through a relay: a real relay service on the loopback address, a
// real Agent with the in-memory desktop, and a viewer that joins it through the relay.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agentseam_test.h"
#include "internal/agent/faketime_test.h"
#include "internal/agent/tempdir_test.h"
#include "internal/agent/testdesktop_test.h"
#include "internal/base/clock.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/proto/proto.h"
#include "internal/relay/client.h"
#include "internal/relay/wire.h"
#include "internal/relayserver/server.h"
#include "internal/relayserver/testrelay_test.h"
#include "internal/secure/channel.h"

namespace lv::agent {
namespace {

using testing::AgentSeam;

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::TestScreen;

constexpr auto kWait = 20s;  // no single wait in these tests lasts longer
constexpr const char* kAccessKey = "cle-du-relais";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A relay of the test's own on the loopback address: it takes the agent's registration without
// checking the proof, announces viewers when told to, and answers none of the data
// connections that follow; each one is held open until the agent gives up or the test closes it.
class FloodRelay {
 public:
  FloodRelay() {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    if (!l) return;
    ln = std::move(*l);
    ep = relay::Endpoint{"tcp://" + ln->Addr(), "", ""};
    acceptor = std::thread([this] { acceptLoop(); });
  }
  ~FloodRelay() {
    if (ln) (void)ln->Close();
    if (acceptor.joinable()) acceptor.join();
    CloseData();
    std::lock_guard lk(mu);
    if (reg) (void)reg->Close();
  }

  bool WaitRegistered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return reg != nullptr; });
  }
  // One "incoming" notice on the registration.
  bool Announce(int i) {
    relay::ctrl m;
    m.Op = "incoming";
    m.Token = fmt::format("jeton-{}", i);
    m.From = fmt::format("visionneuse {}", i);
    std::lock_guard lk(mu);
    return reg && relay::writeCtrl(*reg, m).has_value();
  }
  // Data connections received so far ("data" with a token).
  std::size_t Data() {
    std::lock_guard lk(mu);
    return dataSeen;
  }
  bool WaitData(std::size_t n, base::Duration wait = kWait) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, wait, [&] { return dataSeen >= n; });
  }
  // TCP connections of any kind.
  std::size_t Accepted() {
    std::lock_guard lk(mu);
    return accepted;
  }
  // Hangs up on every data connection held.
  void CloseData() {
    std::vector<net::StreamPtr> held;
    {
      std::lock_guard lk(mu);
      held.swap(data);
    }
    for (auto& c : held) (void)c->Close();
  }

  relay::Endpoint ep;

 private:
  void acceptLoop() {
    for (int i = 0; i < 100000; ++i) {
      auto c = ln->Accept();
      if (!c) return;
      net::StreamPtr s = std::move(*c);
      {
        std::lock_guard lk(mu);
        ++accepted;
      }
      (void)s->SetDeadline(base::Clock::now() + 5s);
      auto first = relay::readCtrl(*s);
      if (first && first->Op == "agent") {
        registration(std::move(s));
      } else if (first && first->Op == "data") {
        std::lock_guard lk(mu);
        ++dataSeen;
        data.push_back(std::move(s));
        cv.notify_all();
      } else {
        (void)s->Close();
      }
    }
  }
  void registration(net::StreamPtr s) {
    auto eph = secure::GenerateKeypair();
    relay::ctrl challenge;
    challenge.Op = "challenge";
    challenge.Eph = secure::EncodeKey(eph->Public);
    challenge.Nonce = secure::EncodeKey(base::Bytes(32, 7));
    relay::ctrl ok;
    ok.Op = "registered";
    if (!relay::writeCtrl(*s, challenge) || !relay::readCtrl(*s) || !relay::writeCtrl(*s, ok)) {
      (void)s->Close();
      return;
    }
    (void)s->SetDeadline(base::kNoDeadline);
    std::lock_guard lk(mu);
    reg = std::move(s);
    cv.notify_all();
  }

  std::unique_ptr<net::Listener> ln;
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;
  net::StreamPtr reg;
  std::vector<net::StreamPtr> data;
  std::size_t dataSeen = 0, accepted = 0;
};

// A number from this process's status ("VmSize:" in kB, "Threads:"); 0 when absent.
std::size_t processStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  for (int i = 0; i < 1000 && std::getline(in, line); ++i) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return 0;
}

struct Status {
  std::string relay;
  bool online;
  std::string err;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RelayLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agentKeys = *secure::GenerateKeypair();
    viewerKeys = *secure::GenerateKeypair();
    ASSERT_TRUE(secure::WriteAuthorizedKeys(dir.file("authorized_keys"), {{viewerKeys.Public, "Alice"}}).has_value());
    logFile = std::fopen(dir.file("agent.log").c_str(), "w");
    ASSERT_NE(logFile, nullptr);
    logger = std::make_unique<base::Logger>(logFile);
    a.Paths.Dir = dir.path();
    a.Config.Name = "Poste relayé";
    a.Keypair = agentKeys;
    a.Logger = logger.get();
    a.OpenDesktop = testing::OpenTestDesktop(screen);
    a.OnStatus = [this](const std::string& relay, bool online, const base::Error* err) {
      std::lock_guard lk(mu);
      statuses.push_back({relay, online, err ? err->Message() : ""});
      changed.notify_all();
    };
  }
  void TearDown() override {
    ctx.Cancel();
    // Whatever still pauses once cancelled ends once the clock moves on.
    for (int i = 0; clock && i < 10000; ++i) {
      const bool ran = !runner.valid() || runner.wait_for(0s) == std::future_status::ready;
      if (ran && AgentSeam::tasks(a).WaitFor(base::Duration::zero())) break;
      clock->Advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
    if (runner.valid()) runner.wait();
    AgentSeam::tasks(a).Wait();  // relay tasks outlive a Run that failed early; they report to this fixture
    clock.reset();
    relays.clear();
    if (logFile) std::fclose(logFile);
  }

  // From here on the agent (and the relays) read a fake clock, which moves only when the test
  // moves it.
  base::FakeClock& FakeTime() { return testing::InstallFakeClock(clock); }
  // The agent has come to a pause ending `ahead` from now (testing::AwaitWait).
  bool AwaitWait(base::Duration ahead, std::chrono::milliseconds realLimit = 10s) {
    return testing::AwaitWait(*clock, ahead, realLimit);
  }

  // A relay service on the loopback address; `listen` may name the port of an earlier one.
  relay::Endpoint StartRelay(bool plain, const std::string& listen = "127.0.0.1:0") {
    relays.push_back(std::make_unique<relayserver::testing::TestRelay>(plain, kAccessKey, listen));
    return relays.back()->ep;
  }

  void Start() {
    runner = std::async(std::launch::async, [this] { return a.Run(ctx); });
  }

  // Floods a running agent with notices while no thread can be started, then lets threads be
  // had again. 0 when the agent logged the refused starts, kept running, and then served a
  // notice again and stopped cleanly; the number of the failed step otherwise (with a word on
  // standard error).
  int StarvedOfThreads() {
    auto fail = [](int step, const std::string& why) {
      std::fprintf(stderr, "étape %d : %s\n", step, why.c_str());
      return step;
    };
    FloodRelay fr;
    a.Config.Relays = std::vector<relay::Endpoint>{fr.ep};
    Start();
    if (!fr.WaitRegistered()) return fail(1, "pas d'enregistrement");
    // The registration starts its keep-alive task just after the relay's answer: wait until
    // the agent's threads are all there.
    std::size_t threads = processStatus("Threads:");
    for (int i = 0, same = 0; i < 100 && same < 5; ++i) {
      std::this_thread::sleep_for(50ms);
      std::size_t n = processStatus("Threads:");
      same = n == threads ? same + 1 : 0;
      threads = n;
    }
    (void)base::Context::WithTimeout(base::Context::Background(), 1h);  // the deadline task exists before the limit
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_default_np(&attr) != 0 || pthread_attr_getstacksize(&attr, &stack) != 0 || stack < (1u << 20))
      return fail(2, "taille de pile inconnue");
    pthread_attr_destroy(&attr);
    rlimit old{};
    if (getrlimit(RLIMIT_AS, &old) != 0) return fail(3, "getrlimit");
    // Room for the heap to grow a little, none for a new thread's stack.
    rlimit low = old;
    low.rlim_cur = processStatus("VmSize:") * 1024 + stack / 2;
    if (setrlimit(RLIMIT_AS, &low) != 0) return fail(4, "setrlimit");
    for (int i = 0; i < 2 * static_cast<int>(kMaxDataConnections); ++i) {
      (void)fr.Announce(i);
      std::this_thread::sleep_for(5ms);
    }
    bool logged = false;
    for (int i = 0; i < 200 && !logged; ++i) {
      logged = Has(Log(), "impossible de démarrer la tâche (connexion de données vers ");
      if (!logged) std::this_thread::sleep_for(50ms);
    }
    bool running = runner.wait_for(0s) == std::future_status::timeout;
    (void)setrlimit(RLIMIT_AS, &old);
    if (!running) return fail(5, "Run a pris fin");
    if (!logged) return fail(6, "aucune ligne pour les tâches refusées :\n" + Log());
    fr.CloseData();
    std::size_t before = fr.Data();
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
      (void)fr.Announce(1000 + i);
      served = fr.WaitData(before + 1, 200ms);
    }
    if (!served) return fail(7, "plus aucune annonce servie");
    ctx.Cancel();
    if (runner.wait_for(kWait) != std::future_status::ready) return fail(8, "Run ne rend pas la main");
    auto r = runner.get();
    if (!r) return fail(9, r.error().Message());
    return 0;
  }
  // Cancels the agent and waits for Run to return.
  void Stop() {
    ctx.Cancel();
    ASSERT_EQ(runner.wait_for(kWait), std::future_status::ready);
    auto r = runner.get();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }

  // Waits until `pred` holds for the reports received so far.
  bool WaitStatuses(const std::function<bool(const std::vector<Status>&)>& pred) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, kWait, [&] { return pred(statuses); });
  }
  std::vector<Status> Statuses() {
    std::lock_guard lk(mu);
    return statuses;
  }
  std::string Log() { return ReadFile(dir.file("agent.log")); }

  TempDir dir;
  TestScreen screen;
  secure::Keypair agentKeys, viewerKeys;
  std::FILE* logFile = nullptr;
  std::unique_ptr<base::Logger> logger;
  std::vector<std::unique_ptr<relayserver::testing::TestRelay>> relays;
  Agent a;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::future<base::Status> runner;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Status> statuses;
  std::optional<base::FakeClock> clock;
};


// An unusable listen address is reported at once, while the relay tasks already started stay
// up until the token is cancelled.
TEST_F(RelayLoopTest, UnusableListenAddressFailsAtOnceWhileRelaysGoOn) {
  relay::Endpoint ep = StartRelay(true);
  auto taken = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  const std::string addr = (*taken)->Addr();
  a.Config.Relays = std::vector<relay::Endpoint>{ep};
  a.Config.Listen = addr;
  Start();
  ASSERT_EQ(runner.wait_for(kWait), std::future_status::ready);
  auto r = runner.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("écoute directe " + addr + " : ")) << r.error().Message();
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(WaitStatuses([](const auto& s) { return !s.empty() && s.back().online; })) << Log();
  // The relay task ends with the token (TearDown waits for it).
}

TEST_F(RelayLoopTest, ViewerWelcomedThroughThePinnedRelay) {
  relay::Endpoint ep = StartRelay(false);
  a.Config.Relays = std::vector<relay::Endpoint>{ep};
  Start();
  ASSERT_TRUE(WaitStatuses([](const auto& s) { return !s.empty(); }));
  std::string id = secure::Fingerprint(agentKeys.Public);

  // The viewer's road: dial the relay, be joined to the machine, Noise, Hello, Welcome.
  auto raw = ep.Dial(base::Context::Background());
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  auto joined = relay::ConnectOn(ep, std::move(*raw), id);
  ASSERT_TRUE(joined.has_value()) << joined.error().Message();
  net::StreamPtr stream = std::move(*joined);
  auto conn = secure::Client(stream, viewerKeys, id, agentKeys.Public);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  proto::Writer w(**conn);
  ASSERT_TRUE(w.JSON(proto::TypeHello, proto::Hello{1, "test", ""}).has_value());
  (void)(*conn)->SetReadDeadline(base::Clock::now() + kWait);
  std::optional<proto::Welcome> welcome;
  for (int i = 0; i < 100 && !welcome; ++i) {
    auto m = proto::Read(**conn);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    ASSERT_NE(m->type, proto::TypeError) << base::AsText(m->payload);
    if (m->type == proto::TypeWelcome) welcome = proto::Unmarshal<proto::Welcome>(m->payload).value();
  }
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->Name, "Poste relayé");
  EXPECT_EQ(welcome->Width, 320);
  EXPECT_EQ(welcome->Height, 200);
  (void)(*conn)->Close();

  Stop();
  // Registered once, and stopping while registered is not reported as the relay going down.
  auto st = Statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].relay, ep.Addr);
  EXPECT_TRUE(st[0].online);
  EXPECT_EQ(st[0].err, "");
  std::string log = Log();
  EXPECT_TRUE(Has(log, fmt::format("en ligne sur le relais {} (identifiant {})", ep.Addr, id))) << log;
  EXPECT_TRUE(Has(log, fmt::format("session ouverte : \"Alice\" ({}) via relais {} (", secure::Fingerprint(viewerKeys.Public),
                                   ep.Addr)))
      << log;
  EXPECT_FALSE(Has(log, "nouvelle tentative")) << log;
  EXPECT_EQ(screen.opened.load(), screen.closed.load());
}

TEST_F(RelayLoopTest, RelayRestartIsFollowedByANewRegistration) {
  auto& clock = FakeTime();
  relay::Endpoint ep = StartRelay(true);
  a.Config.Relays = std::vector<relay::Endpoint>{ep};
  Start();
  ASSERT_TRUE(WaitStatuses([](const auto& s) { return s.size() == 1; }));

  // The relay goes away: one offline report with the cause, one log line with the first wait.
  std::string port = ep.Addr.substr(ep.Addr.rfind(':') + 1);
  relays.back()->srv->Stop();
  ASSERT_TRUE(WaitStatuses([](const auto& s) { return s.size() >= 2; }));
  Status down = Statuses()[1];
  EXPECT_EQ(down.relay, ep.Addr);
  EXPECT_FALSE(down.online);
  EXPECT_FALSE(down.err.empty());
  EXPECT_TRUE(Has(Log(), fmt::format("relais {} : {} — nouvelle tentative dans 1s", ep.Addr, down.err))) << Log();

  // Back on the same port: the loop registers again on its own once its wait is over.
  EXPECT_EQ(StartRelay(true, "127.0.0.1:" + port), ep);
  ASSERT_TRUE(AwaitWait(relay::kFirstRetry)) << Log();
  clock.Advance(relay::kFirstRetry);
  ASSERT_TRUE(WaitStatuses([](const auto& s) { return s.size() >= 3 && s.back().online; }));
  auto st = Statuses();
  EXPECT_TRUE(st.front().online);
  for (std::size_t i = 1; i + 1 < st.size(); ++i) EXPECT_FALSE(st[i].online) << i;
  Stop();
}

TEST_F(RelayLoopTest, UnreachableRelayWaitsLongerEachTime) {
  auto& clock = FakeTime();
  auto closed = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(closed.has_value());
  relay::Endpoint ep{"tcp://" + (*closed)->Addr(), "", ""};
  (void)(*closed)->Close();
  a.Config.Relays = std::vector<relay::Endpoint>{ep};
  Start();
  // Each wait lasts what the log says: no attempt before its end, one at its end.
  for (base::Duration wait : {base::Duration(1s), base::Duration(2s)}) {
    ASSERT_TRUE(AwaitWait(wait)) << Log();
    const std::size_t attempts = Statuses().size();
    const base::TimePoint until = clock.Now() + wait;
    clock.Advance(wait - 1ms);
    EXPECT_TRUE(clock.AwaitDeadlineNear(until, base::Duration::zero(), 1, 1s)) << "still waiting just before the end";
    EXPECT_EQ(Statuses().size(), attempts);
    clock.Advance(1ms);
    ASSERT_TRUE(WaitStatuses([&](const auto& s) { return s.size() > attempts; }));
  }
  ASSERT_TRUE(WaitStatuses([](const auto& s) { return s.size() >= 3; }));
  for (const auto& s : Statuses()) {
    EXPECT_FALSE(s.online);
    EXPECT_EQ(s.relay, ep.Addr);
  }
  std::string log = Log();
  auto first = log.find(fmt::format("relais {} : ", ep.Addr));
  auto one = log.find("— nouvelle tentative dans 1s");
  auto two = log.find("— nouvelle tentative dans 2s");
  auto four = log.find("— nouvelle tentative dans 4s");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(one, std::string::npos) << log;
  EXPECT_NE(two, std::string::npos) << log;
  EXPECT_NE(four, std::string::npos) << log;
  EXPECT_LT(one, two) << log;
  EXPECT_LT(two, four) << log;
  // Stopping during the 4 s wait that follows ends the loop and Run.
  ASSERT_TRUE(AwaitWait(4s)) << log;
  Stop();
}

// A relay that floods the agent with notices gets at most kMaxDataConnections data
// connections at once, each of which it leaves unanswered; the notices beyond are dropped and
// logged, and places freed are used again.
TEST_F(RelayLoopTest, NoticeFloodOpensABoundedNumberOfDataConnections) {
  auto& clock = FakeTime();
  FloodRelay fr;
  a.Config.Relays = std::vector<relay::Endpoint>{fr.ep};
  Start();
  ASSERT_TRUE(fr.WaitRegistered());
  const int notices = 3 * static_cast<int>(kMaxDataConnections);
  for (int i = 0; i < notices; ++i) {
    ASSERT_TRUE(fr.Announce(i));
    std::this_thread::sleep_for(5ms);  // slower than the agent takes them: the queue never drops one
  }
  ASSERT_TRUE(fr.WaitData(kMaxDataConnections)) << fr.Data();
  // Drops are logged once a second at most: a notice a second after the flood is logged, with
  // the count of those dropped since the first, once the agent has taken every one before it.
  clock.Advance(1s);
  ASSERT_TRUE(fr.Announce(notices));
  const std::string last = fmt::format("annonce de visionneuse {} ignorée (", notices);
  for (int i = 0; i < 400 && !Has(Log(), last); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Has(Log(), last)) << Log();
  // None is answered, so any further connection would be over the bound.
  EXPECT_FALSE(fr.WaitData(kMaxDataConnections + 1, 200ms));
  EXPECT_EQ(fr.Data(), kMaxDataConnections);
  EXPECT_TRUE(Has(Log(), fmt::format("connexion de données vers {} : déjà {} en cours, annonce de visionneuse ",
                                     fr.ep.String(), kMaxDataConnections)))
      << Log();

  // The relay hangs up on them: new notices are served again.
  fr.CloseData();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    ASSERT_TRUE(fr.Announce(notices + 1 + i));
    served = fr.WaitData(kMaxDataConnections + 1, 200ms);
  }
  EXPECT_TRUE(served);
  Stop();
}

// Viewers joined through the relay that never send a handshake message give their slot up to a
// real viewer that comes through the same relay, and are dropped when their first message is
// due. The relay gives no usable source address: this is what protects its viewers.
TEST_F(RelayLoopTest, SilentRelayedViewersGiveWayAndAreDroppedAtTheFirstMessageDeadline) {
  auto& clock = FakeTime();
  relay::Endpoint ep = StartRelay(true);
  a.Config.Relays = std::vector<relay::Endpoint>{ep};
  Start();
  ASSERT_TRUE(WaitStatuses([](const auto& s) { return !s.empty() && s.back().online; })) << Log();
  const std::string id = secure::Fingerprint(agentKeys.Public);

  std::vector<net::StreamPtr> silent;
  for (std::size_t i = 0; i < kMaxHandshakes; ++i) {
    auto raw = ep.Dial(base::Context::Background());
    ASSERT_TRUE(raw.has_value()) << raw.error().Message();
    auto joined = relay::ConnectOn(ep, std::move(*raw), id);
    ASSERT_TRUE(joined.has_value()) << joined.error().Message();
    silent.push_back(std::move(*joined));
  }
  ASSERT_TRUE(clock.AwaitDeadlineNear(clock.Now() + kFirstMessageTimeout, base::Duration::zero(), kMaxHandshakes))
      << "not every one waits for its first message";
  EXPECT_EQ(AgentSeam::freeHandshakeSlots(a), 0u);

  // A viewer that speaks is welcomed at once, in the place of one of them.
  auto welcomed = [&] {
    auto raw = ep.Dial(base::Context::Background());
    if (!raw) return ::testing::AssertionFailure() << raw.error().Message();
    auto joined = relay::ConnectOn(ep, std::move(*raw), id);
    if (!joined) return ::testing::AssertionFailure() << joined.error().Message();
    net::StreamPtr stream = std::move(*joined);
    auto conn = secure::Client(stream, viewerKeys, id, agentKeys.Public);
    if (!conn) return ::testing::AssertionFailure() << conn.error().Message();
    proto::Writer w(**conn);
    if (!w.JSON(proto::TypeHello, proto::Hello{1, "test", ""})) return ::testing::AssertionFailure() << "Hello";
    auto m = proto::Read(**conn);
    (void)(*conn)->Close();
    if (!m) return ::testing::AssertionFailure() << m.error().Message();
    if (m->type != proto::TypeWelcome) return ::testing::AssertionFailure() << base::AsText(m->payload);
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(welcomed());
  for (int i = 0; i < 500 && !Has(Log(), "place donnée"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Has(Log(), fmt::format("connexion muette fermée (relais {} (", ep.Addr))) << Log();
  EXPECT_TRUE(Has(Log(), " : place donnée à une nouvelle connexion")) << Log();

  ASSERT_TRUE(clock.AwaitDeadlineNear(clock.Now() + kFirstMessageTimeout, base::Duration::zero(), kMaxHandshakes - 1));
  clock.Advance(kFirstMessageTimeout);
  for (int i = 0; i < 500 && AgentSeam::freeHandshakeSlots(a) < kMaxHandshakes; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(AgentSeam::freeHandshakeSlots(a), kMaxHandshakes);
  // Their slots are free, so the agent has hung up on each of them (read without a deadline:
  // the fake clock would never reach one).
  for (auto& s : silent) {
    (void)s->SetReadDeadline(base::kNoDeadline);
    std::uint8_t b[1];
    auto r = s->Read(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().Is(base::ErrorKind::timeout)) << r.error().Message();
  }
  for (int i = 0; i < 500 && !Has(Log(), "aucun message de poignée de main en 5s"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Has(Log(), fmt::format("connexion muette fermée (relais {} (", ep.Addr))) << Log();
  EXPECT_TRUE(Has(Log(), " : aucun message de poignée de main en 5s")) << Log();
  EXPECT_TRUE(welcomed());
}

// Notices still queued when the token is cancelled start nothing.
TEST_F(RelayLoopTest, NoticesQueuedAtCancellationAreNotServed) {
  FloodRelay fr;
  base::BoundedQueue<relay::Incoming> queue(kIncomingQueue);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.TryPush(relay::Incoming{fr.ep, fmt::format("jeton-{}", i), "visionneuse"}));
  ctx.Cancel();
  AgentSeam::serveNotices(a, ctx, queue);
  ASSERT_TRUE(AgentSeam::tasks(a).WaitFor(kWait));
  EXPECT_EQ(fr.Accepted(), 0u);
  EXPECT_FALSE(Has(Log(), "connexion de données")) << Log();
}

// A task that cannot be started (no thread to be had) is logged and dropped; the agent goes
// on, and serves again once threads can be had. Run in a child process, whose address space
// is limited so that no new thread stack fits.
TEST_F(RelayLoopTest, ATaskThatCannotStartIsDroppedAndTheAgentGoesOn) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own mappings do not live under an address-space limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(StarvedOfThreads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lv::agent
