#include "internal/net/tcp.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/text.h"

namespace lv::net {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;

struct Pair {
  std::unique_ptr<Listener> ln;
  StreamPtr client, server;
};

// The dialling thread writes p.client through a reference, so it is joined before p is read or
// returned. Port 0 gives each test its own free port.
Pair connectedPair() {
  Pair p;
  auto ln = Listen("127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  p.ln = std::move(*ln);
  std::thread t([&] {
    auto c = DialTCP(base::Context::Background(), p.ln->Addr());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (c) p.client = std::move(*c);
  });
  auto s = p.ln->Accept();
  t.join();
  EXPECT_TRUE(s.has_value());
  if (s) p.server = std::move(*s);
  return p;
}

TEST(TCP, DialAcceptAndExchange) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  // Only the prefix is compared, because the system chooses the client's port.
  EXPECT_EQ(p.server->RemoteAddr().rfind("127.0.0.1:", 0), 0u);
  std::string msg(300000, 'x');
  // Written from a second thread: if the message outgrows the socket buffers, Write waits until
  // the reader below drains them.
  std::thread w([&] { EXPECT_TRUE(p.client->Write(base::AsBytes(msg)).has_value()); });
  std::vector<std::uint8_t> got(msg.size());
  ASSERT_TRUE(ReadFull(*p.server, got).has_value());
  w.join();
  EXPECT_EQ(base::AsText(got), msg);

  // Half-close: the peer sees the end of the stream, and can still answer.
  ASSERT_TRUE(p.client->CloseWrite().has_value());
  std::uint8_t b[4];
  auto r = p.server->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::eof));
  ASSERT_TRUE(p.server->Write(base::AsBytes("ok")).has_value());
  std::uint8_t two[2];
  ASSERT_TRUE(ReadFull(*p.client, two).has_value());
}

TEST(TCP, ReadDeadlineTimesOutAndCanBeRemoved) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  p.server->SetReadDeadline(base::Clock::now() + 50ms);
  std::uint8_t b[1];
  auto r = p.server->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::timeout));
  // A past deadline fails at once; removing it lets the read wait for data again.
  p.server->SetReadDeadline(base::kNoDeadline);
  // The earlier deadline has passed by now. The 30 ms delay makes the read find no data and reach
  // the deadline check, where it would time out had the deadline not been removed.
  std::thread w([&] {
    std::this_thread::sleep_for(30ms);
    p.client->Write(base::AsBytes("z"));
  });
  auto r2 = p.server->Read(b);
  w.join();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(b[0], 'z');
}

TEST(TCP, CloseFromAnotherThreadInterruptsBlockedRead) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(p.server->Close().has_value());
  });
  std::uint8_t b[1];
  auto r = p.server->Read(b);
  closer.join();
  ASSERT_FALSE(r.has_value());
  // The closing side must see `closed`, not `eof`, although the shutdown makes its own recv return
  // 0.
  EXPECT_TRUE(r.error().Is(ErrorKind::closed));
  EXPECT_FALSE(p.server->Close().has_value());
  EXPECT_FALSE(p.server->Write(base::AsBytes("x")).has_value());
  // The peer sees the connection go away.
  auto r2 = p.client->Read(b);
  EXPECT_FALSE(r2.has_value());
}

TEST(TCP, ReadFullReportsUnexpectedEnd) {
  auto sp = SocketPair();
  ASSERT_TRUE(sp.has_value());
  auto& [a, b] = *sp;
  a->Write(base::AsBytes("abc"));
  a->Close();
  std::uint8_t buf[5];
  // Three of five bytes arrive before the end, hence unexpected_eof. They are consumed, so the
  // second call gets none at all and reports a plain eof.
  auto r = ReadFull(*b, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::unexpected_eof));
  auto r2 = ReadFull(*b, buf);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().Is(ErrorKind::eof));
}

