// A session opened through the web interface and shown on a WebSocket, against a real agent
// with the in-memory desktop: frames to the page, the page's messages to the agent, the ends
// of a session, and the file routes over real HTTP.
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "internal/agent/agentseam_test.h"
#include "internal/agent/testviewer_test.h"
#include "internal/viewer/serverparts.h"
#include "internal/viewer/testenv_test.h"
#include "internal/viewer/uihost_test.h"

namespace lv::viewer {
namespace {

using namespace testing;
using agent::testing::DecodeFrame;

bool Contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Login();
    agent = std::make_unique<AgentHost>(h.store->Keypair, AgentHost::Options{});
  }
  // The interface ends its sessions first, so that the agent has none left when it stops.
  // Under a fake clock the endings that give something a moment get it from the clock.
  void TearDown() override {
    if (!clock_) {
      h.ui->Shutdown();
      return;
    }
    WhileAdvancing(*clock_, [&] {
      h.ui->Shutdown();
      agent.reset();
    });
  }
  // Puts a fake clock in place for the rest of the test, the fixture's end included.
  base::FakeClock& FakeTime() { return clock_.emplace(); }
  // Moves the clock on a little at a time until a frame reaches the page: the agent paces its
  // frames on the clock.
  bool NextFrameAdvancing(PageSocket& ws, std::string& msg) {
    bool bin = false;
    for (int i = 0; i < 400; ++i) {
      clock_->Advance(50ms);
      if (ws.ReadFor(msg, bin, 50ms) && bin) return true;
    }
    return false;
  }
  // Opens a session to the agent through the interface; the handle.
  std::string Connect(const std::string& via = {}) {
    auto r = h.Do("POST", "/api/connect", fmt::format(R"({{"id":"{}","direct":"{}"}})", agent->ID, via.empty() ? agent->Addr : via));
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.JSON();
    EXPECT_EQ(j["id"], agent->ID);
    EXPECT_EQ(j["name"], "Poste de test");
    EXPECT_EQ(j["welcome"]["name"], "Poste de test");
    std::string sid = j.value("sid", "");
    EXPECT_EQ(sid.size(), 32u);
    EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
    return sid;
  }
  // The next message of the given kind, skipping the others; false when the socket ended.
  bool Next(PageSocket& ws, bool wantBinary, std::string& msg) {
    bool binary = false;
    for (int i = 0; i < 1000; ++i) {
      if (!ws.Read(msg, binary)) return false;
      if (binary == wantBinary) return true;
    }
    return false;
  }
  // Reads for up to 20 s, acknowledging every frame (and showing it to `onFrame`, which may
  // end the wait), until a text message satisfies `want`; that message, or "".
  template <typename Want, typename OnFrame = bool (*)(const std::string&)>
  std::string Until(PageSocket& ws, Want want, OnFrame onFrame = [](const std::string&) { return false; }) {
    auto end = RealClock::now() + std::chrono::seconds(20);
    std::string msg;
    bool bin = false;
    for (int i = 0; i < 10000 && RealClock::now() < end; ++i) {
      if (!ws.ReadFor(msg, bin, std::chrono::duration_cast<std::chrono::milliseconds>(end - RealClock::now()))) break;
      if (bin) {
        EXPECT_TRUE(ws.Send(R"({"t":"ack"})"));
        if (onFrame(msg)) return msg;
      } else if (want(msg)) {
        return msg;
      }
    }
    ADD_FAILURE() << "message attendu non reçu";
    return {};
  }
  // Sends the page's "cfg" message `cfg`, asks for a complete frame and returns the first frame
  // that covers the whole screen (unmarked frames are decoded too, as JPEG).
  std::string CompleteFrame(PageSocket& ws, const std::string& cfg) {
    EXPECT_TRUE(ws.Send(cfg));
    EXPECT_TRUE(ws.Send(R"({"t":"refresh"})"));
    std::string got;
    Until(ws, [](const std::string&) { return false; }, [&](const std::string& frame) {
      const base::Bytes p(frame.begin(), frame.end());
      auto f = proto::ReadFrame(p);
      EXPECT_TRUE(f.has_value()) << f.error().Message();
      if (!f) return false;
      std::string why;
      if (!f->Marked) {
        EXPECT_TRUE(DecodeFrame(p, &why).has_value()) << why;
      }
      std::size_t area = 0;
      for (const auto& r : f->Rects) area += static_cast<std::size_t>(r.W) * r.H;
      if (area != static_cast<std::size_t>(f->Width) * f->Height) return false;
      got = frame;
      return true;
    });
    return got;
  }
  std::size_t AgentSessions() { return agent::kMaxSessions - agent::testing::AgentSeam::freeSessionSlots(agent->a); }
  // Session `sid` ends when the clock reaches `limit`, which the viewer waits for: 1 ms short of
  // it the session still answers and holds the agent's; past it the agent's session ends, and
  // kCleanupDelay later `gone` answers 404.
  void EndsAt(base::FakeClock& clock, base::TimePoint limit, const std::string& sid, const std::string& gone) {
    ASSERT_TRUE(clock.AwaitDeadlineNear(limit, 0s));
    clock.AdvanceTo(limit - 1ms);
    EXPECT_EQ(h.Do("GET", "/api/s/" + sid + "/ls").status, 200);
    EXPECT_EQ(AgentSessions(), 1u);
    clock.Advance(1ms);
    EXPECT_TRUE(Eventually([&] { return AgentSessions() == 0; }));
    const base::TimePoint ended = clock.Now();
    ASSERT_TRUE(clock.AwaitDeadlineNear(ended + kCleanupDelay, 0s));
    clock.Advance(kCleanupDelay);
    EXPECT_TRUE(Eventually([&] { return h.Do("GET", gone).status == 404; }));
  }

