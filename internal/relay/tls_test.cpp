// The TLS stream itself: handshake facts, concurrent use, Close, CloseWrite, deadlines.
#include "internal/net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/relay/tlsserver_test.h"

namespace lv::relay {
namespace {

using namespace std::chrono_literals;
using testing::kBound;
using testing::OneShotTLSServer;
using testing::SharedCert;

struct TLSPair {
  net::TLSStreamPtr client, server;
};

// A client and a server TLS stream joined over a real loopback TCP connection.
TLSPair Connect(const net::TLSClientOptions& opts = {.verify = false}) {
  OneShotTLSServer srv(SharedCert().config);
  auto tcp = net::DialTCP(base::Context::Background(), srv.Addr());
  EXPECT_TRUE(tcp.has_value());
  auto c = net::TLSClient(std::move(*tcp), opts, base::Context::Background(), base::Clock::now() + 20s);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  auto s = srv.Take();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  if (!c || !s) return {};
  return {std::move(*c), std::move(*s)};
}

// Waits for a future; on time-out closes the streams so that the blocked thread comes back.
template <typename T>
T Await(std::future<T>& f, std::initializer_list<net::Stream*> unblock) {
  if (f.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "blocked beyond the test's bound";
    for (auto* s : unblock) (void)s->Close();
  }
  return f.get();
}

// A reproducible byte sequence, different for each seed.
std::uint8_t PatternByte(std::uint64_t seed, std::size_t i) {
  std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ULL ^ seed;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ULL;
  return static_cast<std::uint8_t>(x >> 56);
}

TEST(TLSStream, HandshakeFacts) {
  struct Case {
    std::string sni;
  };
  for (const Case& c : {Case{""}, Case{"relay.example.org"}}) {
    TLSPair p = Connect({.serverName = c.sni, .verify = false});
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(p.client->Version(), "TLSv1.3");
    EXPECT_EQ(p.server->ServerName(), c.sni);
    auto der = net::CertificateDER(SharedCert().pem.certPEM);
    ASSERT_TRUE(der.has_value());
    EXPECT_EQ(p.client->PeerCertificate(), *der);
    EXPECT_TRUE(p.server->PeerCertificate().empty());  // clients present no certificate
    EXPECT_TRUE(p.client->RemoteAddr().starts_with("127.0.0.1:")) << p.client->RemoteAddr();
  }
}

TEST(TLSStream, MovesMegabytesBothWaysAtOnce) {
  TLSPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  constexpr std::size_t kTotal = 8 << 20;

  auto writer = [](net::Stream* s, std::uint64_t seed) {
    return std::async(std::launch::async, [s, seed]() -> std::string {
      base::Bytes buf;
      std::size_t sent = 0;
      for (std::size_t round = 0; sent < kTotal && round < kTotal; ++round) {
        std::size_t n = std::min<std::size_t>(kTotal - sent, 1 + (round * 7919) % 150000);
        buf.resize(n);
        for (std::size_t i = 0; i < n; ++i) buf[i] = PatternByte(seed, sent + i);
        auto w = s->Write(buf);
        if (!w) return w.error().Message();
        if (*w != n) return "short write";
        sent += n;
      }
      return "";
    });
  };
  auto reader = [](net::Stream* s, std::uint64_t seed) {
    return std::async(std::launch::async, [s, seed]() -> std::string {
      base::Bytes buf(100000);
      std::size_t got = 0;
      for (std::size_t round = 0; got < kTotal && round < kTotal; ++round) {
        std::size_t want = std::min<std::size_t>(buf.size(), 1 + (round * 104729) % buf.size());
        auto r = s->Read({buf.data(), want});
        if (!r) return r.error().Message();
        for (std::size_t i = 0; i < *r; ++i) {
          if (buf[i] != PatternByte(seed, got + i)) return "wrong byte at " + std::to_string(got + i);
        }
        got += *r;
      }
      return got == kTotal ? "" : "short";
    });
  };
  // Both sides write before anyone reads: only concurrent reading and writing lets this end.
  auto w1 = writer(p.client.get(), 1), w2 = writer(p.server.get(), 2);
  auto r1 = reader(p.server.get(), 1), r2 = reader(p.client.get(), 2);
  for (auto* f : {&w1, &w2, &r1, &r2}) EXPECT_EQ(Await(*f, {p.client.get(), p.server.get()}), "");
}

TEST(TLSStream, CloseInterruptsABlockedRead) {
  TLSPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  auto blocked = std::async(std::launch::async, [&] {
    std::uint8_t b[16];
    return p.client->Read(b);
  });
  // Give the read time to block; the outcome is the same if Close comes first.
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(p.client->Close().has_value());
  auto r = Await(blocked, {p.server.get()});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::closed)) << r.error().Message();