TEST(TCP, DialErrors) {
  // A port nobody listens on: take a free one and close it again.
  std::string addr;
  {
    auto ln = Listen("127.0.0.1:0");
    ASSERT_TRUE(ln.has_value());
    addr = (*ln)->Addr();
  }
  // The listener is gone with its scope, so the connection is refused. Only the start of the
  // message is checked; the rest is the system's text.
  auto r = DialTCP(base::Context::Background(), addr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("connexion à " + addr + " : ", 0), 0u) << r.error().Message();

  auto bad = DialTCP(base::Context::Background(), "sans-port");
  ASSERT_FALSE(bad.has_value());

  base::Context done = base::Context::WithCancel(base::Context::Background());
  done.Cancel();
  // A live listener, so that only the cancelled context can make this dial fail.
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  auto c = DialTCP(done, (*ln)->Addr());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrorKind::canceled)) << c.error().Message();
}

#ifndef _WIN32
// (Windows answers a full listening queue with a refusal, so these two are for POSIX systems.)

// A loopback port that never answers: a listening socket with a backlog of 0 that never
// accepts, its queue filled until the kernel drops further SYNs, so a dialler sees nothing at all.
struct BlackHole {
  int ln = -1;
  std::vector<int> fillers;
  std::string addr;
  // Set once a connection attempt has gone unanswered; tests must assert it, since the constructor
  // returns early on failure and leaves it false.
  bool full = false;

  BlackHole() {
    ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The order matters: getsockname comes last and writes the chosen port into `a`, which the
    // connects below reuse.
    if (ln < 0 || ::bind(ln, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(ln, 0) != 0 ||
        ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    for (int i = 0; i < 16 && !full; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c < 0) return;
      // Kept open until the destructor, as closing these sockets could free places in the queue.
      fillers.push_back(c);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), len);
      pollfd p{c, POLLOUT, 0};
      // An accepted attempt makes poll return 1 and the loop adds another; 0 after 300 ms means
      // silence.
      full = ::poll(&p, 1, 300) == 0;  // this one got no answer: the queue is full
    }
  }
  ~BlackHole() {
    for (int c : fillers) ::close(c);
    if (ln >= 0) ::close(ln);
  }
};

// How many times thread `tid` of this process went to sleep; -1 once it is gone.
long sleepsOf(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  const std::string key = "voluntary_ctxt_switches:";
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// A dial on a thread of its own while the test moves a fake clock. A socket's wait cannot be
// woken by the clock: it looks at it between short polls. So the clock is moved only once the
// dialling thread has gone to sleep twice since the last move, which means it has seen that move.
class ClockedDial {
 public:
  using Outcome = std::pair<Result<StreamPtr>, base::Duration>;  // and how long it took by the clock

  ClockedDial(base::FakeClock& clock, std::function<Result<StreamPtr>()> dial) : clock_(clock) {
    const auto start = clock.Now();
    result_ = std::async(std::launch::async, [this, dial = std::move(dial), start] {
      tid_ = ::gettid();
      auto r = dial();
      return Outcome(std::move(r), base::Clock::now() - start);
    });
  }
  // A dial still waiting when the test gives up is let go by the clock, not waited for forever.
  ~ClockedDial() {
    if (result_.valid() && !Done()) clock_.Advance(std::chrono::hours(1));
  }

  bool Done() const { return result_.wait_for(0s) == std::future_status::ready; }

  // Waits (in real time, bounded) until the dial has looked at the clock again, or ended.
  void Settle() {
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (tid_ == 0 && !Done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100us);
    const long from = sleepsOf(tid_);
    while (!Done() && std::chrono::steady_clock::now() < end) {
      const long n = sleepsOf(tid_);
      if (n < 0 || n >= from + 2) return;
      std::this_thread::sleep_for(100us);
    }
  }

  // Moves the clock on by `step` until the dial ends, at most by `limit`.
  bool AdvanceUntilDone(base::Duration step, base::Duration limit) {
    for (base::Duration moved{}; moved < limit && !Done(); moved += step) {
      Settle();
      if (Done()) break;
      clock_.Advance(step);
    }
    Settle();
    return Done();
  }

  Outcome Get() { return result_.get(); }

 private:
  base::FakeClock& clock_;
  std::atomic<pid_t> tid_{0};
  std::future<Outcome> result_;
};

// A resolver that gives `addrs` for any name.
Resolver fixedAddrs(std::vector<std::string> addrs) {
  // The list is copied into the closure, as a resolver may outlive the call that was given it.
  return [addrs](const std::string&, const std::string&) -> Result<std::vector<std::string>> { return addrs; };
}

TEST(DialTCP, AnUnansweredAddressLeavesTimeForTheNext) {
  BlackHole hole;
  ASSERT_TRUE(hole.full);
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  const auto overall = 3s;
  base::FakeClock clock;
  ClockedDial dial(clock, [&] {
    return DialTCPWith(fixedAddrs({hole.addr, (*ln)->Addr()}), base::Context::Background(), "deux.test:1", overall);
  });
  ASSERT_TRUE(dial.AdvanceUntilDone(100ms, overall + 1s));
  auto [c, took] = dial.Get();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr(), (*ln)->Addr());
  EXPECT_LT(took, overall - 300ms);
  auto s = (*ln)->Accept();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*c)->Write(base::AsBytes("ok")).has_value());
  std::uint8_t two[2];
  ASSERT_TRUE(ReadFull(**s, two).has_value());
}