  // First, so that it goes last.
  std::optional<base::FakeClock> clock_;
  UIHost h;
  std::unique_ptr<AgentHost> agent;
};

TEST_F(BridgeTest, FramesFlowAsLongAsThePageAcknowledges) {
  base::FakeClock& clock = FakeTime();
  std::string sid = Connect();
  PageSocket ws;
  boost::beast::error_code ec;
  ASSERT_TRUE(ws.Open(h, sid, ec)) << ec.message();

  std::string msg;
  ASSERT_TRUE(NextFrameAdvancing(ws, msg));
  std::string why;
  auto f = DecodeFrame(base::Bytes(msg.begin(), msg.end()), &why);
  ASSERT_TRUE(f.has_value()) << why;
  EXPECT_EQ(f->width, 320);
  EXPECT_EQ(f->height, 200);

  // Acknowledged frames keep coming as the screen changes.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ws.Send(R"({"t":"ack"})"));
    agent->screen.Fill(0, 0, 64, 64, 0xff000000u + static_cast<std::uint32_t>(i * 40));
    ASSERT_TRUE(NextFrameAdvancing(ws, msg)) << i;
    ASSERT_TRUE(DecodeFrame(base::Bytes(msg.begin(), msg.end()), &why).has_value()) << why;
  }
  ASSERT_TRUE(ws.Send(R"({"t":"ack"})"));

  // Without acknowledgements the agent stops at its window of three frames, however much the
  // screen changes: two seconds of the clock with a change every 50 ms, then a second and a
  // half of silence (all well within the agent's own ten-second wait for the page).
  int got = 0;
  bool bin = false;
  auto take = [&](std::chrono::milliseconds limit) {
    for (int i = 0; i < 100 && ws.ReadFor(msg, bin, limit); ++i) {
      if (bin) ++got;
    }
  };
  for (int i = 0; i < 40; ++i) {
    agent->screen.Fill(0, 0, 320, 200, 0xff000000u + static_cast<std::uint32_t>(i * 997));
    clock.Advance(50ms);
    take(5ms);
  }
  for (int i = 0; i < 30; ++i) {
    clock.Advance(50ms);
    take(5ms);
  }
  // With the clock still, whatever the agent sent has time to arrive.
  take(300ms);
  EXPECT_EQ(got, 3);
}