  EXPECT_TRUE(p.client->Write(base::AsBytes("x")).error().Is(base::ErrorKind::closed));
  EXPECT_TRUE(p.client->Close().error().Is(base::ErrorKind::closed));
  // The peer sees the connection end.
  ASSERT_TRUE(p.server->SetReadDeadline(base::Clock::now() + kBound).has_value());
  std::uint8_t b[1];
  EXPECT_TRUE(p.server->Read(b).error().Is(base::ErrorKind::eof));
}

TEST(TLSStream, CloseInterruptsABlockedWrite) {
  TLSPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  // The server never reads: socket buffers fill and the write blocks.
  auto blocked = std::async(std::launch::async, [&] {
    base::Bytes big(64 << 20, 0x5A);
    return p.client->Write(big);
  });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(p.client->Close().has_value());
  auto w = Await(blocked, {p.server.get()});
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(base::ErrorKind::closed)) << w.error().Message();
}

TEST(TLSStream, CloseWriteLetsThePeerAnswer) {
  TLSPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->Write(base::AsBytes("question")).has_value());
  ASSERT_TRUE(p.client->CloseWrite().has_value());
  EXPECT_TRUE(p.client->Write(base::AsBytes("late")).error().Is(base::ErrorKind::closed));

  ASSERT_TRUE(p.server->SetReadDeadline(base::Clock::now() + kBound).has_value());
  std::uint8_t q[8];
  ASSERT_TRUE(net::ReadFull(*p.server, q).has_value());
  EXPECT_EQ(base::AsText(q), "question");
  std::uint8_t more[1];
  auto end = p.server->Read(more);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::ErrorKind::eof)) << end.error().Message();

  ASSERT_TRUE(p.server->Write(base::AsBytes("answer")).has_value());
  ASSERT_TRUE(p.server->CloseWrite().has_value());
  ASSERT_TRUE(p.client->SetReadDeadline(base::Clock::now() + kBound).has_value());
  std::uint8_t a[6];
  ASSERT_TRUE(net::ReadFull(*p.client, a).has_value());
  EXPECT_EQ(base::AsText(a), "answer");
  EXPECT_TRUE(p.client->Read(more).error().Is(base::ErrorKind::eof));
}

TEST(TLSStream, ReadDeadlinePassesAndCanBeLifted) {
  TLSPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->SetReadDeadline(base::Clock::now() + 50ms).has_value());
  std::uint8_t b[4];
  auto r = p.client->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::timeout));
  // The stream is still whole afterwards.
  ASSERT_TRUE(p.client->SetReadDeadline(base::kNoDeadline).has_value());
  ASSERT_TRUE(p.server->Write(base::AsBytes("late")).has_value());
  ASSERT_TRUE(net::ReadFull(*p.client, b).has_value());
  EXPECT_EQ(base::AsText(b), "late");
}

TEST(TLSStream, PeerClosingWithoutNoticeEndsTheStream) {
  TLSPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.server->Write(base::AsBytes("bye")).has_value());
  ASSERT_TRUE(p.server->Close().has_value());
  ASSERT_TRUE(p.client->SetReadDeadline(base::Clock::now() + kBound).has_value());
  std::uint8_t b[3];
  ASSERT_TRUE(net::ReadFull(*p.client, b).has_value());
  EXPECT_EQ(base::AsText(b), "bye");
  EXPECT_TRUE(p.client->Read(b).error().Is(base::ErrorKind::eof));
}

TEST(TLSStream, HandshakeWithSomethingElse) {
  // A server that answers with plain text.
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto srv = std::async(std::launch::async, [&] {
    auto c = (*l)->Accept();
    if (c) {
      (void)(*c)->Write(base::AsBytes("HTTP/1.0 400 Bad Request\r\n\r\n"));
      (void)(*c)->CloseWrite();
      std::uint8_t sink[4096];
      (void)(*c)->SetReadDeadline(base::Clock::now() + kBound);
      for (int i = 0; i < 100 && (*c)->Read(sink); ++i) {
      }
    }
  });
  auto tcp = net::DialTCP(base::Context::Background(), (*l)->Addr());
  ASSERT_TRUE(tcp.has_value());
  auto c = net::TLSClient(std::move(*tcp), {.verify = false}, base::Context::Background(), base::Clock::now() + kBound);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Message().starts_with("poignée de main : ")) << c.error().Message();
  srv.wait();

  // A client that sends plain text.
  OneShotTLSServer tls(SharedCert().config);
  auto raw = net::DialTCP(base::Context::Background(), tls.Addr());
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE((*raw)->Write(base::AsBytes("GET / HTTP/1.0\r\n\r\n")).has_value());
  auto s = tls.Take();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("poignée de main : ")) << s.error().Message();
}