TEST(DialTCP, DeadlineAndCancellationEndTheWaitPromptly) {
  BlackHole hole;
  ASSERT_TRUE(hole.full);
  // A name server that does not answer for a long time (it is let go at the end).
  struct SlowServer {
    base::Signal release;
    std::atomic<int> busy{0};
  };
  auto server = std::make_shared<SlowServer>();
  Resolver slow = [server](const std::string&, const std::string&) -> Result<std::vector<std::string>> {
    ++server->busy;
    server->release.WaitFor(5s);
    --server->busy;
    return base::Fail("résolution trop lente");
  };
  struct Case {
    std::string name;
    Resolver resolve;
    base::Duration timeout;
    bool cancel;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"slow resolution, time limit", slow, 300ms, false, ErrorKind::timeout},
      {"slow resolution, cancelled", slow, 10s, true, ErrorKind::canceled},
      {"unanswered address, time limit", fixedAddrs({hole.addr}), 300ms, false, ErrorKind::timeout},
      {"unanswered address, cancelled", fixedAddrs({hole.addr}), 10s, true, ErrorKind::canceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    std::optional<Result<StreamPtr>> got;
    base::Duration took{};
    if (c.cancel) {
      // In real time: a cancellation must interrupt the wait itself, which a fake clock (whose
      // short polls look at the context anyway) could not show.
      std::thread canceller([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx.Cancel();
      });
      auto start = base::Clock::now();
      got.emplace(DialTCPWith(c.resolve, ctx, "lent.test:1", c.timeout));
      took = base::Clock::now() - start;
      canceller.join();
    } else {
      // The time limit, by the clock: nothing ends before it, and the dial ends once it passes.
      base::FakeClock clock;
      ClockedDial dial(clock, [&] { return DialTCPWith(c.resolve, ctx, "lent.test:1", c.timeout); });
      dial.Settle();
      clock.Advance(c.timeout - 1ms);
      dial.Settle();
      EXPECT_FALSE(dial.Done());
      clock.Advance(1ms);
      ASSERT_TRUE(dial.AdvanceUntilDone(10ms, 1500ms));
      auto [r, t] = dial.Get();
      got.emplace(std::move(r));
      took = t;
    }
    auto& r = *got;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(c.kind)) << r.error().Message();
    EXPECT_EQ(r.error().Message().rfind("connexion à lent.test:1 : ", 0), 0u) << r.error().Message();
    EXPECT_LT(took, 1500ms);
  }
  server->release.Close();
  // The lookups the dial left behind end before the test does, not under the process's exit.
  for (int i = 0; i < 2000 && server->busy > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server->busy, 0);
}

#endif  // _WIN32

TEST(Listener, CloseInterruptsAccept) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    (*ln)->Close();
  });
  // Nobody connects, so only Close() can end this wait.
  auto r = (*ln)->Accept();
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::closed));
}

// An IPv6 host without brackets is refused because its colons hide where the port starts; 99999
// exceeds 65535, and an empty port is not a number.
TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"}, {"[::1]:21118", true, "::1", "21118"},
      {":21118", true, "", "21118"},             {"host", false, "", ""},
      {"::1:80", false, "", ""},                 {"h:99999", false, "", ""},
      {"h:", false, "", ""},                     {"[::1]80", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string h, p;
    EXPECT_EQ(SplitHostPort(c.in, h, p), c.ok) << c.in;
    // Outputs are compared only on success; nothing is expected of them for a refused form.
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
}

}  // namespace
}  // namespace lv::net
