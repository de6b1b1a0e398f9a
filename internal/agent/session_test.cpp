// The agent driven over real loopback TCP by a small test viewer built from the secure channel
// and the session messages, with an in-memory desktop behind it.
#include "internal/net/dialfrom_test.h"  // first: on Windows, its socket headers come before windows.h
#ifdef _WIN32
#include "internal/base/wide_windows.h"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include "internal/agent/agent.h"
#include "internal/agent/agentseam_test.h"
#include "internal/agent/faketime_test.h"
#include "internal/agent/password.h"
#include "internal/agent/session.h"
#include "internal/agent/tempdir_test.h"
#include "internal/agent/testdesktop_test.h"
#include "internal/agent/testviewer_test.h"
#include "internal/agent/video.h"
#include "internal/base/clock.h"
#include "internal/net/tcp.h"
#include "internal/proto/frame.h"
#include "internal/proto/proto.h"
#include "internal/secure/channel.h"

namespace lv::agent {
namespace {

using testing::AgentSeam;

using namespace std::chrono_literals;
using testing::TestScreen;
using testing::TempDir;
using testing::ReadFile;

using testing::Frame;
using testing::FrameRect;
using testing::TestViewer;

// Decodes a frame payload; fails the test when it is inconsistent.
Frame parseFrame(const base::Bytes& p) {
  std::string why;
  auto f = testing::DecodeFrame(p, &why);
  EXPECT_TRUE(f.has_value()) << why;
  return f ? *f : Frame{};
}

// The mean colour of a decoded rectangle, as 0xBBGGRR.
std::uint32_t meanColor(const FrameRect& r) {
  std::uint64_t sum[3] = {};
  std::size_t px = r.rgb.size() / 3;
  for (std::size_t i = 0; i < px; ++i)
    for (int c = 0; c < 3; ++c) sum[c] += r.rgb[3 * i + c];
  auto m = [&](int c) { return static_cast<std::uint32_t>((sum[c] + px / 2) / px); };
  return m(0) | m(1) << 8 | m(2) << 16;
}

bool closeTo(std::uint32_t a, std::uint32_t b) {
  for (int s = 0; s < 24; s += 8) {
    int d = static_cast<int>((a >> s) & 0xff) - static_cast<int>((b >> s) & 0xff);
    if (d < -6 || d > 6) return false;
  }
  return true;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agentKeys = *secure::GenerateKeypair();
    viewerKeys = *secure::GenerateKeypair();
    ASSERT_TRUE(secure::WriteAuthorizedKeys(dir.file("authorized_keys"), {{viewerKeys.Public, "Alice"}}).has_value());
    // Appended to, and read through a handle of its own: a line logged while the test reads
    // still goes at the end.
    logFile = std::fopen(dir.file("agent.log").c_str(), "ab");
    ASSERT_NE(logFile, nullptr);
    logger = std::make_unique<base::Logger>(logFile);
    a.Paths.Dir = dir.path();
    a.Config.Name = "Poste test";
    a.Config.Listen = "127.0.0.1:0";
    a.Keypair = agentKeys;
    a.Logger = logger.get();
    a.OpenDesktop = testing::OpenTestDesktop(screen);
  }
  void Start() {
    runner = std::thread([this] {
      runResult = a.Run(ctx);
      runnerDone = true;
    });
    // Looked for in real time: a fake clock may stand still meanwhile.
    for (int i = 0; i < 1000 && addr.empty(); ++i) {
      addr = a.ListenAddr();
      if (addr.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(addr.empty());
  }
  void TearDown() override {
    viewers.clear();
    ctx.Cancel();
    // A session still in one of its pauses (after a refusal, say) ends once the clock moves on.
    for (int i = 0; clock && runner.joinable() && i < 10000 && !runnerDone; ++i) {
      clock->Advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
    if (runner.joinable()) runner.join();
    clock.reset();
    if (logFile) std::fclose(logFile);
  }

  // From here on the agent reads a fake clock, which moves only when the test moves it. Called
  // before Start.
  base::FakeClock& FakeTime() { return testing::InstallFakeClock(clock); }
  // The agent has come to a pause ending `ahead` from now (testing::AwaitWait).
  bool AwaitWait(base::Duration ahead, std::chrono::milliseconds realLimit = 10s) {
    return testing::AwaitWait(*clock, ahead, realLimit);
  }
  // Waits (in real time) until the frame loop waits for its next turn: `interval` ahead, or
  // kIdleInterval once the screen has been still a while. Returns how far ahead; zero when the
  // loop does not come to wait for a turn (it is held at a full window, say).
  //
  // Another task's wait may end at the same time as a turn (the clipboard's look every
  // kClipboardPoll): when the clock moved on to such a wait while the loop was still busy with
  // its turn, the loop's next wait is shorter than a whole interval. After a while without a
  // wait of a whole interval, the earliest wait of at most one is taken instead: moving the clock
  // there never skips the loop's turn.
  base::Duration AwaitTurn(base::Duration interval, std::chrono::milliseconds realLimit = 10s) {
    const base::Duration idle = std::max<base::Duration>(interval, kIdleInterval);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1'000'000; ++i) {
      const base::TimePoint now = clock->Now();
      const auto deadlines = clock->Deadlines();
      base::Duration earliest = base::Duration::max();
      for (base::TimePoint t : deadlines) {
        if (t == now + interval) return interval;
        if (t == now + idle) return idle;
        if (t > now && t < now + idle) earliest = std::min(earliest, t - now);
      }
      const auto waited = std::chrono::steady_clock::now() - start;
      if (waited >= 500ms && earliest != base::Duration::max()) return earliest;
      if (waited >= realLimit) break;
      std::this_thread::sleep_for(1ms);
    }
    return base::Duration::zero();
  }
  // The frame loop's next turn: once the loop waits for it, the clock moves there.
  bool Turn(base::Duration interval, std::chrono::milliseconds realLimit = 10s) {
    const base::Duration d = AwaitTurn(interval, realLimit);
    if (d == base::Duration::zero()) return false;
    clock->Advance(d);
    return true;
  }
  // The frames sent while the frame loop takes its turns over `span` of the clock, each turn
  // waited for before the clock moves on to it; with `first`, up to the turn that sends one.
  std::vector<proto::Message> FramesOverTurns(TestViewer& v, base::Duration interval, base::Duration span, bool first) {
    std::vector<proto::Message> frames;
    const base::TimePoint end = clock->Now() + span;
    for (int i = 0; i < 100'000; ++i) {
      // Between two turns: whatever the last one sent is written before the agent answers.
      const base::Duration next = AwaitTurn(interval);
      auto before = v.UntilPong();
      EXPECT_TRUE(before.has_value()) << "no answer to a ping";
      if (!before) break;
      for (auto& m : *before) {
        if (m.type == proto::TypeFrame) frames.push_back(std::move(m));
      }
      EXPECT_NE(next, base::Duration::zero()) << "the frame loop takes no more turns";
      if ((first && !frames.empty()) || next == base::Duration::zero() || clock->Now() >= end) break;
      clock->Advance(next);
    }
    return frames;
  }
  // Moves the clock to the end of the earliest pause the agent is in, when one ends within
  // `horizon`; false when it is in none.
  bool EndPause(base::Duration horizon) {
    const base::TimePoint now = clock->Now();
    base::TimePoint next = base::TimePoint::max();
    for (base::TimePoint t : clock->Deadlines()) {
      if (t > now && t <= now + horizon) next = std::min(next, t);
    }
    if (next == base::TimePoint::max()) return false;
    clock->AdvanceTo(next);
    return true;
  }
  // Waits (in real time) until `done` holds, ending each pause of the agent as soon as it is in
  // one: a second after a wrong password, a moment after a refusal.
  bool WithPausesEnded(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < 1'000'000 && std::chrono::steady_clock::now() < end; ++i) {
      if (done()) return true;
      if (!EndPause(1s)) std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  TestViewer& NewViewer(const secure::Keypair& kp) {
    viewers.push_back(std::make_unique<TestViewer>(addr, kp));
    return *viewers.back();
  }
  // Connects, greets and returns the Welcome (nullopt on refusal, with *refusal filled).
  std::optional<proto::Welcome> Admit(TestViewer& v, const std::string& password = "",
                                      proto::ErrorMsg* refusal = nullptr) {
    EXPECT_TRUE(v.err.empty()) << v.err;
    if (!v.Hello(password)) return std::nullopt;
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
      auto m = v.Any(deadline - std::chrono::steady_clock::now());
      if (!m) break;
      if (m->type == proto::TypeWelcome) return *proto::Unmarshal<proto::Welcome>(m->payload);
      if (m->type == proto::TypeError) {
        if (refusal) *refusal = *proto::Unmarshal<proto::ErrorMsg>(m->payload);
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::string Log() {
    std::fflush(logFile);
    return ReadFile(dir.file("agent.log"));
  }

  TempDir dir;
  TestScreen screen;
  secure::Keypair agentKeys, viewerKeys;
  std::FILE* logFile = nullptr;
  std::unique_ptr<base::Logger> logger;
  Agent a;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread runner;
  std::atomic<bool> runnerDone{false};
  base::Status runResult;
  std::optional<base::FakeClock> clock;
  std::string addr;
  std::vector<std::unique_ptr<TestViewer>> viewers;
};

TEST_F(AgentTest, WelcomeFirstFrameAndLogs) {
  screen.Fill(0, 0, 64, 64, 0xff0000ff);  // a red tile in the corner
  Start();
  auto& v = NewViewer(viewerKeys);
  auto wel = Admit(v);
  ASSERT_TRUE(wel);
#ifdef _WIN32
  wchar_t wide[256];
  DWORD n = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, wide, &n));
  const std::string host = base::Narrow(std::wstring_view(wide, n));
  const std::string os = "windows/amd64";
#else
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string os = "linux/amd64";
#endif
  EXPECT_EQ(wel->Version, 1);
  EXPECT_EQ(wel->Name, "Poste test");
  EXPECT_EQ(wel->Hostname, host);
  EXPECT_EQ(wel->OS, os);
  EXPECT_EQ(wel->Width, 320);
  EXPECT_EQ(wel->Height, 200);
  EXPECT_TRUE(wel->AllowInput && wel->AllowFiles && wel->TextInput && wel->SAS && wel->Clipboard);
  EXPECT_EQ(wel->Displays.Current, -1);
  EXPECT_TRUE(wel->Displays.List.empty());

  auto fm = v.Next(proto::TypeFrame);
  ASSERT_TRUE(fm);
  Frame f = parseFrame(fm->payload);
  EXPECT_EQ(f.width, 320);
  EXPECT_EQ(f.height, 200);
  ASSERT_EQ(f.rects.size(), 2u);  // complete frame: strips of 128 rows
  EXPECT_EQ(f.rects[0].h, 128);
  EXPECT_EQ(f.rects[1].y, 128);
  EXPECT_EQ(f.rects[1].h, 72);

  v.Close();
  std::string fp = secure::Fingerprint(viewerKeys.Public);
  for (int i = 0; i < 100 && Log().find("session terminée : \"Alice\"") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  std::string log = Log();
  EXPECT_NE(log.find("session ouverte : \"Alice\" (" + fp + ") via direct 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("session terminée : \"Alice\""), std::string::npos) << log;
  std::string audit = ReadFile(dir.file("audit.log"));
  EXPECT_NE(audit.find("\"event\":\"session_start\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"duration_s\":0"), std::string::npos) << audit;
  // The desktop is given back just after the last log line.
  for (int i = 0; i < 100 && screen.opened.load() != screen.closed.load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(screen.opened.load(), screen.closed.load());
}

TEST_F(AgentTest, Refusals) {
  auto hash = HashPassword("secret-123");
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  a.Config.PasswordHash = *hash;
  FakeTime();
  Start();

  // Unknown key: refused before any greeting is read, with its fingerprint.
  auto stranger = *secure::GenerateKeypair();
  proto::ErrorMsg e;
  auto& s = NewViewer(stranger);
  EXPECT_FALSE(Admit(s, "secret-123", &e));
  EXPECT_EQ(e.Code, "unauthorized");
  EXPECT_NE(e.Message.find(secure::Fingerprint(stranger.Public)), std::string::npos);

  struct Case {
    std::string password;
    std::int64_t version;
    const char* code;
  } cases[] = {{"secret-123", 2, "version"}, {"", 1, "password_required"}, {"mauvais-mot", 1, "bad_password"}};
  for (const auto& c : cases) {
    auto& v = NewViewer(viewerKeys);
    ASSERT_TRUE(v.conn);
    ASSERT_TRUE(v.Hello(c.password, c.version));
    std::optional<proto::Message> m;
    ASSERT_TRUE(WithPausesEnded([&] { return (m = v.Next(proto::TypeError, 0ms)).has_value(); })) << c.code;
    EXPECT_EQ(proto::Unmarshal<proto::ErrorMsg>(m->payload)->Code, c.code);
  }

  // Four more wrong passwords (five in all) lock everybody out, the right password included.
  (void)WithPausesEnded([&] { return AgentSeam::freeSessionSlots(a) == kMaxSessions; });
  std::vector<std::thread> ts;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      TestViewer v(addr, viewerKeys);
      proto::ErrorMsg r;
      EXPECT_FALSE(Admit(v, "mauvais-mot" + std::to_string(i), &r));
      EXPECT_EQ(r.Code, "bad_password");
      ++answered;
    });
  }
  (void)WithPausesEnded([&] { return answered == 4; });
  for (auto& t : ts) t.join();
  auto& locked = NewViewer(viewerKeys);
  EXPECT_FALSE(Admit(locked, "secret-123", &e));
  EXPECT_EQ(e.Code, "locked");
  EXPECT_TRUE(e.Message == "trop d'échecs : réessayez dans 5m0s" || e.Message == "trop d'échecs : réessayez dans 4m59s")
      << e.Message;
  std::string audit = ReadFile(dir.file("audit.log"));
  EXPECT_NE(audit.find("denied_unknown_key"), std::string::npos);
  EXPECT_NE(audit.find("denied_bad_password"), std::string::npos);
  EXPECT_NE(audit.find("denied_locked"), std::string::npos);
}

TEST_F(AgentTest, DesktopFailureLeavesNoReferenceAndIsRetried) {
  screen.openError = "pas d'affichage";
  Start();
  proto::ErrorMsg e;
  auto& v1 = NewViewer(viewerKeys);
  EXPECT_FALSE(Admit(v1, "", &e));
  EXPECT_EQ(e.Code, "desktop");
  EXPECT_EQ(e.Message, "écran indisponible : pas d'affichage");
  EXPECT_EQ(AgentSeam::desktopHolders(a), 0);
  for (int i = 0; i < 100 && Log().find("bureau : pas d'affichage") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(Log().find("bureau : pas d'affichage"), std::string::npos);
  {
    std::lock_guard lk(screen.mu);
    screen.openError.clear();
  }
  auto& v2 = NewViewer(viewerKeys);
  EXPECT_TRUE(Admit(v2));
}

TEST_F(AgentTest, FifthSessionIsBusyUntilOneEnds) {
  Start();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Admit(NewViewer(viewerKeys))) << i;
  EXPECT_EQ(screen.opened.load(), 1);  // one desktop shared by all
  proto::ErrorMsg e;
  EXPECT_FALSE(Admit(NewViewer(viewerKeys), "", &e));
  EXPECT_EQ(e.Code, "busy");
  viewers[0]->Close();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    TestViewer v(addr, viewerKeys);
    proto::ErrorMsg r;
    admitted = Admit(v, "", &r).has_value();
    if (!admitted) {
      EXPECT_EQ(r.Code, "busy");
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(admitted);
}

TEST_F(AgentTest, SeventeenthHandshakeIsClosedAtOnce) {
  Start();
  // Four machines, each within its share of the slots, each handshake left after its first
  // message (a silent one would give its slot up to the newcomer).
  std::vector<net::StreamPtr> idle;
  const std::string firstMessage = std::string("\x00\x20", 2) + std::string(32, '\x07');
  for (int i = 0; i < 16; ++i) {
    auto c = net::testing::DialFrom(fmt::format("127.0.0.{}", 1 + i % 4), addr);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE((*c)->Write(base::AsBytes(firstMessage)));
    idle.push_back(std::move(*c));
  }
  // Wait until all 16 are being served (slots taken).
  for (int i = 0; i < 100 && AgentSeam::freeHandshakeSlots(a) > 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(AgentSeam::freeHandshakeSlots(a), 0u);
  auto extra = net::DialTCP(base::Context::Background(), addr);
  ASSERT_TRUE(extra);
  (*extra)->SetReadDeadline(base::Clock::now() + 5s);
  std::uint8_t b[1];
  auto r = (*extra)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::eof)) << r.error().Message();

  // Peers that close before the end of the handshake leave no log line; one that sends garbage
  // leaves one.
  for (auto& c : idle) c->Close();
  for (int i = 0; i < 100 && AgentSeam::freeHandshakeSlots(a) < kMaxHandshakes; ++i) std::this_thread::sleep_for(20ms);
  auto junk = net::DialTCP(base::Context::Background(), addr);
  ASSERT_TRUE(junk);
  (*junk)->Write(base::AsBytes(std::string("\x00\x05", 2) + std::string(5, 'x')));  // too short for a key
  (*junk)->SetReadDeadline(base::Clock::now() + 5s);
  EXPECT_FALSE((*junk)->Read(b));
  std::string log = Log();
  std::size_t count = 0;
  for (std::size_t p = log.find("poignée de main échouée"); p != std::string::npos; p = log.find("poignée de main échouée", p + 1)) ++count;
  EXPECT_EQ(count, 1u) << log;
  EXPECT_TRUE(Admit(NewViewer(viewerKeys)));
}

// Silent peers hold handshake slots only up to their source's share, give a slot up to a
// newcomer when all are taken, and are dropped when their first message is due: a viewer from
// elsewhere gets in at once.
struct SilentCase {
  const char* name;
  int sources;          // silent connections come from 127.0.0.1 … 127.0.0.<sources>, 16 in all
  std::size_t held;     // slots they hold
  const char* logged;   // what the agent says about them before the viewer comes
  std::size_t replaced; // how many give their slot up to the viewer
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentPeerTest : public AgentTest, public ::testing::WithParamInterface<SilentCase> {};

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

TEST_P(SilentPeerTest, CannotKeepAViewerOut) {
  const SilentCase& c = GetParam();
  auto& clock = FakeTime();
  Start();
  std::vector<net::StreamPtr> silent;
  for (int i = 0; i < 16; ++i) {
    auto s = net::testing::DialFrom(fmt::format("127.0.0.{}", 1 + i % c.sources), addr);
    ASSERT_TRUE(s) << s.error().Message();
    silent.push_back(std::move(*s));
  }
  // Beyond its share a source is turned away at once, with one line for all of the moment.
  for (int i = 0; i < 500 && kMaxHandshakes - AgentSeam::freeHandshakeSlots(a) < c.held; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 500 && *c.logged && countOf(Log(), c.logged) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(kMaxHandshakes - AgentSeam::freeHandshakeSlots(a), c.held);
  if (*c.logged) {
    EXPECT_EQ(countOf(Log(), c.logged), 1u) << Log();
    EXPECT_EQ(countOf(Log(), "poignée de main refusée"), 1u) << Log();
  } else {
    EXPECT_EQ(countOf(Log(), "poignée de main refusée"), 0u) << Log();
  }

  TestViewer early(net::testing::DialFrom("127.0.0.9", addr), viewerKeys, "", {});
  EXPECT_TRUE(Admit(early)) << early.err;
  if (c.replaced > 0) {
    for (int i = 0; i < 500 && countOf(Log(), "place donnée") == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(countOf(Log(), "connexion muette fermée (direct 127.0.0."), 1u) << Log();
    EXPECT_NE(Log().find(" : place donnée à une nouvelle connexion"), std::string::npos) << Log();
  }

  // Nothing of theirs has come by the first message's deadline: the agent drops them all.
  const std::size_t left = c.held - c.replaced;
  ASSERT_TRUE(clock.AwaitDeadlineNear(clock.Now() + kFirstMessageTimeout, base::Duration::zero(), left))
      << "not every one waits for its first message";
  clock.Advance(kFirstMessageTimeout - 1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(kMaxHandshakes - AgentSeam::freeHandshakeSlots(a), left) << "dropped before the deadline";
  clock.Advance(1ms);
  for (int i = 0; i < 500 && AgentSeam::freeHandshakeSlots(a) < kMaxHandshakes; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(AgentSeam::freeHandshakeSlots(a), kMaxHandshakes);
  // Every slot is free again, so the agent has hung up on all of them (read without a deadline:
  // the fake clock would never reach one).
  std::size_t ended = 0;
  for (auto& s : silent) {
    std::uint8_t b[1];
    auto r = s->Read(b);
    if (!r && r.error().Is(base::ErrorKind::eof)) ++ended;
  }
  EXPECT_EQ(ended, 16u);
  for (int i = 0; i < 500 && countOf(Log(), "aucun message de poignée de main en 5s") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(countOf(Log(), "aucun message de poignée de main en 5s"), 1u) << Log();
  EXPECT_EQ(countOf(Log(), "poignée de main échouée"), 0u) << Log();

  TestViewer late(net::testing::DialFrom("127.0.0.9", addr), viewerKeys, "", {});
  EXPECT_TRUE(Admit(late)) << late.err;
}

INSTANTIATE_TEST_SUITE_P(Sources, SilentPeerTest,
                         ::testing::Values(SilentCase{"OneMachine", 1, kMaxHandshakesPerSource,
                                                      "poignée de main refusée (direct 127.0.0.1:", 0},
                                           SilentCase{"FourMachines", 4, kMaxHandshakes, "", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakeSource, AddressOrSixtyFourBitPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1"},
      {"[2001:db8:1:2:3:4:5:6]:1", "2001:db8:1:2::/64"},
      {"[2001:DB8:0001:0002::]:1", "2001:db8:1:2::/64"},
      {"[2001:db8::1]:1", "2001:db8:0:0::/64"},
      {"[fe80::1%eth0]:1", "fe80:0:0:0::/64"},
      {"[::1]:5", "0:0:0:0::/64"},
  };
  for (const auto& [remote, want] : cases) EXPECT_EQ(HandshakeSource(remote), want) << remote;
}

// Unknown keys refused within one interval: the first is recorded at once, the others in one
// line at the interval's end with their count and a few of their fingerprints.
TEST_F(AgentTest, UnknownKeysOfAnIntervalMakeOneAuditLine) {
  auto& clock = FakeTime();
  Start();
  constexpr int kStrangers = 12;
  std::vector<std::string> fps;
  for (int i = 0; i < kStrangers; ++i) {
    auto kp = *secure::GenerateKeypair();
    fps.push_back(secure::Fingerprint(kp.Public));
    auto& v = NewViewer(kp);
    ASSERT_TRUE(v.conn) << v.err;
    ASSERT_TRUE(v.Hello());
    std::optional<proto::Message> m;
    ASSERT_TRUE(WithPausesEnded([&] { return (m = v.Next(proto::TypeError, 0ms)).has_value(); })) << i;
    EXPECT_EQ(proto::Unmarshal<proto::ErrorMsg>(m->payload)->Code, "unauthorized");
  }
  auto deniedLines = [&] {
    std::vector<std::string> out;
    std::string all = ReadFile(dir.file("audit.log"));
    for (std::size_t p = 0, e; (e = all.find('\n', p)) != std::string::npos; p = e + 1) {
      std::string line = all.substr(p, e - p);
      if (line.find("\"event\":\"denied_unknown_key\"") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  auto lines = deniedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"viewer\":\"" + fps[0] + "\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("\"count\""), std::string::npos) << lines[0];

  // The interval ends: one more line stands for the other eleven.
  clock.Advance(kDenialSummaryInterval);
  for (int i = 0; i < 500 && deniedLines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  lines = deniedLines();
  ASSERT_EQ(lines.size(), 2u);
  auto j = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(j["count"], kStrangers - 1);
  EXPECT_EQ(j["viewer"], fps[1]);
  EXPECT_EQ(j["viewer_name"], "");
  EXPECT_EQ(j["via"].get<std::string>().rfind("direct 127.0.0.1:", 0), 0u) << lines[1];
  EXPECT_EQ(j["viewers"], fmt::format("{} {} {} {}", fps[1], fps[2], fps[3], fps[4]));
  EXPECT_TRUE(j.contains("time"));
}

TEST_F(AgentTest, FramesChangesRefreshAndRefinement) {
  FakeTime();
  Start();
  auto& v = NewViewer(viewerKeys);
  ASSERT_TRUE(Admit(v));
  auto first = v.Next(proto::TypeFrame);
  ASSERT_TRUE(first);
  const base::Duration turn = frameInterval(25);
  // Still screen at automatic quality 70: one refinement frame covering every tile, then quiet.
  auto refine = FramesOverTurns(v, turn, 5s, true);
  ASSERT_FALSE(refine.empty());
  Frame rf = parseFrame(refine[0].payload);
  ASSERT_EQ(rf.rects.size(), 4u);  // one run per tile row of a 320 × 200 screen
  EXPECT_EQ(rf.rects[3].h, 8);
  EXPECT_EQ(FramesOverTurns(v, turn, 1500ms, false).size(), 0u);

  // A change reaches the viewer as the changed tiles only, in the right colour.
  screen.Fill(70, 10, 100, 20, 0xff00ff00);
  auto ch = FramesOverTurns(v, turn, 5s, true);
  ASSERT_FALSE(ch.empty());
  Frame cf = parseFrame(ch[0].payload);
  ASSERT_EQ(cf.rects.size(), 1u);
  EXPECT_EQ(cf.rects[0].x, 64);
  EXPECT_EQ(cf.rects[0].y, 0);
  EXPECT_EQ(cf.rects[0].w, 64);
  EXPECT_EQ(cf.rects[0].h, 64);

  // A refresh asks for a complete frame even though nothing changed.
  v.Send(proto::TypeRefresh);
  auto full = FramesOverTurns(v, turn, 5s, true);
  ASSERT_FALSE(full.empty());
  Frame ff = parseFrame(full[0].payload);
  ASSERT_EQ(ff.rects.size(), 2u);
  EXPECT_TRUE(closeTo(meanColor(ff.rects[1]), 0x202020));
}

TEST_F(AgentTest, WindowOfThreeThenResetAfterStall) {
  auto& clock = FakeTime();
  Start();
  auto& v = NewViewer(viewerKeys);
  v.autoAck = false;
  ASSERT_TRUE(Admit(v));
  const base::Duration turn = frameInterval(25);
  std::uint32_t shade = 0;
  auto move = [&] { screen.Fill(0, 0, 32, 32, 0xff000000 | ++shade); };
  // The screen changes at every turn: the first frame, then one a turn while the window has room.
  ASSERT_TRUE(v.Next(proto::TypeFrame));
  int frames = 1;
  for (int i = 0; i < 2; ++i) {
    move();
    ASSERT_TRUE(Turn(turn)) << i;
    if (v.Next(proto::TypeFrame)) ++frames;
  }
  // The next turn finds three in flight: nothing leaves while they stay unacknowledged, up to
  // the stall limit, however the screen changes.
  move();
  ASSERT_TRUE(Turn(turn));
  const base::TimePoint stall = clock.Now() + kWindowStall;
  ASSERT_TRUE(AwaitWait(kWindowStall)) << "the loop waits at the full window";
  for (int i = 0; i < 100 && clock.Now() + 1s < stall; ++i) {
    move();
    clock.Advance(1s);
  }
  move();
  clock.AdvanceTo(stall - 1ms);
  EXPECT_TRUE(clock.AwaitDeadlineNear(stall, base::Duration::zero(), 1, 1s)) << "still waiting just before the limit";
  auto before = v.UntilPong();
  ASSERT_TRUE(before);
  for (const auto& m : *before) frames += m.type == proto::TypeFrame ? 1 : 0;
  EXPECT_EQ(frames, 3);  // three in flight, then nothing while unacknowledged

  clock.Advance(1ms);
  auto reset = v.Next(proto::TypeFrame);
  ASSERT_TRUE(reset);
  Frame f = parseFrame(reset->payload);
  EXPECT_EQ(f.rects.size(), 2u);  // the frame after a stall is complete
}

// A viewer that asks for pacing and acknowledges each frame as a link of 2,000 bytes a second
// would let it (its size over that rate after it came): once the agent has measured that, a
// frame on its way (more than 150 ms of such a link) holds the next one back, where the window
// alone would let three go. Settings without pacing bring the window back. The link's time is
// the fake clock's: the viewer moves it on by a frame's time on the link before acknowledging it.
TEST_F(AgentTest, PacingHoldsFramesToWhatTheLinkCarries) {
  auto& clock = FakeTime();
  Start();
  auto& v = NewViewer(viewerKeys);
  v.autoAck = false;
  ASSERT_TRUE(Admit(v));
  v.Send(proto::TypeSettings, proto::Settings{0, 30, {}, true});
  const base::Duration turn = frameInterval(30);
  std::uint32_t shade = 0;
  auto move = [&] { screen.Fill(0, 0, 32, 32, 0xff000000 | (++shade * 0x010305)); };
  // The next frame: one on its way already, or the one a later turn sends (within 5 s of turns),
  // the screen changing at each turn.
  auto nextFrame = [&]() -> std::optional<proto::Message> {
    for (int i = 0; i < 150; ++i) {
      if (auto m = v.Next(proto::TypeFrame, 50ms)) return m;
      move();
      (void)Turn(turn, 1s);
    }
    return v.Next(proto::TypeFrame, 50ms);
  };

  // Learning: six frames, each acknowledged after its link time.
  for (int i = 0; i < 6; ++i) {
    auto m = nextFrame();
    ASSERT_TRUE(m) << "frame " << i;
    EXPECT_GT(m->payload.size(), 300u) << "a frame of more than 150 ms of the link";
    clock.Advance(std::chrono::milliseconds(m->payload.size() / 2));
    move();
    v.Send(proto::TypeFrameAck);
  }
  // The rate was known from the first acknowledgement on, so at most one frame is on its way:
  // left unacknowledged, it holds back the next although the screen keeps changing.
  ASSERT_TRUE(nextFrame());
  const base::TimePoint held = clock.Now();
  for (int i = 0; i < 45; ++i) {  // 1.5 s of turns
    move();
    clock.Advance(turn);
  }
  EXPECT_TRUE(clock.AwaitDeadlineNear(held + kWindowStall, turn + 1500ms)) << "the next turn waits for room on the link";
  auto before = v.UntilPong();
  ASSERT_TRUE(before);
  EXPECT_EQ(std::count_if(before->begin(), before->end(), [](const auto& m) { return m.type == proto::TypeFrame; }), 0)
      << "a second frame left with the first unacknowledged";
  move();
  v.Send(proto::TypeFrameAck);
  EXPECT_TRUE(v.Next(proto::TypeFrame)) << "the acknowledgement lets the next frame go";

  // Without pacing, the window of three applies again: two more turns send two more frames, and
  // nothing leaves over the next two seconds of turns.
  v.Send(proto::TypeSettings, proto::Settings{0, 30, {}, false});
  auto frames = [](const std::optional<std::vector<proto::Message>>& ms) {
    return ms ? std::count_if(ms->begin(), ms->end(), [](const auto& m) { return m.type == proto::TypeFrame; }) : 0;
  };
  int unacked = 1 + static_cast<int>(frames(v.UntilPong()));  // the settings are read
  for (int i = 0; i < 2 && unacked < 3; ++i) {
    move();
    ASSERT_TRUE(Turn(turn)) << i;
    if (v.Next(proto::TypeFrame)) ++unacked;
  }
  for (int i = 0; i < 60; ++i) {
    move();
    clock.Advance(turn);
  }
  unacked += static_cast<int>(frames(v.UntilPong()));
  EXPECT_EQ(unacked, 3);
}

// A viewer that decodes VP8 behind a slow link, on a screen whose whole picture keeps changing
// in small frames (a flat colour: a few hundred bytes each): the viewer acknowledges them as a
// link carrying ten such frames a second would, so that each waits at most 200 ms, and none is
// large. The pacing holds frames back for that link, which is what shows it full: video starts,
// however fast the agent's machine makes its frames. The link's time is the fake clock's, so
// the machine's speed does not enter: the clock moves from one event to the next (the frame
// loop's next turn, the next acknowledgement due) once the agent has done what the last one
// called for.
TEST_F(AgentTest, MotionOnAFullLinkStartsVideoWhateverTheFrameSize) {
  if (!VideoStream::Available()) GTEST_SKIP() << "no VP8 encoder";
  auto& clock = FakeTime();
  Start();
  auto& v = NewViewer(viewerKeys);
  v.autoAck = false;
  ASSERT_TRUE(Admit(v));
  v.Send(proto::TypeSettings, proto::Settings{0, 30, {"png", "vp8"}, true});
  const base::Duration turn = frameInterval(30);
  std::uint32_t shade = 0;
  auto move = [&] { screen.Fill(0, 0, screen.width, screen.height, 0xff000000 | (++shade * 0x050301)); };

  // Where the frame loop stands once it has done what it could: waiting for its next turn (its
  // time), or held back until an acknowledgement (kNoDeadline). A turn just taken is followed by
  // a wait one turn ahead; a wait begun earlier still ends when it did.
  base::TimePoint nextTurn = base::kNoDeadline;
  auto settle = [&] {
    const auto end = std::chrono::steady_clock::now() + 30ms;
    for (int i = 0; i < 1000; ++i) {
      const base::TimePoint now = clock.Now();
      for (base::TimePoint t : clock.Deadlines()) {
        if (t == now + turn || (nextTurn > now && t == nextTurn)) return t;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(1ms);
    }
    return base::kNoDeadline;
  };

  // The link: one frame at a time, each for a tenth of a second per `unit` bytes, `unit` the
  // size of the first frame of the motion.
  std::deque<base::TimePoint> acks;  // when each frame on its way is through
  base::TimePoint linkFree{};
  double unit = 0;
  bool video = false;
  std::size_t largest = 0;
  int frames = 0;
  const base::TimePoint end = clock.Now() + 15s;
  for (int step = 0; !video && step < 100'000 && clock.Now() < end; ++step) {
    nextTurn = settle();
    // What reached the viewer by now; the answer to the ping also shows every acknowledgement
    // sent before it read.
    auto arrived = v.UntilPong();
    ASSERT_TRUE(arrived);
    for (const auto& m : *arrived) {
      if (m.type != proto::TypeFrame) continue;
      auto layout = proto::ReadFrame(m.payload);
      ASSERT_TRUE(layout.has_value());
      for (const auto& r : layout->Rects) video = video || r.Codec == proto::Codec::VP8;
      if (++frames > 1) {
        largest = std::max(largest, m.payload.size());
        if (unit == 0) unit = static_cast<double>(m.payload.size());
      }
      const auto now = clock.Now();
      const double secs = unit == 0 ? 0 : 0.1 * static_cast<double>(m.payload.size()) / unit;
      linkFree = std::max(linkFree, now) + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs));
      acks.push_back(linkFree);
    }
    bool acked = false;
    while (!acks.empty() && acks.front() <= clock.Now()) {
      acks.pop_front();
      v.Send(proto::TypeFrameAck);
      acked = true;
    }
    if (acked) continue;  // they may let a frame go at this very time
    base::TimePoint next = nextTurn == base::kNoDeadline ? base::TimePoint::max() : nextTurn;
    if (!acks.empty()) next = std::min(next, acks.front());
    if (next == base::TimePoint::max()) next = clock.Now() + turn;
    move();
    clock.AdvanceTo(next);
  }
  EXPECT_TRUE(video) << frames << " frames, none of them video";
  EXPECT_LT(largest, kVideoSampleBytes) << "the frames were meant to be small";
}

TEST_F(AgentTest, InputOnSelectedDisplayAndReleasedWhenViewerVanishes) {
  screen.displays = {{0, "A", 0, 0, 160, 200, true}, {0, "B", 160, 0, 160, 200, false}};
  Start();
  auto& v = NewViewer(viewerKeys);
  auto wel = Admit(v);
  ASSERT_TRUE(wel);
  EXPECT_EQ(wel->Displays.Current, 0);
  ASSERT_EQ(wel->Displays.List.size(), 2u);
  EXPECT_EQ(wel->Width, 160);

  v.Send(proto::TypeSelectDisplay, proto::SelectDisplay{2});  // out of range: ignored
  v.Send(proto::TypeSelectDisplay, proto::SelectDisplay{1});
  auto d = v.Next(proto::TypeDisplays);
  ASSERT_TRUE(d);
  EXPECT_EQ(proto::Unmarshal<proto::Displays>(d->payload)->Current, 1);
  EXPECT_FALSE(v.Next(proto::TypeDisplays, 300ms));  // the ignored request sent nothing

  screen.locks = {false, false};
  v.Send(proto::TypeInput, proto::Input{.T = "mm", .X = 100, .Y = 50});
  v.Send(proto::TypeInput, proto::Input{.T = "mm", .X = 5000, .Y = -20});
  v.Send(proto::TypeInput, proto::Input{.T = "kd", .Code = "KeyA", .Locks = 1});
  v.Send(proto::TypeInput, proto::Input{.T = "ku", .Code = "KeyA"});
  v.Send(proto::TypeInput, proto::Input{.T = "kd", .Code = "CapsLock", .Locks = 0});
  v.Send(proto::TypeInput, proto::Input{.T = "ku", .Code = "CapsLock"});
  v.Send(proto::TypeInput, proto::Input{.T = "wh", .DY = 5000});
  v.Send(proto::TypeInput, proto::Input{.T = "text", .Text = std::string(65536, 'a')});
  v.Send(proto::TypeInput, proto::Input{.T = "text", .Text = std::string(65537, 'a')});
  v.Send(proto::TypeInput, proto::Input{.T = "kd", .Code = "ShiftLeft"});
  v.Send(proto::TypeInput, proto::Input{.T = "md", .X = 10, .Y = 20, .B = 0});
  v.Send(proto::TypeInput, proto::Input{.T = "bogus"});
  v.SendRaw(proto::TypeSettings, "not json");  // ignored, the session goes on
  v.Send(proto::TypePing);
  ASSERT_TRUE(v.Next(proto::TypePong));
  v.Close();
  for (int i = 0; i < 100 && screen.opened.load() != screen.closed.load(); ++i) std::this_thread::sleep_for(50ms);

  std::vector<std::string> want = {
      "move 260,50",       "move 319,0",        "key CapsLock down", "key CapsLock up",   "key KeyA down",
      "key KeyA up",       "key CapsLock down", "key CapsLock up",   "wheel 0,2400",      "text 65536",
      "key ShiftLeft down", "button 0 down 170,20", "key ShiftLeft up", "button 0 up 170,20",
  };
  EXPECT_EQ(screen.Calls(), want);
}

TEST_F(AgentTest, ClipboardBothWaysWithoutEcho) {
  auto& clock = FakeTime();
  screen.SetClipboardFromMachine("déjà là");  // present before the session: never sent
  Start();
  auto& v = NewViewer(viewerKeys);
  ASSERT_TRUE(Admit(v));
  // The texts sent over `n` looks of the clipboard task, every kClipboardPoll, each one once the
  // task waits for it; what the last look sent is written before the agent answers a ping.
  auto clipsOver = [&](int n) {
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) {
      if (!AwaitWait(kClipboardPoll)) {
        ADD_FAILURE() << "the clipboard task does not wait for its next look";
        return texts;
      }
      clock.Advance(kClipboardPoll);
    }
    EXPECT_TRUE(AwaitWait(kClipboardPoll)) << "the last look is not over";
    auto before = v.UntilPong();
    EXPECT_TRUE(before);
    if (!before) return texts;
    for (const auto& m : *before) {
      if (m.type == proto::TypeClipboard) texts.push_back(proto::Unmarshal<proto::Clipboard>(m.payload)->Text);
    }
    return texts;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(clipsOver(3), Texts{});
  screen.SetClipboardFromMachine("copié sur la machine");
  EXPECT_EQ(clipsOver(1), Texts{"copié sur la machine"});
  screen.SetClipboardFromMachine("copié sur la machine");  // same text again: nothing
  EXPECT_EQ(clipsOver(3), Texts{});

  v.Send(proto::TypeClipboard, proto::Clipboard{"depuis la visionneuse"});
  for (int i = 0; i < 100 && screen.Clipboard() != "depuis la visionneuse"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(screen.Clipboard(), "depuis la visionneuse");
  EXPECT_EQ(clipsOver(3), Texts{});  // not sent back
}

TEST_F(AgentTest, FilesDisabledAndInputDisabled) {
  a.Config.DisableFiles = true;
  a.Config.DisableInput = true;
  Start();
  auto& v = NewViewer(viewerKeys);
  auto wel = Admit(v);
  ASSERT_TRUE(wel);
  EXPECT_FALSE(wel->AllowFiles);
  EXPECT_FALSE(wel->TextInput);
  EXPECT_FALSE(wel->SAS);
  v.SendRaw(proto::TypeFileData, std::string("\0\0\0\1abc", 7));  // dropped without an answer
  v.Send(proto::TypeListDir, proto::ListDirReq{7, "/"});
  auto m = v.Next(proto::TypeError);
  ASSERT_TRUE(m);
  auto e = proto::Unmarshal<proto::ErrorMsg>(m->payload);
  EXPECT_EQ(e->Code, "files_disabled");
  EXPECT_EQ(e->Message, "transfert de fichiers désactivé sur cette machine");
  EXPECT_FALSE(v.Next(proto::TypeError, 500ms));
  v.Send(proto::TypeInput, proto::Input{.T = "mm", .X = 1, .Y = 1});
  v.Send(proto::TypePing);
  ASSERT_TRUE(v.Next(proto::TypePong));
  EXPECT_TRUE(screen.Calls().empty());
}

TEST_F(AgentTest, ListingThroughTheSession) {
  Start();
  auto& v = NewViewer(viewerKeys);
  ASSERT_TRUE(Admit(v));
  v.Send(proto::TypeListDir, proto::ListDirReq{9, dir.path()});
  auto m = v.Next(proto::TypeListDirResp);
  ASSERT_TRUE(m);
  auto r = proto::Unmarshal<proto::ListDirResp>(m->payload);
  EXPECT_EQ(r->ID, 9u);
  ASSERT_TRUE(r->Entries);
  bool sawKeys = false;
  for (const auto& e : *r->Entries) sawKeys |= e.Name == "authorized_keys";
  EXPECT_TRUE(sawKeys);
}

// Only keys and buttons that really went down are released later: a name outside the key
// table, a key the desktop refused, a button the agent does not drive.
TEST_F(AgentTest, OnlyWhatWasReallyPressedIsReleased) {
  {
    std::lock_guard lk(screen.mu);
    screen.refuse = {"key KeyB down"};
  }
  Start();
  auto& v = NewViewer(viewerKeys);
  ASSERT_TRUE(Admit(v));
  const proto::Input presses[] = {
      {.T = "kd", .Code = "F13"},                          // not in the key table
      {.T = "kd", .Code = "keya"},                         // names are case-sensitive
      {.T = "kd", .Code = std::string(1 << 20, 'K')},      // a megabyte of nothing
      {.T = "kd", .Code = "KeyB"},                         // refused by the desktop
      {.T = "md", .X = 1, .Y = 1, .B = 3},                 // back: not driven
      {.T = "md", .X = 1, .Y = 1, .B = -1},
      {.T = "md", .X = 1, .Y = 1, .B = 1'000'000},
      {.T = "kd", .Code = "KeyA"},                         // really pressed
      {.T = "md", .X = 5, .Y = 6, .B = 2},                 // really pressed
  };
  for (const auto& in : presses) v.Send(proto::TypeInput, in);
  v.Send(proto::TypePing);
  ASSERT_TRUE(v.Next(proto::TypePong));
  EXPECT_EQ(screen.Calls().size(), std::size(presses));  // every one reached the desktop
  screen.ClearCalls();

  v.Send(proto::TypeInput, proto::Input{.T = "release"});
  v.Send(proto::TypePing);
  ASSERT_TRUE(v.Next(proto::TypePong));
  std::vector<std::string> want = {"key KeyA up", "button 2 up 5,6"};
  EXPECT_EQ(screen.Calls(), want);

  // Nothing is left for the end of the session either.
  screen.ClearCalls();
  v.Close();
  for (int i = 0; i < 100 && screen.opened.load() != screen.closed.load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(screen.opened.load(), screen.closed.load());
  EXPECT_TRUE(screen.Calls().empty()) << ::testing::PrintToString(screen.Calls());
}

// A failure thrown while the reading loop handles a message ends that session like a dropped
// viewer (tasks stopped, keys and buttons released, desktop and slot given back) and is logged;
// the agent goes on serving.
TEST_F(AgentTest, FailureInTheReadingLoopEndsOnlyThatSession) {
  Start();
  auto& v = NewViewer(viewerKeys);
  ASSERT_TRUE(Admit(v));
  ASSERT_TRUE(v.Next(proto::TypeFrame));  // the frame task is running
  {
    std::lock_guard lk(screen.mu);
    screen.throwOn = "move 7,7";
  }
  v.Send(proto::TypeInput, proto::Input{.T = "kd", .Code = "ShiftLeft"});
  v.Send(proto::TypeInput, proto::Input{.T = "md", .X = 3, .Y = 4, .B = 0});
  v.Send(proto::TypeInput, proto::Input{.T = "mm", .X = 7, .Y = 7});
  v.Send(proto::TypePing);
  EXPECT_FALSE(v.Next(proto::TypePong, 10s));  // the session ended before answering

  // The failure is logged last, once the session is over.
  for (int i = 0; i < 200 && Log().find("panique dans une session") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  std::string log = Log();
  EXPECT_NE(log.find("panique dans une session : bureau de test : move 7,7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("session terminée : \"Alice\""), std::string::npos) << log;
  EXPECT_EQ(screen.opened.load(), screen.closed.load());
  auto calls = screen.Calls();
  auto has = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
  EXPECT_TRUE(has("key ShiftLeft up")) << ::testing::PrintToString(calls);
  EXPECT_TRUE(has("button 0 up 7,7")) << ::testing::PrintToString(calls);
  EXPECT_NE(ReadFile(dir.file("audit.log")).find("\"event\":\"session_end\""), std::string::npos);

  {
    std::lock_guard lk(screen.mu);
    screen.throwOn.clear();
  }
  for (int i = 0; i < 100 && AgentSeam::freeSessionSlots(a) < kMaxSessions; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(AgentSeam::freeSessionSlots(a), kMaxSessions);
  auto& next = NewViewer(viewerKeys);
  EXPECT_TRUE(Admit(next));
}

// The same holds for a failure thrown on the session's clipboard task: the session ends (the
// viewer's connection is closed), its keys are released, and the next viewer is served.
TEST_F(AgentTest, FailureInTheClipboardTaskEndsOnlyThatSession) {
  Start();
  auto& v = NewViewer(viewerKeys);
  ASSERT_TRUE(Admit(v));
  ASSERT_TRUE(v.Next(proto::TypeFrame));
  v.Send(proto::TypeInput, proto::Input{.T = "kd", .Code = "ShiftLeft"});
  v.Send(proto::TypePing);
  ASSERT_TRUE(v.Next(proto::TypePong));
  {
    std::lock_guard lk(screen.mu);
    screen.throwOn = "seq";
  }
  EXPECT_FALSE(v.Next(proto::TypePong, 10s));  // nothing more: the connection was closed

  for (int i = 0; i < 200 && Log().find("session terminée : \"Alice\"") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  std::string log = Log();
  EXPECT_NE(log.find("panique dans une session (presse-papiers) : bureau de test : seq\n"), std::string::npos) << log;
  EXPECT_NE(log.find("session terminée : \"Alice\""), std::string::npos) << log;
  auto calls = screen.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "key ShiftLeft up"), calls.end()) << ::testing::PrintToString(calls);

  {
    std::lock_guard lk(screen.mu);
    screen.throwOn.clear();
  }
  for (int i = 0; i < 100 && AgentSeam::freeSessionSlots(a) < kMaxSessions; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(AgentSeam::freeSessionSlots(a), kMaxSessions);
  EXPECT_EQ(screen.opened.load(), screen.closed.load());
  auto& next = NewViewer(viewerKeys);
  EXPECT_TRUE(Admit(next));
}

TEST_F(AgentTest, CaptureFailuresPassButALostDesktopEndsTheSession) {
  auto& clock = FakeTime();
  Start();
  auto& v = NewViewer(viewerKeys);
  ASSERT_TRUE(Admit(v));
  ASSERT_TRUE(v.Next(proto::TypeFrame));
  const base::Duration turn = frameInterval(25);
  // A failure that may pass is logged and tried again a while later; the session goes on.
  {
    std::lock_guard lk(screen.mu);
    screen.captureFails = true;
  }
  ASSERT_TRUE(Turn(turn));
  ASSERT_TRUE(AwaitWait(kCaptureRetry)) << "no pause before the next try\n" << Log();
  EXPECT_NE(Log().find("capture : capture simulée en échec"), std::string::npos) << Log();
  {
    std::lock_guard lk(screen.mu);
    screen.captureFails = false;
  }
  screen.Fill(0, 0, 64, 64, 0xff00ff00);
  clock.Advance(kCaptureRetry);
  ASSERT_TRUE(v.Next(proto::TypeFrame));

  {
    std::lock_guard lk(screen.mu);
    screen.captureLost = true;
  }
  ASSERT_TRUE(Turn(turn));
  auto m = v.Next(proto::TypeError);
  ASSERT_TRUE(m);
  auto e = proto::Unmarshal<proto::ErrorMsg>(m->payload);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "desktop");
  EXPECT_EQ(e->Message, "capture impossible : écran perdu");
  // The notice is given a moment to leave before the connection closes.
  ASSERT_TRUE(AwaitWait(100ms));
  clock.Advance(100ms);
  for (int i = 0; i < 200 && Log().find("session terminée : \"Alice\"") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  v.Send(proto::TypePing);
  EXPECT_FALSE(v.Next(proto::TypePong, 5s));  // the connection is closed
  std::string log = Log();
  EXPECT_NE(log.find("capture : capture simulée en échec\n"), std::string::npos) << log;
  EXPECT_NE(log.find("capture : écran perdu ; fin de la session\n"), std::string::npos) << log;
  EXPECT_NE(log.find("session terminée : \"Alice\""), std::string::npos) << log;
  for (int i = 0; i < 100 && screen.opened.load() != screen.closed.load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(screen.opened.load(), screen.closed.load());

  // The next viewer gets a desktop opened afresh.
  {
    std::lock_guard lk(screen.mu);
    screen.captureLost = false;
  }
  auto& next = NewViewer(viewerKeys);
  EXPECT_TRUE(Admit(next));
  EXPECT_TRUE(next.Next(proto::TypeFrame));
}

TEST(FrameMath, IntervalAndAutoQuality) {
  EXPECT_EQ(frameInterval(30).count(), 33'333'333);
  EXPECT_EQ(frameInterval(1).count(), 1'000'000'000);
  EXPECT_EQ(frameInterval(0).count(), 1'000'000'000);
  int q = 70;
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(q = adjustAutoQ(q, 500ms));
  EXPECT_EQ(seen, (std::vector<int>{55, 40, 30, 30}));
  EXPECT_EQ(adjustAutoQ(70, 250ms), 65);
  EXPECT_EQ(adjustAutoQ(70, 150ms), 70);
  EXPECT_EQ(adjustAutoQ(79, 50ms), 80);
  EXPECT_EQ(adjustAutoQ(80, 50ms), 80);

  // What the frame's size says of the link comes on top of the delay.
  struct {
    int q;
    std::chrono::milliseconds delay, linkTime;
    int want;
  } cases[] = {
      {70, 50ms, 0ms, 72},     // unknown: the delay alone
      {70, 50ms, 50ms, 72},    // a short stay on the link
      {70, 50ms, 150ms, 70},   // quick, but the frame alone took 150 ms: no rise
      {70, 150ms, 350ms, 60},  // 350 ms of link for one frame: 10 lower
      {70, 500ms, 350ms, 55},  // the delay asks for more
      {35, 50ms, 400ms, 30},   // never below 30
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adjustAutoQ(c.q, c.delay, c.linkTime), c.want) << c.q << " " << c.delay.count() << " " << c.linkTime.count();
  }
}

TEST(FrameMath, LinkRateFromAcknowledgements) {
  const base::TimePoint t0 = base::Clock::now();
  // Frames of 37,500 bytes leave together and are acknowledged 100 ms apart: the link carries
  // 375,000 bytes a second, the first frame's wait included. The viewer acknowledges the fourth
  // late and the fifth 10 ms after it (it drew them one after the other): the fifth alone would
  // show ten times the link; the estimate stays.
  LinkRate r;
  EXPECT_TRUE(r.Allows(10'000'000, kLinkBudget)) << "no estimate yet: only the window limits";
  EXPECT_FALSE(r.Delivered(37'500, t0, t0 + 100ms)) << "the first waited for nothing";
  EXPECT_TRUE(r.Delivered(37'500, t0, t0 + 200ms)) << "the second waited behind the first";
  for (auto at : {300ms, 490ms, 500ms, 600ms}) EXPECT_TRUE(r.Delivered(37'500, t0, t0 + at));
  EXPECT_NEAR(r.BytesPerSecond(), 375'000, 1);
  // 150 ms of that link is 56,250 bytes.
  EXPECT_TRUE(r.Allows(0, kLinkBudget));
  EXPECT_TRUE(r.Allows(56'000, kLinkBudget));
  EXPECT_FALSE(r.Allows(57'000, kLinkBudget));

  // A frame onto an idle link waits a round trip too: that sample is lower, the estimate stays.
  EXPECT_FALSE(r.Delivered(37'500, t0 + 700ms, t0 + 850ms));
  EXPECT_NEAR(r.BytesPerSecond(), 375'000, 1);

  // The link slows down to a third: once the fast samples are two seconds old, the estimate
  // follows.
  base::TimePoint at = t0 + 850ms;
  for (int i = 0; i < 30; ++i) {
    const base::TimePoint sent = at;
    at += 300ms;
    r.Delivered(37'500, sent, at);
  }
  EXPECT_NEAR(r.BytesPerSecond(), 125'000, 1);
  EXPECT_FALSE(r.Allows(20'000, kLinkBudget));

  // Nothing measurable (an acknowledgement at the instant of sending) changes nothing.
  r.Delivered(37'500, at + 1s, at + 1s);
  EXPECT_NEAR(r.BytesPerSecond(), 125'000, 1);
}

TEST(FrameMath, VideoRateFollowsTheLink) {
  VideoRate v;
  v.Acked(0, 500ms, true);
  EXPECT_EQ(v.BitsPerSecond(), 0u) << "no estimate, no video";
  // Acknowledgements that do not show the link full say little of it: no video.
  v.Acked(375'000, 40ms, false);
  v.Acked(375'000, 200ms, false);
  EXPECT_EQ(v.BitsPerSecond(), 0u);
  // A 3 Mbit/s link, full: video at three quarters of it.
  v.Acked(375'000, 200ms, true);
  EXPECT_EQ(v.BitsPerSecond(), 2'250'000u);
  // Quick acknowledgements: the link had room, the rate probes upwards by a sixteenth each.
  v.Acked(375'000, 40ms, false);
  EXPECT_EQ(v.BitsPerSecond(), 2'390'625u);
  v.Acked(375'000, 200ms, false);  // neither quick nor late: unchanged
  EXPECT_EQ(v.BitsPerSecond(), 2'390'625u);
  for (int i = 0; i < 10; ++i) v.Acked(375'000, 40ms, false);
  EXPECT_GT(v.BitsPerSecond(), 4'000'000u);
  // A late one: the link is full and its estimate true again.
  v.Acked(300'000, 400ms, false);
  EXPECT_EQ(v.BitsPerSecond(), 1'800'000u);
  // A link fast enough for JPEG gets none.
  v.Acked(kVideoBelow / 8, 400ms, true);
  EXPECT_EQ(v.BitsPerSecond(), 0u);
  // The probing stops at 3/4 of that, and never ends video by itself.
  VideoRate p;
  p.Acked(kVideoBelow / 8 * 0.9, 400ms, true);
  EXPECT_GT(p.BitsPerSecond(), 0u);
  for (int i = 0; i < 30; ++i) p.Acked(kVideoBelow / 8 * 0.9, 40ms, false);
  EXPECT_EQ(p.BitsPerSecond(), static_cast<std::uint32_t>(kVideoBelow * 3 / 4));
}

}  // namespace
}  // namespace lv::agent
