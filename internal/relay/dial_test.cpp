// Dialling a relay: the scheme decides TCP or TLS, the pin or the roots decide trust.
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/net/tcp.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/tlsserver_test.h"
#include "internal/relay/tlsutil.h"
#include "internal/relay/wire.h"

namespace lv::relay {
namespace {

using namespace std::chrono_literals;
using testing::kBound;
using testing::MakeCert;
using testing::OneShotTLSServer;
using testing::SharedCert;

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::string kMismatch = "relais : empreinte du certificat inattendue (épinglage) — connexion refusée";

// Reads until the end of the stream; true when it came (the peer closed the connection).
bool SeesEnd(net::Stream& s) {
  (void)s.SetReadDeadline(base::Clock::now() + kBound);
  std::uint8_t buf[4096];
  for (int i = 0; i < 1000; ++i) {
    auto r = s.Read(buf);
    if (!r) return r.error().Is(base::ErrorKind::eof) || r.error().Is(base::ErrorKind::unexpected_eof);
  }
  return false;
}

TEST(Dial, PinnedRelay) {
  const std::string& pin = SharedCert().pin;
  struct Case {
    std::string scheme, pin;
  };
  const Case cases[] = {
      {"", pin},
      {"tls://", pin},
      {"", "sha256/" + Upper(pin)},
      {"tls://", "  sha256/" + pin + " "},
      {"", Upper(pin)},
  };
  for (const auto& c : cases) {
    OneShotTLSServer srv(SharedCert().config);
    Endpoint e{c.scheme + srv.Addr(), c.pin, "k"};
    auto conn = e.Dial(base::Context::Background());
    ASSERT_TRUE(conn.has_value()) << c.pin << " : " << conn.error().Message();
    auto s = srv.Take();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ((*s)->ServerName(), "");  // a pinned dial names no server

    // A relay conversation, then raw bytes, over the dialled stream.
    ASSERT_TRUE(writeCtrl(**conn, {.Op = "connect", .Key = e.Key, .ID = "ABCD-EFGH-JKLM-NPQR", .V = 1}).has_value());
    auto req = readCtrl(**s);
    ASSERT_TRUE(req.has_value()) << req.error().Message();
    EXPECT_EQ(*req, (ctrl{.Op = "connect", .Key = "k", .ID = "ABCD-EFGH-JKLM-NPQR", .V = 1}));
    ASSERT_TRUE(writeCtrl(**s, {.Op = "ok"}).has_value());
    ASSERT_TRUE((*s)->Write(base::AsBytes("raw")).has_value());
    auto ok = readCtrl(**conn);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->Op, "ok");
    std::uint8_t raw[3];
    ASSERT_TRUE(net::ReadFull(**conn, raw).has_value());
    EXPECT_EQ(base::AsText(raw), "raw");
  }
}

TEST(Dial, PinMismatch) {
  const std::string& pin = SharedCert().pin;
  auto other = MakeCert({"localhost"});
  const std::string base64Pin = "sha256/" + std::string(44, 'A');  // the form other tools print
  const std::string cases[] = {
      other.pin,
      "SHA256/" + pin,  // the prefix is only recognised in lower case
      base64Pin,
      "sha256:" + pin,
      pin.substr(1),
  };
  for (const auto& p : cases) {
    OneShotTLSServer srv(SharedCert().config);
    Endpoint e{srv.Addr(), p, ""};
    auto conn = e.Dial(base::Context::Background());
    ASSERT_FALSE(conn.has_value()) << p;
    EXPECT_EQ(conn.error().Message(), "TLS vers le relais " + srv.Addr() + " : " + kMismatch) << p;
    // The handshake itself succeeded; the connection was then dropped without a word.
    auto s = srv.Take();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_TRUE(SeesEnd(**s));
  }
}

TEST(Dial, UnpinnedSelfSignedFailsAgainstSystemRoots) {
  for (std::string host : {"127.0.0.1", "localhost"}) {
    OneShotTLSServer srv(SharedCert().config);
    Endpoint e{host + ":" + std::to_string(srv.Port()), "", ""};
    auto conn = e.Dial(base::Context::Background());
    ASSERT_FALSE(conn.has_value());
    const std::string prefix = "TLS vers le relais " + e.Addr + " : certificat refusé : ";
    EXPECT_TRUE(conn.error().Message().starts_with(prefix)) << conn.error().Message();
    EXPECT_GT(conn.error().Message().size(), prefix.size());
    // The server learns of the refusal through the client's alert.
    EXPECT_FALSE(srv.Take().has_value());
  }
}

TEST(Dial, UnpinnedVerifiesTheHostName) {
  struct Case {
    std::vector<std::string> certNames;
    std::string host;
    std::string error;  // empty: success
    std::string sni;
  };
  const Case cases[] = {
      {{"localhost"}, "localhost", "", "localhost"},
      {{"127.0.0.1"}, "127.0.0.1", "", ""},  // IP addresses are verified, never sent as names
      {{"localhost"}, "127.0.0.1", "certificat refusé : IP address mismatch", ""},
      {{"other.example.org"}, "localhost", "certificat refusé : hostname mismatch", ""},
  };
  for (const auto& c : cases) {
    auto cert = MakeCert(c.certNames);
    OneShotTLSServer srv(cert.config);
    Endpoint e{"tls://" + c.host + ":" + std::to_string(srv.Port()), "", ""};
    auto conn = dialWith(e, base::Context::Background(), {.rootsPEM = cert.pem.certPEM});
    auto s = srv.Take();
    if (c.error.empty()) {
      ASSERT_TRUE(conn.has_value()) << c.host << " : " << conn.error().Message();
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ((*s)->ServerName(), c.sni);
      ASSERT_TRUE((*conn)->Write(base::AsBytes("hi")).has_value());
      std::uint8_t b[2];
      ASSERT_TRUE(net::ReadFull(**s, b).has_value());
      EXPECT_EQ(base::AsText(b), "hi");
    } else {
      ASSERT_FALSE(conn.has_value()) << c.host;
      EXPECT_EQ(conn.error().Message(), "TLS vers le relais " + e.Addr + " : " + c.error);
    }
  }
}

TEST(Dial, HandshakeTimeLimit) {
  // A listener that never accepts: the kernel completes the connection, nobody answers.
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  Endpoint e{(*l)->Addr(), SharedCert().pin, ""};
  auto conn = dialWith(e, base::Context::Background(), {.tlsTimeout = 200ms});
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(base::ErrorKind::timeout));
  EXPECT_EQ(conn.error().Message(), "TLS vers le relais " + e.Addr + " : délai d'attente dépassé");
  // The TCP connection was closed: the server side finds the client's hello, then the end.
  auto c = (*l)->Accept();
  ASSERT_TRUE(c.has_value());
  std::uint8_t first;
  ASSERT_TRUE(net::ReadFull(**c, {&first, 1}).has_value());
  EXPECT_EQ(first, 0x16);  // a TLS handshake record
  EXPECT_TRUE(SeesEnd(**c));
}