#ifndef _WIN32
// The version floor is the same code everywhere; its peer here is a bare OpenSSL endpoint on a
// plain blocking BSD socket.

// A bare OpenSSL endpoint limited to TLS 1.2, on a plain blocking socket.
struct Tls12Peer {
  SSL_CTX* ctx = nullptr;
  ~Tls12Peer() { SSL_CTX_free(ctx); }
  bool Handshake(int fd, bool server) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
    SSL_free(ssl);
    ERR_clear_error();
    return r == 1;
  }
};

TEST(TLSStream, OnlyTLS13) {
  // Our server turns away a TLS 1.2 client.
  {
    OneShotTLSServer srv(SharedCert().config);
    Tls12Peer peer{SSL_CTX_new(TLS_client_method())};
    SSL_CTX_set_max_proto_version(peer.ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(peer.ctx, SSL_VERIFY_NONE, nullptr);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(srv.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_FALSE(peer.Handshake(fd, false));
    ::close(fd);
    auto s = srv.Take();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Message().starts_with("poignée de main : ")) << s.error().Message();
  }
  // Our client turns away a TLS 1.2 server.
  {
    Tls12Peer peer{SSL_CTX_new(TLS_server_method())};
    SSL_CTX_set_max_proto_version(peer.ctx, TLS1_2_VERSION);
    const auto& cert = SharedCert().pem;
    BIO* cb = BIO_new_mem_buf(cert.certPEM.data(), static_cast<int>(cert.certPEM.size()));
    BIO* kb = BIO_new_mem_buf(cert.keyPEM.data(), static_cast<int>(cert.keyPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate(peer.ctx, x), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(peer.ctx, k), 1);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);

    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    auto srv = std::async(std::launch::async, [&] {
      int fd = ::accept(lfd, nullptr, nullptr);
      timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      bool ok = peer.Handshake(fd, true);
      ::close(fd);
      return ok;
    });
    auto tcp = net::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    ASSERT_TRUE(tcp.has_value());
    auto c = net::TLSClient(std::move(*tcp), {.verify = false}, base::Context::Background(), base::Clock::now() + kBound);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Message().starts_with("poignée de main : ")) << c.error().Message();
    EXPECT_FALSE(srv.get());
    ::close(lfd);
  }
}
#endif

TEST(TLSServerConfig, RefusesBadMaterial) {
  auto other = net::GenerateSelfSigned(std::vector<std::string>{"other"});
  ASSERT_TRUE(other.has_value());
  const auto& mine = SharedCert().pem;
  struct Case {
    std::string cert, key, msg;
  };
  const Case cases[] = {
      {"garbage", mine.keyPEM, "certificat TLS illisible"},
      {mine.certPEM, "garbage", "clé TLS illisible"},
      {mine.certPEM, other->keyPEM, "la clé TLS ne correspond pas au certificat"},
  };
  for (const auto& c : cases) {
    auto cfg = net::TLSServerConfig::FromPEM(c.cert, c.key);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), c.msg);
  }
}

TEST(GenerateSelfSigned, NamesAndFreshKeys) {
  std::vector<std::string> none;
  EXPECT_EQ(net::GenerateSelfSigned(none).error().Message(), "certificat : aucun nom");
  for (std::string bad : {"", "a,b", "a b"}) {
    std::vector<std::string> names{bad};
    EXPECT_FALSE(net::GenerateSelfSigned(names).has_value()) << bad;
  }
  std::vector<std::string> names{"relay.example.org", "::1"};
  auto a = net::GenerateSelfSigned(names);
  auto b = net::GenerateSelfSigned(names);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->certPEM.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(a->keyPEM.starts_with("-----BEGIN PRIVATE KEY-----"));
  auto pa = SPKIPinPEM(a->certPEM), pb = SPKIPinPEM(b->certPEM);
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(*pa, *pb);
  EXPECT_EQ(pa->size(), 64u);
  EXPECT_TRUE(net::TLSServerConfig::FromPEM(a->certPEM, a->keyPEM).has_value());
}

}  // namespace
}  // namespace lv::relay