TEST_F(BridgeTest, OneAcknowledgementFreesOneSlot) {
  std::string sid = Connect();
  PageSocket ws;
  boost::beast::error_code ec;
  ASSERT_TRUE(ws.Open(h, sid, ec)) << ec.message();
  std::string msg;
  bool bin = false;
  int got = 0;
  for (int i = 0; i < 40 && got < 3; ++i) {
    agent->screen.Fill(0, 0, 320, 200, 0xff000000u + static_cast<std::uint32_t>(i * 7919));
    if (ws.ReadFor(msg, bin, std::chrono::milliseconds(500)) && bin) ++got;
  }
  ASSERT_EQ(got, 3);
  ASSERT_TRUE(ws.Send(R"({"t":"ack"})"));
  agent->screen.Fill(0, 0, 320, 200, 0xff123456);
  bool more = false;
  for (int i = 0; i < 20 && !more; ++i) more = ws.ReadFor(msg, bin, std::chrono::milliseconds(1000)) && bin;
  EXPECT_TRUE(more);
  ws.Close();
}

TEST_F(BridgeTest, PageMessagesReachTheAgent) {
  agent->screen.locks.Caps = true;
  agent->screen.displays = {{0, "Écran 1", 0, 0, 160, 200, true}, {1, "Écran 2", 160, 0, 160, 200, false}};
  std::string sid = Connect();
  PageSocket ws;
  boost::beast::error_code ec;
  ASSERT_TRUE(ws.Open(h, sid, ec)) << ec.message();
  std::string msg;
  ASSERT_TRUE(Next(ws, true, msg));

  // Input: unknown keys dropped, missing "x" read as 0, "l" passed on even at 0 (the agent
  // turns Caps Lock off to match the page).
  ASSERT_TRUE(ws.Send(R"({"t":"mm","x":0,"y":5,"extra":true})"));
  ASSERT_TRUE(ws.Send(R"({"t":"kd","c":"KeyA","l":0})"));
  ASSERT_TRUE(ws.Send(R"({"t":"ku","c":"KeyA"})"));
  ASSERT_TRUE(ws.Send(R"({"t":"mm","x":"pas un nombre","y":7})"));  // ignored
  EXPECT_TRUE(Eventually([&] { return Contains(agent->screen.Calls(), "key KeyA up"); }));
  auto calls = agent->screen.Calls();
  std::vector<std::string> want = {"move 0,5", "key CapsLock down", "key CapsLock up", "key KeyA down", "key KeyA up"};
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + std::min(calls.size(), want.size())), want);
  EXPECT_FALSE(Contains(calls, "move 0,7"));

  // Clipboard: one byte over the limit is dropped, exactly the limit goes through.
  ASSERT_TRUE(ws.Send(fmt::format(R"({{"t":"clip","s":"{}"}})", std::string(1048577, 'x'))));
  std::string exact(1048576, 'y');
  ASSERT_TRUE(ws.Send(fmt::format(R"({{"t":"clip","s":"{}"}})", exact)));
  EXPECT_TRUE(Eventually([&] { return agent->screen.Clipboard() == exact; }));

  // The machine's clipboard comes to the page. (The pause lets the agent finish taking the
  // page's text as its own before the machine's changes.)
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  agent->screen.SetClipboardFromMachine("copié là-bas <b>");
  EXPECT_EQ(Until(ws, [](const std::string& m) { return m.find(R"("t":"clip")") != std::string::npos; }),
            R"({"s":"copié là-bas \u003cb\u003e","t":"clip"})");

  // Choosing a display: the agent answers with its displays.
  ASSERT_TRUE(ws.Send(R"({"t":"display","id":1})"));
  auto disp = nlohmann::json::parse(Until(ws, [](const std::string& m) { return m.find(R"("t":"displays")") != std::string::npos; }),
                                    nullptr, false);
  EXPECT_EQ(disp["displays"]["current"], 1);
  EXPECT_EQ(disp["displays"]["list"].size(), 2u);

  // The page's ping reaches the agent, whose answer comes back to the page.
  ASSERT_TRUE(ws.Send(R"({"t":"ping"})"));
  EXPECT_EQ(Until(ws, [](const std::string& m) { return m.find(R"("t":"pong")") != std::string::npos; }), R"({"t":"pong"})");

  // Quality and refresh: a complete frame at quality 5 is much smaller than at 95.
  {
    std::lock_guard lk(agent->screen.mu);
    for (std::size_t i = 0; i < agent->screen.pixels.size(); ++i) {
      agent->screen.pixels[i] = 0xff000000u | static_cast<std::uint32_t>(i * 2654435761u);
    }
  }
  auto fullFrame = [&](int quality) {
    return CompleteFrame(ws, fmt::format(R"({{"t":"cfg","quality":{},"fps":30}})", quality)).size();
  };
  // The first complete frame after a change of setting may still be in the old quality.
  (void)fullFrame(5);
  std::size_t low = fullFrame(5);
  (void)fullFrame(95);
  std::size_t high = fullFrame(95);
  ASSERT_GT(low, 0u);
  ASSERT_GT(high, 0u);
  EXPECT_LT(low * 2, high);
  ws.Close();
}