TEST(Dial, CancellingTheContextEndsTheHandshake) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto server = std::async(std::launch::async, [&]() -> net::StreamPtr {
    auto c = (*l)->Accept();
    if (!c) return nullptr;
    std::uint8_t first;
    (void)(*c)->SetReadDeadline(base::Clock::now() + kBound);
    (void)net::ReadFull(**c, {&first, 1});  // the handshake has begun
    ctx.Cancel();
    return std::move(*c);
  });
  Endpoint e{(*l)->Addr(), SharedCert().pin, ""};
  auto conn = e.Dial(ctx);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(base::ErrorKind::canceled)) << conn.error().Message();
  EXPECT_EQ(conn.error().Message(), "TLS vers le relais " + e.Addr + " : opération annulée");
  ASSERT_EQ(server.wait_for(kBound), std::future_status::ready);
  auto c = server.get();
  ASSERT_TRUE(c);
  EXPECT_TRUE(SeesEnd(*c));
}

TEST(Dial, SchemeChoosesTheTransport) {
  struct Case {
    std::string scheme;
    bool tls;
  };
  for (const Case& c : {Case{"tcp://", false}, Case{"", true}, Case{"tls://", true}}) {
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    // A plain server that speaks first and reports the first byte it receives.
    auto server = std::async(std::launch::async, [&]() -> int {
      auto s = (*l)->Accept();
      if (!s) return -1;
      (void)(*s)->SetDeadline(base::Clock::now() + kBound);
      (void)(*s)->Write(base::AsBytes("hello"));
      std::uint8_t first;
      if (!net::ReadFull(**s, {&first, 1})) return -2;
      return first;
    });
    Endpoint e{c.scheme + (*l)->Addr(), "", ""};
    auto conn = dialWith(e, base::Context::Background(), {.tlsTimeout = kBound});
    if (c.tls) {
      // The server's greeting is no TLS: the handshake fails on it.
      ASSERT_FALSE(conn.has_value());
      EXPECT_TRUE(conn.error().Message().starts_with("TLS vers le relais " + e.Addr + " : ")) << conn.error().Message();
      EXPECT_EQ(server.get(), 0x16);
    } else {
      ASSERT_TRUE(conn.has_value()) << conn.error().Message();
      std::uint8_t hello[5];
      ASSERT_TRUE(net::ReadFull(**conn, hello).has_value());
      EXPECT_EQ(base::AsText(hello), "hello");
      ASSERT_TRUE((*conn)->Write(base::AsBytes("p")).has_value());
      EXPECT_EQ(server.get(), 'p');
    }
  }
}

TEST(Dial, TCPFailuresComeBackUnchanged) {
  // A port that was just free.
  std::string addr;
  {
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr = (*l)->Addr();
  }
  for (std::string a : {addr, std::string("127.0.0.1:")}) {
    auto direct = net::DialTCP(base::Context::Background(), a);
    ASSERT_FALSE(direct.has_value());
    for (std::string scheme : {"", "tcp://", "tls://"}) {
      auto conn = Endpoint{scheme + a, "", ""}.Dial(base::Context::Background());
      ASSERT_FALSE(conn.has_value()) << scheme + a;
      EXPECT_EQ(conn.error(), direct.error()) << conn.error().Message();
    }
  }
}

}  // namespace
}  // namespace lv::relay
