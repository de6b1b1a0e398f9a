// The memory-buffer TLS engine on its own: a client and a server engine whose records are
// carried from one to the other by the test, with no socket in between.
#include "internal/net/tlsengine.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/net/tls.h"

namespace lv::net {
namespace {

using Outcome = TLSEngine::Outcome;
using Role = TLSEngine::Role;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A server configuration with a fresh self-signed certificate, made once.
struct Material {
  SelfSignedPEM pem;
  std::shared_ptr<const TLSServerConfig> server;
  std::unique_ptr<SSL_CTX, CtxFree> client;
};

const Material& Shared() {
  static const Material* m = [] {
    auto* out = new Material;
    auto pem = GenerateSelfSigned(std::vector<std::string>{"engine.test"});
    EXPECT_TRUE(pem.has_value());
    if (!pem) return out;
    out->pem = *pem;
    auto cfg = TLSServerConfig::FromPEM(pem->certPEM, pem->keyPEM);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
    if (cfg) out->server = *cfg;
    out->client.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(out->client.get(), TLS1_3_VERSION);
    return out;
  }();
  return *m;
}

// Carries what `from` produced for its peer over to `to`, in pieces of `piece` bytes so that
// records arrive cut in the middle. False when there was nothing to carry.
bool Carry(TLSEngine& from, TLSEngine& to, std::size_t piece = 1000) {
  base::Bytes out;
  from.TakeOutput(out);
  EXPECT_EQ(from.PendingOutput(), 0u);
  for (std::size_t off = 0; off < out.size(); off += piece) {
    std::size_t n = std::min(piece, out.size() - off);
    EXPECT_TRUE(to.Feed(std::span<const std::uint8_t>(out.data() + off, n)).has_value());
  }
  return !out.empty();
}

struct Pair {
  std::optional<TLSEngine> client, server;
};

// A fresh client and server; the client asks for `sni` and verifies nothing unless `verify`.
Pair NewPair(const std::string& sni = "", bool verify = false) {
  const Material& m = Shared();
  Pair p;
  auto c = TLSEngine::New(m.client.get(), Role::client);
  auto s = TLSEngine::New(m.server->native(), Role::server);
  EXPECT_TRUE(c.has_value() && s.has_value());
  if (!c || !s) return p;
  if (!sni.empty()) SSL_set_tlsext_host_name(c->native(), sni.c_str());
  SSL_set_verify(c->native(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  p.client.emplace(std::move(*c));
  p.server.emplace(std::move(*s));
  return p;
}

// Steps both handshakes, carrying records between them, until both are done or one fails;
// returns the last outcome of each.
std::pair<Outcome, Outcome> RunHandshake(Pair& p) {
  Outcome c = Outcome::needInput, s = Outcome::needInput;
  for (int round = 0; round < 50; ++round) {
    if (c != Outcome::done) c = p.client->Handshake();
    Carry(*p.client, *p.server);
    if (s != Outcome::done) s = p.server->Handshake();
    Carry(*p.server, *p.client);
    if (c == Outcome::failed || s == Outcome::failed || (c == Outcome::done && s == Outcome::done)) break;
  }
  return {c, s};
}

Pair Established(const std::string& sni = "") {
  Pair p = NewPair(sni);
  if (!p.client) return p;
  auto [c, s] = RunHandshake(p);
  EXPECT_EQ(c, Outcome::done) << p.client->Failure("client").Message();
  EXPECT_EQ(s, Outcome::done) << p.server->Failure("server").Message();
  return p;
}

// Writes `data` on `from` and reads it back on `to` through a small buffer; returns what was
// read before `to` ran out of input.
base::Bytes Transfer(TLSEngine& from, TLSEngine& to, const base::Bytes& data) {
  EXPECT_EQ(from.Write(data), Outcome::done);
  Carry(from, to, 7000);
  base::Bytes got;
  std::vector<std::uint8_t> buf(5000);
  for (int round = 0; round < 100000 && got.size() <= data.size(); ++round) {
    auto r = to.Read(buf);
    if (r.outcome != Outcome::done) {
      EXPECT_EQ(r.outcome, Outcome::needInput) << to.Failure("TLS").Message();
      break;
    }
    EXPECT_GT(r.n, 0u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  EXPECT_FALSE(to.HasUnreadInput());
  return got;
}

base::Bytes Text(std::string_view s) {
  auto b = base::AsBytes(s);
  return base::Bytes(b.begin(), b.end());
}

base::Bytes Pattern(std::size_t n, std::uint8_t seed) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
  return b;
}

TEST(TLSEngine, HandshakeFacts) {
  Pair p = Established("relay.example.org");
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->Version(), "TLSv1.3");
  EXPECT_EQ(p.server->Version(), "TLSv1.3");
  EXPECT_EQ(p.server->ServerName(), "relay.example.org");
  auto der = CertificateDER(Shared().pem.certPEM);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(p.client->PeerCertificate(), *der);
  EXPECT_TRUE(p.server->PeerCertificate().empty());
  EXPECT_EQ(p.client->PendingOutput(), 0u);
  EXPECT_EQ(p.server->PendingOutput(), 0u);
}

TEST(TLSEngine, DataBothWays) {
  Pair p = Established();
  ASSERT_TRUE(p.client && p.server);
  // One byte, exactly one full record, and a write of many records (more than one write chunk).
  for (std::size_t size : {std::size_t{1}, std::size_t{16384}, std::size_t{300000}}) {
    base::Bytes up = Pattern(size, 1), down = Pattern(size, 2);
    EXPECT_EQ(Transfer(*p.client, *p.server, up), up) << size;
    EXPECT_EQ(Transfer(*p.server, *p.client, down), down) << size;
  }
  // Nothing written: nothing produced, nothing to read.
  EXPECT_EQ(p.client->Write({}), Outcome::done);
  EXPECT_EQ(p.client->PendingOutput(), 0u);
  std::uint8_t one;
  EXPECT_EQ(p.server->Read(std::span(&one, 1)).outcome, Outcome::needInput);
}

TEST(TLSEngine, CloseNotifyIsPeerClosed) {
  Pair p = Established();
  ASSERT_TRUE(p.client && p.server);
  std::uint8_t buf[64];
  // The client ends its side; the server sees a clean end and may still answer.
  p.client->Shutdown();
  ASSERT_TRUE(Carry(*p.client, *p.server));
  EXPECT_EQ(p.server->Read(buf).outcome, Outcome::peerClosed);
  base::Bytes last = Text("last words");
  EXPECT_EQ(Transfer(*p.server, *p.client, last), last);
  p.server->Shutdown();
  ASSERT_TRUE(Carry(*p.server, *p.client));
  EXPECT_EQ(p.client->Read(buf).outcome, Outcome::peerClosed);
}

TEST(TLSEngine, FailuresAreErrorsWithReasons) {
  struct Case {
    std::string name;
    bool established;  // garbage after the handshake instead of in place of it
    base::Bytes garbage;
  };
  base::Bytes fakeRecord = {0x17, 0x03, 0x03, 0x00, 0x20};  // application data, 32 bytes
  base::Bytes junk = Pattern(32, 9);
  fakeRecord.insert(fakeRecord.end(), junk.begin(), junk.end());
  const Case cases[] = {
      {"plain text instead of a hello", false, Text("GET / HTTP/1.0\r\n\r\n")},
      {"no record header", false, Pattern(64, 3)},
      {"a record that does not decrypt", true, fakeRecord},
      {"no record header after the handshake", true, base::Bytes(64, 0xFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = c.established ? Established() : NewPair();
    ASSERT_TRUE(p.client && p.server);
    ASSERT_TRUE(p.server->Feed(c.garbage).has_value());
    std::uint8_t buf[256];
    Outcome got = c.established ? p.server->Read(buf).outcome : p.server->Handshake();
    EXPECT_EQ(got, Outcome::failed);
    std::string msg = p.server->Failure("TLS").Message();
    EXPECT_TRUE(msg.starts_with("TLS : ") && msg.size() > 6) << msg;
    // A failed engine stays safe to use: it fails again rather than crash.
    EXPECT_NE(c.established ? p.server->Read(buf).outcome : p.server->Handshake(), Outcome::done);
  }
}

TEST(TLSEngine, ClientRefusesAnUntrustedCertificate) {
  Pair p = NewPair("engine.test", true);  // no trust anchors: the self-signed server is unknown
  ASSERT_TRUE(p.client && p.server);
  auto [c, s] = RunHandshake(p);
  EXPECT_EQ(c, Outcome::failed);
  EXPECT_NE(s, Outcome::done);
  std::string msg = p.client->Failure("poignée de main").Message();
  EXPECT_TRUE(msg.starts_with("certificat refusé : ")) << msg;
}

}  // namespace
}  // namespace lv::net