// The codecs the page names reach the agent, which then marks its frames; what the bridge
// passes on is bounded: at most 8 texts of at most 16 bytes, anything else left out.
TEST_F(BridgeTest, PageCodecsReachTheAgentWithinBounds) {
  std::string sid = Connect();
  PageSocket ws;
  boost::beast::error_code ec;
  ASSERT_TRUE(ws.Open(h, sid, ec)) << ec.message();
  struct Case {
    const char* codecs;  // the "codecs" key of the message, if any
    bool marked;
  };
  const Case cases[] = {
      {"", false},
      {R"(,"codecs":["png"])", true},
      {R"(,"codecs":"png")", false},
      {R"(,"codecs":[])", false},
      // Other values do not count: "png" is the eighth text.
      {R"(,"codecs":["a","b","c","d","e","f","g",1,null,{"png":1},["png"],"png"])", true},
      {R"(,"codecs":["a","b","c","d","e","f","g","seventeen-bytes-x","png"])", true},
      {R"(,"codecs":["a","b","c","d","e","f","g","sixteen-bytes-xx","png"])", false},
      {R"(,"codecs":["a","b","c","d","e","f","g","h","png"])", false},
      {R"(,"codecs":["vp8","png"])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codecs);
    const std::string cfg = fmt::format(R"({{"t":"cfg","quality":50,"fps":30{}}})", c.codecs);
    // The first complete frame after new settings may have been encoded with the old ones.
    (void)CompleteFrame(ws, cfg);
    const std::string frame = CompleteFrame(ws, cfg);
    auto f = proto::ReadFrame(base::Bytes(frame.begin(), frame.end()));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Marked, c.marked);
  }
  ws.Close();
}

TEST_F(BridgeTest, OneTabPerSessionAndClosingReleases) {
  base::FakeClock& clock = FakeTime();
  std::string sid = Connect();
  PageSocket first, second;
  boost::beast::error_code ec;
  ASSERT_TRUE(first.Open(h, sid, ec)) << ec.message();
  EXPECT_FALSE(second.Open(h, sid, ec));
  auto again = h.Do("GET", "/ws/" + sid, "", "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "session déjà affichée dans un autre onglet\n");

  // The first tab keeps working.
  std::string msg;
  ASSERT_TRUE(NextFrameAdvancing(first, msg));
  ASSERT_TRUE(first.Send(R"({"t":"kd","c":"KeyB"})"));
  ASSERT_TRUE(first.Send(R"({"t":"md","b":0,"x":3,"y":4})"));
  ASSERT_TRUE(Eventually([&] { return Contains(agent->screen.Calls(), "button 0 down 3,4"); }));
  EXPECT_EQ(AgentSessions(), 1u);

  // Closing the tab: what is held is released, and the agent is given a moment of grace to
  // act on it before the session ends.
  first.Close();
  EXPECT_TRUE(Eventually([&] {
    auto c = agent->screen.Calls();
    return Contains(c, "key KeyB up") && Contains(c, "button 0 up 3,4");
  }));
  EndsAt(clock, clock.Now() + 100ms, sid, "/api/s/" + sid + "/ls");
}

TEST_F(BridgeTest, PageIsToldWhenTheSessionEnds) {
  std::string sid = Connect();
  PageSocket ws;
  boost::beast::error_code ec;
  ASSERT_TRUE(ws.Open(h, sid, ec)) << ec.message();
  std::string msg;
  ASSERT_TRUE(Next(ws, true, msg));
  EXPECT_EQ(h.Do("DELETE", "/api/s/" + sid).status, 200);
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    if (!Next(ws, false, msg)) break;
    found = msg == R"({"msg":"connexion terminée","t":"closed"})";
  }
  EXPECT_TRUE(found) << msg;
  bool bin;
  EXPECT_FALSE(ws.Read(msg, bin));
  EXPECT_EQ(ws.ws.reason().code, boost::beast::websocket::close_code::normal);

  // A broken connection to the agent is a lost connection.
  Tap tap(agent->Addr);
  std::string sid2 = Connect(tap.Addr);
  PageSocket ws2;
  ASSERT_TRUE(ws2.Open(h, sid2, ec)) << ec.message();
  ASSERT_TRUE(Next(ws2, true, msg));
  tap.Cut();
  found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    if (!Next(ws2, false, msg)) break;
    found = msg.starts_with(R"({"msg":"connexion perdue : )");
  }
  EXPECT_TRUE(found) << msg;
}

