// The agent reachable only through a relay: a real relay service on the loopback address, a
// real Agent with the in-memory desktop, and a viewer that joins it through the relay.
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/tempdir_test.h"
#include "internal/agent/testdesktop_test.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/proto/proto.h"
#include "internal/relay/client.h"
#include "internal/relayserver/server.h"
#include "internal/relayserver/testrelay_test.h"
#include "internal/secure/channel.h"

namespace lv::agent {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::TestScreen;

constexpr auto kWait = 20s;  // no single wait in these tests lasts longer
constexpr const char* kAccessKey = "cle-du-relais";

struct Status {
  std::string relay;
  bool online;
  std::string err;
};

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
    if (runner.valid()) runner.wait();
    a.tasks.Wait();  // relay tasks outlive a Run that failed early; they report to this fixture
    relays.clear();
    if (logFile) std::fclose(logFile);
  }

  // A relay service on the loopback address; `listen` may name the port of an earlier one.
  relay::Endpoint StartRelay(bool plain, const std::string& listen = "127.0.0.1:0") {
    relays.push_back(std::make_unique<relayserver::testing::TestRelay>(plain, kAccessKey, listen));
    return relays.back()->ep;
  }

  void Start() {
    runner = std::async(std::launch::async, [this] { return a.Run(ctx); });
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
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
  EXPECT_TRUE(Has(log, fmt::format("session ouverte : Alice ({}) via relais {} (", secure::Fingerprint(viewerKeys.Public),
                                   ep.Addr)))
      << log;
  EXPECT_FALSE(Has(log, "nouvelle tentative")) << log;
  EXPECT_EQ(screen.opened.load(), screen.closed.load());
}

TEST_F(RelayLoopTest, RelayRestartIsFollowedByANewRegistration) {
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

  // Back on the same port: the loop registers again on its own.
  EXPECT_EQ(StartRelay(true, "127.0.0.1:" + port), ep);
  ASSERT_TRUE(WaitStatuses([](const auto& s) { return s.size() >= 3 && s.back().online; }));
  auto st = Statuses();
  EXPECT_TRUE(st.front().online);
  for (std::size_t i = 1; i + 1 < st.size(); ++i) EXPECT_FALSE(st[i].online) << i;
  Stop();
}

TEST_F(RelayLoopTest, UnreachableRelayWaitsLongerEachTime) {
  auto closed = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(closed.has_value());
  relay::Endpoint ep{"tcp://" + (*closed)->Addr(), "", ""};
  (void)(*closed)->Close();
  a.Config.Relays = std::vector<relay::Endpoint>{ep};
  Start();
  ASSERT_TRUE(WaitStatuses([](const auto& s) { return s.size() >= 2; }));
  for (const auto& s : Statuses()) {
    EXPECT_FALSE(s.online);
    EXPECT_EQ(s.relay, ep.Addr);
  }
  std::string log = Log();
  auto first = log.find(fmt::format("relais {} : ", ep.Addr));
  auto one = log.find("— nouvelle tentative dans 1s");
  auto two = log.find("— nouvelle tentative dans 2s");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(one, std::string::npos) << log;
  EXPECT_NE(two, std::string::npos) << log;
  EXPECT_LT(one, two) << log;
  // Stopping during the 4 s wait that follows ends the loop and Run.
  Stop();
}

}  // namespace
}  // namespace lv::agent
