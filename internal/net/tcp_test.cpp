#include "internal/net/tcp.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace lv::net {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;

struct Pair {
  std::unique_ptr<Listener> ln;
  StreamPtr client, server;
};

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
  EXPECT_EQ(p.server->RemoteAddr().rfind("127.0.0.1:", 0), 0u);
  std::string msg(300000, 'x');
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
  auto r = DialTCP(base::Context::Background(), addr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("connexion à " + addr + " : ", 0), 0u) << r.error().Message();

  auto bad = DialTCP(base::Context::Background(), "sans-port");
  ASSERT_FALSE(bad.has_value());

  base::Context done = base::Context::WithCancel(base::Context::Background());
  done.Cancel();
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  auto c = DialTCP(done, (*ln)->Addr());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrorKind::canceled)) << c.error().Message();
}

TEST(Listener, CloseInterruptsAccept) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    (*ln)->Close();
  });
  auto r = (*ln)->Accept();
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::closed));
}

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
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
}

}  // namespace
}  // namespace lv::net