TEST_F(BridgeTest, UnattachedSessionEndsAfterThirtySeconds) {
  base::FakeClock& clock = FakeTime();
  const base::TimePoint start = clock.Now();
  std::string sid = Connect();
  EXPECT_EQ(AgentSessions(), 1u);
  // The clock stands still: the watchdog waits for thirty seconds from the connection on.
  EndsAt(clock, start + kWatchdog, sid, "/ws/" + sid);
}

// ---- File routes.

class FilesTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    sid = Connect();
    root = agent->dir.path() + "/partage";
    std::filesystem::create_directory(root);
  }
  std::string Q(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    return out;
  }
  std::string sid, root;
};

TEST_F(FilesTest, ListDownloadUploadMkdir) {
  agent::testing::WriteFile(root + "/rapport (final) é.txt", "contenu du rapport");

  auto ls = h.Do("GET", "/api/s/" + sid + "/ls?path=" + Q(root));
  ASSERT_EQ(ls.status, 200);
  auto j = ls.JSON();
  EXPECT_EQ(j["path"], root);
  ASSERT_EQ(j["entries"].size(), 1u);
  EXPECT_EQ(j["entries"][0]["name"], "rapport (final) é.txt");
  EXPECT_FALSE(j.contains("error"));

  auto missing = h.Do("GET", "/api/s/" + sid + "/ls?path=" + Q(root + "/absent"));
  EXPECT_EQ(missing.status, 200);
  EXPECT_FALSE(missing.JSON().value("error", "").empty());
  EXPECT_EQ(missing.JSON()["path"], root + "/absent");

  auto dl = h.Do("GET", "/api/s/" + sid + "/download?path=" + Q(root + "/rapport (final) é.txt"));
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "contenu du rapport");
  EXPECT_EQ(dl.Header("content-length"), "18");
  EXPECT_EQ(dl.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(dl.Header("content-disposition"), "attachment; filename*=UTF-8''rapport%20%28final%29%20%C3%A9.txt");

  auto gone = h.Do("GET", "/api/s/" + sid + "/download?path=" + Q(root + "/absent.txt"));
  EXPECT_EQ(gone.status, 502);
  EXPECT_TRUE(gone.body.starts_with("téléchargement impossible : ")) << gone.body;
  EXPECT_FALSE(gone.Has("content-disposition"));

  // Uploads: a body without a length is refused before anything reaches the agent.
  auto chunked = RawHTTP(h.HostPort(), fmt::format("POST /api/s/{}/upload?dir={}&name=c.txt HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n"
                                                   "X-Lumivantor-Key: {}\r\nOrigin: http://{}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                                   "3\r\nabc\r\n0\r\n\r\n",
                                                   sid, Q(root), h.HostPort(), h.cookie, h.key, h.HostPort()));
  EXPECT_EQ(chunked.status, 411);
  EXPECT_EQ(chunked.JSON()["error"], "taille du fichier inconnue");
  EXPECT_FALSE(std::filesystem::exists(root + "/c.txt"));

  auto up = h.Do("POST", "/api/s/" + sid + "/upload?dir=" + Q(root) + "&name=notes.txt", "première version");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.JSON()["path"], root + "/notes.txt");
  EXPECT_EQ(agent::testing::ReadFile(root + "/notes.txt"), "première version");

  // Only "1" means overwrite.
  auto refused = h.Do("POST", "/api/s/" + sid + "/upload?dir=" + Q(root) + "&name=notes.txt&overwrite=true", "seconde");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.JSON()["error"], "« notes.txt » existe déjà");
  EXPECT_EQ(agent::testing::ReadFile(root + "/notes.txt"), "première version");
  auto replaced = h.Do("POST", "/api/s/" + sid + "/upload?dir=" + Q(root) + "&name=notes.txt&overwrite=1", "seconde");
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(agent::testing::ReadFile(root + "/notes.txt"), "seconde");

  auto mk = h.Do("POST", "/api/s/" + sid + "/mkdir", nlohmann::json{{"path", root + "/nouveau"}}.dump());
  EXPECT_EQ(mk.status, 200) << mk.body;
  EXPECT_EQ(mk.body, "{\"ok\":true}\n");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/nouveau"));
  auto bad = h.Do("POST", "/api/s/" + sid + "/mkdir", "[1");
  EXPECT_EQ(bad.status, 400);
}

