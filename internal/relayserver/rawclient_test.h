// Test helpers: the relay protocol spoken by hand, one control message at a time, over TCP or
// over TLS checked against the relay's pin.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/net/dialfrom_test.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/relay/proof.h"
#include "internal/relay/tlsutil.h"
#include "internal/relay/wire.h"
#include "internal/secure/identity.h"

namespace lv::relayserver::testing {

using relay::ctrl;

inline constexpr auto kBound = std::chrono::seconds(20);  // no single wait in these tests lasts longer

struct Target {
  std::string addr;  // 127.0.0.1:port
  std::string pin;   // empty for plain TCP
  bool plain = false;
  std::string key;   // access key sent in requests
  std::string from;  // local IPv4 address to dial from ("127.0.0.2"); empty: the system's choice
};

inline base::TimePoint Deadline() { return base::Clock::now() + kBound; }

using net::testing::DialFrom;

// A connection to the relay; with TLS the certificate must carry the expected pin.
inline base::Result<net::StreamPtr> Dial(const Target& t) {
  auto c = t.from.empty() ? net::DialTCP(base::Context::Background(), t.addr, std::chrono::seconds(5))
                          : DialFrom(t.from, t.addr);
  if (!c) return base::Fail(c.error());
  if (t.plain) return std::move(*c);
  net::TLSClientOptions o;
  o.verify = false;
  auto s = net::TLSClient(std::move(*c), o, base::Context::Background(), Deadline());
  if (!s) return base::Fail(s.error());
  if (auto p = relay::checkPin(**s, relay::normalizePin(t.pin)); !p) return base::Fail(p.error());
  return net::StreamPtr(std::move(*s));
}

inline base::Result<ctrl> Exchange(net::Stream& s, const ctrl& m) {
  (void)s.SetDeadline(Deadline());
  if (auto w = relay::writeCtrl(s, m); !w) return base::Fail(w.error());
  auto r = relay::readCtrl(s);
  (void)s.SetDeadline(base::kNoDeadline);
  return r;
}

inline base::Result<ctrl> ReadOne(net::Stream& s) {
  (void)s.SetReadDeadline(Deadline());
  auto r = relay::readCtrl(s);
  (void)s.SetReadDeadline(base::kNoDeadline);
  return r;
}

// Reads until the stream ends; true when it ended (cleanly or by reset) within the bound.
inline bool WaitClosed(net::Stream& s) {
  (void)s.SetReadDeadline(Deadline());
  std::uint8_t buf[4096];
  for (int i = 0; i < 100000; ++i) {
    auto n = s.Read(buf);
    if (!n) return !n.error().Is(base::ErrorKind::timeout);
  }
  return false;
}

inline ctrl Op(std::string op, std::string key = {}) {
  ctrl m;
  m.Op = std::move(op);
  m.Key = std::move(key);
  m.V = 1;
  return m;
}

// The agent's side of a registration, with the proof computed from `proofKey`'s private key
// (the agent's own, unless a test wants a wrong one).
struct Registration {
  net::StreamPtr conn;
  ctrl challenge;
  ctrl reply;  // "registered", or the refusal
};

inline base::Result<Registration> Register(const Target& t, const secure::Keypair& agent,
                                           const secure::Keypair* proofKey = nullptr) {
  auto c = Dial(t);
  if (!c) return base::Fail(c.error());
  Registration r;
  r.conn = std::move(*c);
  ctrl a = Op("agent", t.key);
  a.Pub = secure::EncodeKey(agent.Public);
  auto ch = Exchange(*r.conn, a);
  if (!ch) return base::Fail(ch.error());
  r.challenge = *ch;
  if (ch->Op != "challenge") {
    r.reply = *ch;
    return r;
  }
  auto eph = secure::DecodeKey(ch->Eph);
  auto nonce = secure::DecodeKey(ch->Nonce);
  if (!eph || !nonce) return base::Fail("défi illisible");
  const secure::Keypair& k = proofKey != nullptr ? *proofKey : agent;
  auto shared = relay::x25519(k.Private, *eph);
  if (!shared) return base::Fail(shared.error());
  ctrl p;
  p.Op = "proof";
  p.MAC = secure::EncodeKey(relay::proofMAC(*shared, *nonce, agent.Public));
  auto rep = Exchange(*r.conn, p);
  if (!rep) return base::Fail(rep.error());
  r.reply = *rep;
  return r;
}

inline secure::Keypair NewKeys() {
  auto k = secure::GenerateKeypair();
  EXPECT_TRUE(k.has_value());
  return k ? *k : secure::Keypair{};
}

}  // namespace lv::relayserver::testing