// The body of a chunked reply, its framing taken off; nullopt when the framing is broken.
std::optional<std::string> Unchunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  for (int i = 0; i < 1000000; ++i) {
    const std::size_t nl = body.find("\r\n", pos);
    if (nl == std::string::npos) return std::nullopt;
    const std::size_t n = std::stoul(body.substr(pos, nl - pos), nullptr, 16);
    if (n == 0) return out;
    if (nl + 2 + n + 2 > body.size()) return std::nullopt;
    out += body.substr(nl + 2, n);
    pos = nl + 2 + n + 2;
  }
  return std::nullopt;
}

// A file of the system whose size reads 0 still downloads with its content, in chunks.
TEST_F(FilesTest, FileWhoseSizeReadsZeroGivesItsContent) {
  auto dl = h.Do("GET", "/api/s/" + sid + "/download?path=" + Q("/proc/self/status"));
  ASSERT_EQ(dl.status, 200);
  EXPECT_FALSE(dl.Has("content-length"));
  EXPECT_EQ(dl.Header("transfer-encoding"), "chunked");
  auto body = Unchunk(dl.body);
  ASSERT_TRUE(body) << dl.body;
  EXPECT_TRUE(body->starts_with("Name:")) << *body;
  EXPECT_NE(body->find("\nPid:"), std::string::npos) << *body;
}

// A download whose HTTP reply is over while the agent could go on reading for ever: the
// browser gave up (closed the connection), or the reply holds the whole announced length of a
// file that has grown since. Either way the agent stops reading the file soon after.
TEST_F(FilesTest, AgentStopsReadingWhenTheReplyIsOver) {
  struct Case {
    const char* name;
    std::string path;        // as the agent opens it (and as its descriptor reads)
    std::uintmax_t initial;  // a sparse file of this size is made at `path` (0: the path exists)
    bool grows;              // grows to a terabyte once the reply has started, and is read whole
  };
  const Case cases[] = {
      {"un téraoctet, navigateur parti", root + "/sans-fin.bin", std::uintmax_t{1} << 40, false},
      {"taille 0 sans fin, navigateur parti", fmt::format("/proc/{}/pagemap", ::getpid()), 0, false},
      {"fichier qui grandit, réponse complète", root + "/grandit.bin", std::uintmax_t{256} << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.initial > 0) {
      agent::testing::WriteFile(c.path, "");
      std::filesystem::resize_file(c.path, c.initial);
    }
    ASSERT_EQ(OpenOn(c.path), 0);
    auto s = net::DialTCP(base::Context::Background(), h.HostPort());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    net::Stream& conn = **s;
    (void)conn.SetDeadline(base::Clock::now() + 60s);
    const std::string req = fmt::format("GET /api/s/{}/download?path={} HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n"
                                        "X-Lumivantor-Key: {}\r\nOrigin: http://{}\r\n\r\n",
                                        sid, Q(c.path), h.HostPort(), h.cookie, h.key, h.HostPort());
    ASSERT_TRUE(conn.Write(base::AsBytes(req)).has_value());
    std::string head;
    std::uint64_t body = 0;
    std::vector<std::uint8_t> buf(1 << 16);
    bool grown = false, headDone = false;
    // The body: a megabyte of it, or for the growing file the whole of its announced length.
    const std::uint64_t want = c.grows ? c.initial : (1u << 20);
    std::uint64_t limit = want;  // less when the reply announces less
    for (int i = 0; i < 1000000 && body < limit; ++i) {
      auto n = conn.Read(buf);
      if (!n) break;
      if (!headDone) {
        head.append(reinterpret_cast<const char*>(buf.data()), *n);
        auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        headDone = true;
        body = head.size() - end - 4;
        head.resize(end);
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
        if (auto at = head.find("Content-Length: "); at != std::string::npos)
          limit = std::min<std::uint64_t>(limit, std::stoull(head.substr(at + 16)));
        if (c.grows && !grown) {
          // The agent is still in its first pieces: all the buffers on the way hold far less.
          std::filesystem::resize_file(c.path, std::uintmax_t{1} << 40);
          grown = true;
        }
        continue;
      }
      body += *n;
    }
    EXPECT_GE(body, want) << head;
    // Closed by the browser, or kept open by it with its reply complete.
    if (!c.grows) (void)conn.Close();
    EXPECT_TRUE(Eventually([&] { return OpenOn(c.path) == 0; })) << "l'agent lit encore " << c.path;
    if (c.grows) (void)conn.Close();
  }
  // The session goes on.
  EXPECT_EQ(h.Do("GET", "/api/s/" + sid + "/ls?path=" + Q(root)).JSON().value("error", ""), "");
}

}  // namespace
}  // namespace lv::viewer

namespace lv::viewer {
namespace {

using namespace testing;

// ---- Opening sessions: the routes to a machine, the refusals, and what a connection leaves
// in the address book.

class ConnectRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { h.Login(); }
  void TearDown() override { h.ui->Shutdown(); }
  HTTPReply Connect(const std::string& body) { return h.Do("POST", "/api/connect", body); }
  // The same with the clock moving on meanwhile (in small steps): the relays after the first
  // are dialled a moment later each.
  HTTPReply ConnectAdvancing(base::FakeClock& clock, const std::string& body) {
    HTTPReply r;
    WhileAdvancing(clock, [&] { r = Connect(body); });
    return r;
  }
  void Book(Machine m) {
    ASSERT_TRUE(h.store
                    ->Update([&](Config& c) {
                      c.Machines.push_back(m);
                      return base::Status{};
                    })
                    .has_value());
  }
  void Relays(std::vector<relay::Endpoint> r) {
    ASSERT_TRUE(h.store
                    ->Update([&](Config& c) {
                      c.Relays = r;
                      return base::Status{};
                    })
                    .has_value());
  }
  // First, so that it goes last.
  std::optional<base::FakeClock> clock_;
  UIHost h;
};

TEST_F(ConnectRouteTest, OfflineOnEveryRelayNamesTheMachine) {
  base::FakeClock& clock = clock_.emplace();
  RelayHost a(true), b(true);
  const std::string absent = secure::Fingerprint(secure::GenerateKeypair()->Public);
  Book({.Name = "Caisse du magasin", .ID = absent});
  const std::string offline = "Caisse du magasin est hors ligne : le PC est éteint, sans Internet, ou le service Lumivantor n'y tourne pas";
  const std::string dead = "tcp://" + RefusedAddr();

  struct Case {
    const char* name;
    std::vector<relay::Endpoint> relays;
    bool offlineMessage;  // the machine is named; otherwise the dialling error comes back
  } cases[] = {
      {"deux relais : hors ligne sur les deux", {a.ep, b.ep}, true},
      {"un seul relais : hors ligne", {a.ep}, true},
      {"un relais hors ligne, l'autre injoignable", {a.ep, {dead, "", kRelayKey}}, false},
      {"deux relais injoignables", {{dead, "", kRelayKey}, {"tcp://" + RefusedAddr(), "", kRelayKey}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relays(c.relays);
    auto r = ConnectAdvancing(clock, fmt::format(R"({{"id":"{}"}})", absent));
    EXPECT_EQ(r.status, 502);
    std::string msg = r.JSON().value("error", "");
    if (c.offlineMessage) {
      EXPECT_EQ(msg, offline);
    } else {
      EXPECT_NE(msg, offline);
      EXPECT_FALSE(msg.empty());
    }
    EXPECT_FALSE(r.JSON().contains("code"));
  }
}

TEST_F(ConnectRouteTest, RequestAddressWinsAndTheConnectionIsRecorded) {
  AgentHost agent(h.store->Keypair, {});
  // The book's address is dead; the request's is the agent's.
  Book({.Name = "Poste compta", .ID = agent.ID, .Direct = RefusedAddr()});
  auto r = Connect(fmt::format(R"({{"id":"{}","direct":"{}"}})", agent.ID, agent.Addr));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["name"], "Poste compta");
  auto cfg = h.store->Get();
  ASSERT_EQ(cfg.Machines.size(), 1u);
  EXPECT_EQ(cfg.Machines[0].Key, secure::EncodeKey(agent.keys.Public));  // pinned at the first connection
  EXPECT_EQ(cfg.Machines[0].Connections, 1);
  EXPECT_EQ(cfg.Machines[0].Hostname, r.JSON()["welcome"]["hostname"]);

  // With the book's address alone, the dead address is what is dialled.
  auto dead = Connect(fmt::format(R"({{"id":"{}"}})", agent.ID));
  EXPECT_EQ(dead.status, 502);
  (void)h.Do("DELETE", "/api/s/" + r.JSON().value("sid", ""));
}

TEST_F(ConnectRouteTest, PinnedKeyRefusesAnotherMachineAndRefusalsCarryTheirCode) {
  AgentHost locked(h.store->Keypair, {.password = "cheval-batterie-agrafe"});
  auto pw = Connect(fmt::format(R"({{"id":"{}","direct":"{}"}})", locked.ID, locked.Addr));
  EXPECT_EQ(pw.status, 401);
  EXPECT_EQ(pw.JSON()["code"], "password_required");
  auto bad = Connect(fmt::format(R"({{"id":"{}","direct":"{}","password":"faux"}})", locked.ID, locked.Addr));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.JSON()["code"], "bad_password");
  auto good = Connect(fmt::format(R"({{"id":"{}","direct":"{}","password":"cheval-batterie-agrafe"}})", locked.ID, locked.Addr));
  EXPECT_EQ(good.status, 200) << good.body;
  (void)h.Do("DELETE", "/api/s/" + good.JSON().value("sid", ""));

  // A book entry whose pinned key is not the key of the machine that answers.
  AgentHost other(h.store->Keypair, {});
  Book({.Name = "Serveur", .ID = other.ID, .Direct = other.Addr,
        .Key = secure::EncodeKey(secure::GenerateKeypair()->Public)});
  auto r = Connect(fmt::format(R"({{"id":"{}"}})", other.ID));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(h.store->Get().Machines[0].Connections, 0);
  // Bodies that do not decode.
  EXPECT_EQ(Connect(R"({"id":42})").status, 400);
  EXPECT_EQ(Connect("pas du json").status, 400);
}

TEST_F(ConnectRouteTest, PresenceThroughTheInterface) {
  auto empty = h.Do("GET", "/api/presence");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"status\":{},\"note\":\"\"}\n");

  RelayHost relay(true);
  AgentHost agent(h.store->Keypair, {.listen = true, .relays = {relay.ep}});
  const std::string absent = secure::Fingerprint(secure::GenerateKeypair()->Public);
  Relays({relay.ep});
  Book({.Name = "En ligne", .ID = agent.ID});
  Book({.Name = "Absent", .ID = absent});
  auto r = h.Do("GET", "/api/presence?force=1");
  ASSERT_EQ(r.status, 200);
  auto j = r.JSON();
  EXPECT_EQ(j["status"][agent.ID], "online");
  EXPECT_EQ(j["status"][absent], "offline");
  EXPECT_EQ(j["note"], "");
}

}  // namespace
}  // namespace lv::viewer
