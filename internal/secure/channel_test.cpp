/*
 * Runs the channel over socket pairs, and once over loopback TCP, in two arrangements: a real
 * Client facing a real Server, or one real end facing a Noise peer driven by hand that can measure
 * and forge the bytes on the wire. Each side of a handshake waits for the other, so where two ends
 * take part one of them runs in std::async and its future is collected before the stream it
 * borrowed goes away. The key pairs are shared by the tests, while each case opens its own
 * connection. Cipher states count segments, so the hand-driven end must seal and open them in wire
 * order.
 */
#include "internal/secure/channel.h"

#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/tcp.h"
#include "internal/secure/channel_impl.h"

namespace lv::secure {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;

// Compared word for word with the error a Read gives when a segment fails authentication.
const std::string kAuthFailure = "échec d'authentification d'un segment (données altérées) — session fermée";

// Made on first use and kept for the whole run, so the identity is the same in each handshake and
// can be compared afterwards. Initialising a local static is thread-safe, which is needed because
// the first call may come from an async task.
const Keypair& viewerKey() {
  static const Keypair kp = GenerateKeypair().value();
  return kp;
}
const Keypair& agentKey() {
  static const Keypair kp = GenerateKeypair().value();
  return kp;
}
// Never takes part in a handshake: its public half serves as the wrong expectation in the identity
// tests.
const Keypair& strangerKey() {
  static const Keypair kp = GenerateKeypair().value();
  return kp;
}

// Helpers that return a value record failures with EXPECT, because the ASSERT macros can only
// return from void functions.
std::pair<net::StreamPtr, net::StreamPtr> socketPair() {
  auto p = net::SocketPair();
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// The same size and seed give the same bytes on every run. Opposite directions use different
// seeds, so data delivered to the wrong side would not compare equal.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Blocks until n bytes have come. The result has n bytes even when the read fails; the failure is
// recorded on the test.
Bytes readExactly(net::Stream& s, std::size_t n) {
  Bytes b(n);
  EXPECT_TRUE(net::ReadFull(s, b));
  return b;
}

// Needs at least two bytes. For example {0x04, 0x01} gives 4 * 256 + 1 = 1025.
std::size_t be16(const Bytes& b) { return (std::size_t{b[0]} << 8) | b[1]; }

// Both pointers are null when either handshake failed, so tests check them before use.
struct Established {
  std::unique_ptr<Conn> client, server;
};

// A real Client and a real Server on the two ends of `a` and `b`.
Established establish(net::StreamPtr a, net::StreamPtr b) {
  // Server waits for message 1, so it needs its own thread while Client runs here. Capturing b by
  // reference holds because srv.get() below ends the task before this function returns.
  auto srv = std::async(std::launch::async, [&b] { return Server(b, agentKey()); });
  // Gives both the identifier and the key, so these connections pass through both identity checks.
  auto cli = Client(a, viewerKey(), Fingerprint(agentKey().Public), agentKey().Public);
  auto s = srv.get();
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().Message());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  if (!cli || !s) return {};
  return {std::move(*cli), std::move(*s)};
}

// The test's own end of a channel: Noise driven by hand over the raw stream, so it can look at
// every length field and put arbitrary bytes on the wire.
struct Peer {
  net::StreamPtr raw;
  // Each state advances its own nonce per segment. A segment skipped or opened out of order would
  // make the following ones fail to authenticate.
  noise::CipherState send, recv;
  // Lengths of the handshake messages in wire order, whether this end read them or wrote them.
  std::vector<std::size_t> handshakeLengths;

  void sendBytes(std::span<const std::uint8_t> b) { ASSERT_TRUE(raw->Write(b)); }
  void sendSegment(std::span<const std::uint8_t> plain) {
    // Header, ciphertext and tag in one buffer: "hello" takes 2 + 5 + 16 = 23 bytes, and the
    // length field says 21 because it does not count itself.
    Bytes seg(2 + plain.size() + noise::kTagLen);
    auto n = send.EncryptWithAd({}, plain, seg.data() + 2);
    ASSERT_TRUE(n);
    seg[0] = static_cast<std::uint8_t>(*n >> 8);
    seg[1] = static_cast<std::uint8_t>(*n);
    sendBytes(seg);
  }
  // Reads one segment: its length field and its plaintext.
  std::pair<std::size_t, Bytes> readSegment() {
    // The field covers ciphertext and tag, so one byte of plaintext shows up as 17.
    const std::size_t len = be16(readExactly(*raw, 2));
    Bytes body = readExactly(*raw, len);
    // Decrypts in place, then trims the tag off. If authentication fails the body comes back empty
    // and the test is marked failed.
    auto n = recv.DecryptWithAd({}, body, body.data());
    EXPECT_TRUE(n);
    body.resize(n.value_or(0));
    return {len, body};
  }
};

// Also logs the length, which is how messages 1 and 3 get into handshakeLengths.
Bytes readFrame(Peer& p) {
  const std::size_t len = be16(readExactly(*p.raw, 2));
  p.handshakeLengths.push_back(len);
  return readExactly(*p.raw, len);
}

// Applies no handshake limit, so tests can send sizes that readHS refuses. The size must still fit
// in 16 bits; 1024 becomes 0x04 0x00.
void writeFrame(Peer& p, const Bytes& msg) {
  Bytes f = {static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
  f.insert(f.end(), msg.begin(), msg.end());
  p.sendBytes(f);
}

// The test plays the agent against a real Client.
void respond(Peer& p, const Keypair& self) {
  // The false selects the responder role. The prologue must equal the channel's byte for byte,
  // since it is mixed into the transcript that both sides authenticate.
  auto hs = noise::HandshakeState::Create({false, base::AsBytes(kPrologue), self, std::nullopt});
  ASSERT_TRUE(hs);
  Bytes payload, out;
  ASSERT_TRUE(hs->ReadMessage(readFrame(p), payload));
  ASSERT_TRUE(hs->WriteMessage({}, out));
  // Message 2 is written here and so bypasses the logging in readFrame; it is recorded now to keep
  // the list in wire order.
  p.handshakeLengths.push_back(out.size());
  writeFrame(p, out);
  ASSERT_TRUE(hs->ReadMessage(readFrame(p), payload));
  // Possible only after message 3. The first state carries initiator to responder and the second
  // the other way, so the agent sends with the second; swapping them would make every segment
  // fail.
  auto cs = hs->Split();
  ASSERT_TRUE(cs);
  p.send = std::move(cs->second);
  p.recv = std::move(cs->first);
}

// A Client connected to a hand-driven agent.
struct ClientSide {
  // Null when the handshake failed; the peer's raw stream is set either way.
  std::unique_ptr<Conn> conn;
  Peer peer;
};

ClientSide clientWithPeer() {
  auto [a, b] = socketPair();
  ClientSide cs;
  cs.peer.raw = std::move(b);
  // Client writes message 1 and then waits for the reply that respond gives on this thread. It
  // expects no identity, so any agent key is accepted. The stream a stays alive until cli.get()
  // returns.
  auto cli = std::async(std::launch::async, [&a] { return Client(a, viewerKey(), "", {}); });
  respond(cs.peer, agentKey());
  auto c = cli.get();
  EXPECT_TRUE(c.has_value());
  if (c) cs.conn = std::move(*c);
  return cs;
}

// ---- handshake ----

TEST(Channel, HandshakeWithEveryKindOfExpectation) {
  struct Case {
    std::string name;
    std::string id;
    Bytes key;
  };
  const Key& agentPub = agentKey().Public;
  // The four combinations of the two optional checks; an empty identifier or key switches that
  // check off.
  const std::vector<Case> cases = {
      {"nothing expected", "", {}},
      {"identifier only", Fingerprint(agentPub), {}},
      {"key only", "", Bytes(agentPub.begin(), agentPub.end())},
      {"both", Fingerprint(agentPub), Bytes(agentPub.begin(), agentPub.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = socketPair();
    auto srv = std::async(std::launch::async, [&b] { return Server(b, agentKey()); });
    auto cli = Client(a, viewerKey(), c.id, c.key);
    auto s = srv.get();
    ASSERT_TRUE(cli) << cli.error().Message();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(a, nullptr);  // the channel owns the raw streams now
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ((*cli)->PeerStatic(), agentKey().Public);
    EXPECT_EQ((*s)->PeerStatic(), viewerKey().Public);

    // The 1,000 bytes fit in one segment, while 70,000 need two: 65,519 and then 4,481.
    const Bytes up = pattern(1000, 1), down = pattern(70000, 2);
    ASSERT_EQ((*cli)->Write(up).value_or(0), up.size());
    Bytes got(up.size());
    ASSERT_TRUE(net::ReadFull(**s, got));
    EXPECT_EQ(got, up);
    // Written from another thread because the socket may not hold all 70,000 bytes, in which case
    // Write waits until the client reads.
    auto w = std::async(std::launch::async, [&] { return (*s)->Write(down); });
    got.assign(down.size(), 0);
    ASSERT_TRUE(net::ReadFull(**cli, got));
    EXPECT_EQ(w.get().value_or(0), down.size());
    EXPECT_EQ(got, down);
  }
}

TEST(Channel, HandshakeMessageSizesAndFraming) {
  ClientSide cs = clientWithPeer();
  ASSERT_TRUE(cs.conn);
  // Message 1 is a bare 32-byte ephemeral key. Message 2 is 32 for the key, 48 for the encrypted
  // static key with its tag, and 16 for the tag of an empty payload, together 96. Message 3 lacks
  // the ephemeral key: 48 + 16 = 64.
  EXPECT_EQ(cs.peer.handshakeLengths, (std::vector<std::size_t>{32, 96, 64}));
  EXPECT_EQ(cs.conn->PeerStatic(), agentKey().Public);
}

TEST(Channel, OverLoopbackTCP) {
  // Port 0 lets the system pick a free port; Addr() then tells the dialler which one.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  auto acc = std::async(std::launch::async, [&]() -> Result<std::unique_ptr<Conn>> {
    auto raw = (*ln)->Accept();
    if (!raw) return base::Fail(raw.error());
    auto c = Server(*raw, agentKey());
    // Server leaves the stream open on failure, so it is closed here; the client then sees the end
    // instead of waiting for its time limit.
    if (!c) (void)(*raw)->Close();
    return c;
  });
  auto raw = net::DialTCP(base::Context::Background(), (*ln)->Addr());
  ASSERT_TRUE(raw) << raw.error().Message();
  auto cli = Client(*raw, viewerKey(), Fingerprint(agentKey().Public), {});
  ASSERT_TRUE(cli) << cli.error().Message();
  auto srv = acc.get();
  ASSERT_TRUE(srv) << srv.error().Message();
  EXPECT_EQ((*cli)->RemoteAddr(), (*ln)->Addr());

  // Large writes in both directions at once, each side reading on its own thread.
  const Bytes up = pattern(3 << 20, 3), down = pattern(5 << 20, 4);
  // Each direction has a writer and a reader running together. Megabytes do not fit in the socket
  // buffers, so a direction nobody reads would stall its writer. At 65,519 bytes a segment, the 3
  // MiB need at least 49 segments.
  auto upWriter = std::async(std::launch::async, [&] { return (*cli)->Write(up); });
  auto downWriter = std::async(std::launch::async, [&] { return (*srv)->Write(down); });
  Bytes gotUp(up.size()), gotDown(down.size());
  auto upReader = std::async(std::launch::async, [&] { return net::ReadFull(**srv, gotUp); });
  ASSERT_TRUE(net::ReadFull(**cli, gotDown));
  ASSERT_TRUE(upReader.get());
  EXPECT_EQ(upWriter.get().value_or(0), up.size());
  EXPECT_EQ(downWriter.get().value_or(0), down.size());
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);

  ASSERT_TRUE((*cli)->Close());
  Bytes one(1);
  auto end = (*srv)->Read(one);
  ASSERT_FALSE(end);
  // The close falls between two segments, which is a plain end of stream; inside a segment it
  // would be unexpected_eof.
  EXPECT_TRUE(end.error().Is(ErrorKind::eof));
}

// ---- identity checks ----

TEST(Channel, IdentityChecksComeBeforeMessageThree) {
  const Key& stranger = strangerKey().Public;
  struct Case {
    std::string name;
    std::string id;
    Bytes key;
    const Error& want;
  };
  // The short key is the right key less its last byte, so a comparison of the common prefix alone
  // would accept it. In the last case the identifier passes and the key alone causes the refusal.
  const std::vector<Case> cases = {
      {"other identifier", Fingerprint(stranger), {}, ErrIdentityMismatch()},
      {"other key", "", Bytes(stranger.begin(), stranger.end()), ErrKeyChanged()},
      {"short key", "", Bytes(agentKey().Public.begin(), agentKey().Public.end() - 1), ErrKeyChanged()},
      {"right identifier, other key", Fingerprint(agentKey().Public), Bytes(stranger.begin(), stranger.end()),
       ErrKeyChanged()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = socketPair();
    auto srv = std::async(std::launch::async, [&b] { return Server(b, agentKey()); });
    auto cli = Client(a, viewerKey(), c.id, c.key);
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error(), c.want);
    ASSERT_NE(a, nullptr);  // still the caller's to close
    // Server is still waiting for message 3. Closing this end is what releases it; otherwise
    // srv.get() would block until the handshake time limit.
    ASSERT_TRUE(a->Close());
    // The agent never got message 3: it sees the end of the stream where it was expected.
    auto s = srv.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrorKind::eof)) << s.error().Message();
  }
  EXPECT_NE(ErrIdentityMismatch().Message(), ErrKeyChanged().Message());
  // Same address on each call: there is one shared object, as comparing against it requires.
  EXPECT_EQ(&ErrIdentityMismatch(), &ErrIdentityMismatch());
}

// ---- handshake failures ----

TEST(Channel, ServerRefusesBadInitiators) {
  struct Case {
    std::string name;
    std::function<void(Peer&)> play;  // what the fake viewer does before closing its end
    std::string message;              // expected error message, or empty to check `kind`
    ErrorKind kind;
  };
  // Plays messages 1 and 2 properly, then sends message 3 spoiled by `spoil` (none: no message 3).
  const auto third = [](std::function<void(Bytes&)> spoil) {
    // Captures spoil by copy, because the returned function runs long after the argument of third
    // is gone.
    return [spoil](Peer& p) {
      // The true selects the initiator role, the mirror of respond.
      auto hs = noise::HandshakeState::Create({true, base::AsBytes(kPrologue), viewerKey(), std::nullopt});
      ASSERT_TRUE(hs);
      Bytes m, payload;
      ASSERT_TRUE(hs->WriteMessage({}, m));
      writeFrame(p, m);
      ASSERT_TRUE(hs->ReadMessage(readFrame(p), payload));
      // A nullptr argument makes an empty std::function, which tests false here: the viewer stops
      // after reading message 2.
      if (!spoil) return;
      ASSERT_TRUE(hs->WriteMessage({}, m));
      spoil(m);
      writeFrame(p, m);
    };
  };
  // An end before any byte of a message is eof, and one inside the length field or the body is
  // unexpected_eof. The bytes 0x04 0x01 announce 1025, one more than the limit, and are refused
  // without the body having to arrive. In message 3 the encrypted static key and its tag fill the
  // first 48 bytes, so flipping byte 5 or cutting to 40 both spoil it.
  const std::vector<Case> cases = {
      {"closes at once", [](Peer&) {}, "", ErrorKind::eof},
      {"half a length field", [](Peer& p) { p.sendBytes(Bytes{0}); }, "", ErrorKind::unexpected_eof},
      {"truncated message 1", [](Peer& p) { p.sendBytes(Bytes{0, 32, 1, 2, 3}); }, "", ErrorKind::unexpected_eof},
      {"length 1025", [](Peer& p) { p.sendBytes(Bytes{0x04, 0x01, 7, 7, 7}); }, "message de poignée de main trop long",
       ErrorKind::other},
      {"length 65535", [](Peer& p) { p.sendBytes(Bytes{0xff, 0xff}); }, "message de poignée de main trop long",
       ErrorKind::other},
      {"empty message 1", [](Peer& p) { p.sendBytes(Bytes{0, 0}); }, "poignée de main : message 1 invalide",
       ErrorKind::other},
      {"31-byte message 1", [](Peer& p) { writeFrame(p, Bytes(31, 9)); }, "poignée de main : message 1 invalide",
       ErrorKind::other},
      // The largest message is taken (its surplus is a payload Noise hands over): message 2 comes back.
      {"1024-byte message 1",
       [](Peer& p) {
         // The first 32 bytes are taken as the ephemeral key and the other 992 as payload. The
         // reply has its usual 96 bytes, and the case then ends for want of message 3.
         writeFrame(p, Bytes(1024, 9));
         EXPECT_EQ(readFrame(p).size(), 96u);
       },
       "", ErrorKind::eof},
      {"no message 3", third(nullptr), "", ErrorKind::eof},
      {"tampered message 3", third([](Bytes& m) { m[5] ^= 0x10; }),
       "poignée de main : authentification de la visionneuse échouée", ErrorKind::other},
      {"message 3 cut short", third([](Bytes& m) { m.resize(40); }),
       "poignée de main : authentification de la visionneuse échouée", ErrorKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = socketPair();
    auto srv = std::async(std::launch::async, [&b] { return Server(b, agentKey()); });
    Peer p;
    p.raw = std::move(a);
    c.play(p);
    (void)p.raw->CloseWrite();
    // The half-close just made ends the stream for the server, so a server still waiting for bytes
    // returns now instead of at its time limit.
    auto s = srv.get();
    ASSERT_FALSE(s);
    if (!c.message.empty()) {
      EXPECT_EQ(s.error().Message(), c.message);
    }
    EXPECT_TRUE(s.error().Is(c.kind)) << s.error().Message();
    // After a failed handshake the stream still belongs to the caller.
    EXPECT_NE(b, nullptr);
  }
}

TEST(Channel, ClientRefusesBadResponders) {
  struct Case {
    std::string name;
    std::function<void(Peer&, const Bytes& msg1)> play;  // after message 1 was read
    std::string message;
    ErrorKind kind;
  };
  // Client puts its own prefix before the stream's message, yet Is() still recognises the
  // underlying kind, so callers can tell an end of stream from a bad reply.
  const std::vector<Case> cases = {
      {"closes after message 1", [](Peer&, const Bytes&) {}, "poignée de main : fin de flux", ErrorKind::eof},
      {"length 1025", [](Peer& p, const Bytes&) { p.sendBytes(Bytes{0x04, 0x01}); },
       "poignée de main : message de poignée de main trop long", ErrorKind::other},
      {"truncated message 2", [](Peer& p, const Bytes&) { p.sendBytes(Bytes{0, 96, 1, 2, 3}); },
       "poignée de main : fin de flux inattendue", ErrorKind::unexpected_eof},
      {"random message 2", [](Peer& p, const Bytes&) { writeFrame(p, pattern(96, 5)); },
       "poignée de main : réponse invalide", ErrorKind::other},
      {"empty message 2", [](Peer& p, const Bytes&) { writeFrame(p, {}); }, "poignée de main : réponse invalide",
       ErrorKind::other},
      {"tampered message 2",
       [](Peer& p, const Bytes& msg1) {
         // Builds a genuine reply to this very message 1, so the flipped bit is the sole reason
         // for refusal. Byte 50 lies in the encrypted static key, which follows the 32-byte
         // ephemeral key.
         auto hs = noise::HandshakeState::Create({false, base::AsBytes(kPrologue), agentKey(), std::nullopt});
         ASSERT_TRUE(hs);
         Bytes payload, m;
         ASSERT_TRUE(hs->ReadMessage(msg1, payload));
         ASSERT_TRUE(hs->WriteMessage({}, m));
         m[50] ^= 1;
         writeFrame(p, m);
       },
       "poignée de main : réponse invalide", ErrorKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = socketPair();
    auto cli = std::async(std::launch::async, [&a] { return Client(a, viewerKey(), "", {}); });
    Peer p;
    p.raw = std::move(b);
    // Must come before play: the tampered reply is computed from these bytes.
    const Bytes msg1 = readFrame(p);
    c.play(p, msg1);
    (void)p.raw->CloseWrite();
    auto r = cli.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(r.error().Is(c.kind));
  }
}

TEST(Channel, HandshakeFrameLimit) {
  auto [a, b] = socketPair();
  // Three frames follow one another: 1024 bytes, the largest size accepted; a refused 1025; and an
  // empty one. The whole 1,031 bytes are written before anything is read, so they must fit in the
  // socket buffer.
  Bytes frame = {0x04, 0x00};
  const Bytes body = pattern(1024, 6);
  frame.insert(frame.end(), body.begin(), body.end());
  // 1025 is refused before the bytes behind it are touched: 'Z' is still there to read.
  frame.insert(frame.end(), {0x04, 0x01, 'Z'});
  frame.insert(frame.end(), {0x00, 0x00});
  ASSERT_TRUE(a->Write(frame));
  Bytes msg;
  ASSERT_TRUE(readHS(*b, msg));
  EXPECT_EQ(msg, body);
  auto tooLong = readHS(*b, msg);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "message de poignée de main trop long");
  EXPECT_EQ(readExactly(*b, 1), Bytes{'Z'});
  // A zero length is a valid frame: it succeeds and clears the 1,024 bytes left in msg by the
  // first read.
  ASSERT_TRUE(readHS(*b, msg));
  EXPECT_TRUE(msg.empty());
}

// Records the deadlines set on a real socket, to see what the handshake leaves behind.
class DeadlineRecorder final : public net::Stream {
 public:
  explicit DeadlineRecorder(net::StreamPtr inner, std::vector<base::TimePoint>& log)
      : inner_(std::move(inner)), log_(log) {}
  Result<std::size_t> Read(std::span<std::uint8_t> b) override { return inner_->Read(b); }
  Result<std::size_t> Write(std::span<const std::uint8_t> d) override { return inner_->Write(d); }
  Status Close() override { return inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  // The three setters log alike, so the log counts calls and keeps their order without telling
  // which direction was set.
  Status SetDeadline(base::TimePoint t) override {
    log_.push_back(t);
    return inner_->SetDeadline(t);
  }
  Status SetReadDeadline(base::TimePoint t) override {
    log_.push_back(t);
    return inner_->SetReadDeadline(t);
  }
  Status SetWriteDeadline(base::TimePoint t) override {
    log_.push_back(t);
    return inner_->SetWriteDeadline(t);
  }

 private:
  net::StreamPtr inner_;
  // Borrowed: the vector must outlive the stream. The tests declare the logs before the streams,
  // so they are destroyed after them.
  std::vector<base::TimePoint>& log_;
};

TEST(Channel, HandshakeDeadlineIsRemovedOnEveryWayOut) {
  struct Case {
    std::string name;
    std::string expectedID;
    bool ok;
  };
  for (const Case& c : {Case{"success", "", true}, Case{"refused identity", Fingerprint(strangerKey().Public), false}}) {
    SCOPED_TRACE(c.name);
    auto [a, b] = socketPair();
    std::vector<base::TimePoint> clientLog, serverLog;
    net::StreamPtr ra = std::make_unique<DeadlineRecorder>(std::move(a), clientLog);
    net::StreamPtr rb = std::make_unique<DeadlineRecorder>(std::move(b), serverLog);
    const auto start = base::Clock::now();
    auto srv = std::async(std::launch::async, [&rb] { return Server(rb, agentKey()); });
    auto cli = Client(ra, viewerKey(), c.expectedID, {});
    if (!c.ok) {
      // The agent is waiting for a message 3 that will not come; closing lets it fail at once, so
      // its way out can be checked too.
      ASSERT_TRUE(ra->Close());
    }
    auto s = srv.get();
    EXPECT_EQ(cli.has_value(), c.ok);
    EXPECT_EQ(s.has_value(), c.ok);
    for (const auto* log : {&clientLog, &serverLog}) {
      // Exactly two calls per side: the limit is set once and removed once, on success and on
      // refusal.
      ASSERT_EQ(log->size(), 2u);
      // The limit is 20 seconds from a moment after start, so 19 leaves a second of slack. It
      // cannot exceed 20 seconds from now, since it was computed earlier.
      EXPECT_GE(log->front(), start + 19s);
      EXPECT_LE(log->front(), base::Clock::now() + 20s);
      EXPECT_EQ(log->back(), base::kNoDeadline);
    }
  }
}

TEST(Channel, HandshakeTimeLimitGivesTheStreamTimeout) {
  {
    auto [a, b] = socketPair();
    // The other end stays open in a, so the server meets its time limit and not an end of stream.
    // Its error is the stream's own, without a prefix.
    auto s = serverWithin(b, agentKey(), 200ms);  // the viewer never speaks
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrorKind::timeout));
    EXPECT_EQ(s.error().Message(), base::TimeoutError().Message());
  }
  {
    auto [a, b] = socketPair();
    // Message 1 goes into the socket buffer unread, so the wait that expires is the one for
    // message 2. Unlike the server, the client adds its prefix.
    auto c = clientWithin(a, viewerKey(), "", {}, 200ms);  // the agent never answers
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrorKind::timeout));
    EXPECT_EQ(c.error().Message(), "poignée de main : " + base::TimeoutError().Message());
  }
}

// ---- segments ----

TEST(Channel, WriteSegmentBoundaries) {
  ClientSide cs = clientWithPeer();
  ASSERT_TRUE(cs.conn);
  const Bytes big = pattern(65520, 7);

  // The largest segment: 65,519 + 16 = 65,535, the highest value two bytes can hold. Write
  // finishes before this thread reads, so the socket must buffer the 65,537 bytes including the
  // header.
  ASSERT_EQ(cs.conn->Write(std::span(big).first(65519)).value_or(0), 65519u);
  auto [l1, p1] = cs.peer.readSegment();
  EXPECT_EQ(l1, 65535u);
  EXPECT_TRUE(std::equal(p1.begin(), p1.end(), big.begin()) && p1.size() == 65519);

  // One byte more than a segment holds: 65,519 bytes go in the first and 1 in the second, whose
  // length is 1 + 16 = 17.
  ASSERT_EQ(cs.conn->Write(big).value_or(0), 65520u);
  auto [l2, p2] = cs.peer.readSegment();
  auto [l3, p3] = cs.peer.readSegment();
  EXPECT_EQ(l2, 65535u);
  EXPECT_EQ(l3, 17u);
  p2.insert(p2.end(), p3.begin(), p3.end());
  EXPECT_EQ(p2, big);

  // An empty write sends nothing: the next segment uses the very next nonce.
  auto zero = cs.conn->Write({});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  // One segment from the first write and two from the second make 3; an empty segment on the wire
  // would have made it 4.
  EXPECT_EQ(cs.conn->impl().enc.Nonce(), 3u);
  ASSERT_TRUE(cs.conn->Write(Bytes{'x'}));
  auto [l4, p4] = cs.peer.readSegment();
  EXPECT_EQ(l4, 17u);
  EXPECT_EQ(p4, Bytes{'x'});
}

TEST(Channel, EmptySegmentIsSkippedAndSmallReadsNeedNoNetwork) {
  ClientSide cs = clientWithPeer();
  ASSERT_TRUE(cs.conn);
  // Authenticates but carries nothing. The first Read must go on to the next segment instead of
  // returning 0, while still counting this one's nonce.
  cs.peer.sendSegment({});
  cs.peer.sendSegment(base::AsBytes("abcdefghij"));
  // Nothing more will come: later reads must be served from what was already decrypted.
  ASSERT_TRUE(cs.peer.raw->Close());
  std::string got;
  // The ten bytes come out as 3, 3, 3 and 1: a Read returns what is left of the segment rather
  // than waiting to fill the buffer.
  for (std::size_t want : {3, 3, 3, 3}) {
    Bytes buf(want);
    auto n = cs.conn->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, "abcdefghij");
  Bytes buf(3);
  auto end = cs.conn->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorKind::eof));
}

TEST(Channel, ShortLengthFieldLeavesConnectionOpen) {
  // Lengths 0 to 15 cannot even hold the 16-byte tag. Length 16 is valid and means an empty
  // segment.
  for (std::uint8_t len = 0; len < 16; ++len) {
    SCOPED_TRACE(static_cast<int>(len));
    ClientSide cs = clientWithPeer();
    ASSERT_TRUE(cs.conn);
    // Nothing is sealed here, so the peer's nonce stays at 0. The channel's reading nonce must not
    // move either, or "encore" below would fail to authenticate.
    cs.peer.sendBytes(Bytes{0, len});
    Bytes buf(10);
    auto r = cs.conn->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "segment chiffré invalide");
    // Still open both ways.
    ASSERT_TRUE(cs.conn->Write(base::AsBytes("ok")));
    auto [l, p] = cs.peer.readSegment();
    EXPECT_EQ(p, (Bytes{'o', 'k'}));
    // Reading goes on with the bytes that follow the bad length field.
    cs.peer.sendSegment(base::AsBytes("encore"));
    auto next = cs.conn->Read(buf);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *next), "encore");
  }
}

// A read that reaches its deadline in the middle of a segment loses nothing: once the rest of
// the segment has come, the next read gives its plaintext. Cut after the length field alone and
// inside the ciphertext.
TEST(Channel, ReadDeadlineInsideASegmentLosesNothing) {
  // A cut of 2 delivers the header alone; 9 delivers the header and 7 bytes of ciphertext.
  for (std::size_t cut : {std::size_t{2}, std::size_t{9}}) {
    SCOPED_TRACE(cut);
    ClientSide cs = clientWithPeer();
    ASSERT_TRUE(cs.conn);
    const std::string text = "un segment coupé en deux";
    Bytes seg(2 + text.size() + noise::kTagLen);
    // Sealed by hand because sendSegment would put the whole segment on the wire at once. It is
    // sealed once and sent in two parts, so the nonce advances by one.
    auto n = cs.peer.send.EncryptWithAd({}, base::AsBytes(text), seg.data() + 2);
    ASSERT_TRUE(n);
    seg[0] = static_cast<std::uint8_t>(*n >> 8);
    seg[1] = static_cast<std::uint8_t>(*n);
    cs.peer.sendBytes(std::span(seg).first(cut));
    Bytes buf(64);
    ASSERT_TRUE(cs.conn->SetReadDeadline(base::Clock::now()));  // only what has already come
    auto r = cs.conn->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::timeout)) << r.error().Message();
    cs.peer.sendBytes(std::span(seg).subspan(cut));
    // Bounded: a channel that lost the length field waits for bytes that never come.
    ASSERT_TRUE(cs.conn->SetReadDeadline(base::Clock::now() + std::chrono::seconds(10)));
    auto next = cs.conn->Read(buf);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *next), text);
  }
}

TEST(Channel, TamperedSegmentClosesTheConnection) {
  // The spoil function gets the complete wire form: length in bytes 0 and 1, ciphertext from byte
  // 2, and the tag in the last 16.
  struct Case {
    std::string name;
    std::function<void(Bytes&)> spoil;
  };
  // The third case keeps 18 bytes and declares length 16, which turns the segment into an empty
  // one whose tag cannot match. Having no plaintext must not let it skip authentication.
  const std::vector<Case> cases = {
      {"first ciphertext bit", [](Bytes& s) { s[2] ^= 0x01; }},
      {"last tag bit", [](Bytes& s) { s.back() ^= 0x80; }},
      {"empty segment tag", [](Bytes& s) { s.resize(2 + 16); s[1] = 16; s[10] ^= 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSide cs = clientWithPeer();
    ASSERT_TRUE(cs.conn);
    Bytes seg(2 + 5 + 16);
    auto n = cs.peer.send.EncryptWithAd({}, base::AsBytes("hello"), seg.data() + 2);
    ASSERT_TRUE(n);
    seg[0] = 0;
    seg[1] = static_cast<std::uint8_t>(*n);
    c.spoil(seg);
    cs.peer.sendBytes(seg);
    // The filler is no part of "hello", so the search below can find the text only if Read wrote
    // it there.
    Bytes buf(16, 0xaa);
    auto r = cs.conn->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), kAuthFailure);
    // No unauthenticated plaintext is left in the caller's buffer.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5).find("hell"), std::string::npos);
    // The raw stream is closed: the peer sees the end, later calls get the stream's error.
    Bytes one(1);
    auto peerEnd = cs.peer.raw->Read(one);
    ASSERT_FALSE(peerEnd);
    EXPECT_TRUE(peerEnd.error().Is(ErrorKind::eof));
    auto again = cs.conn->Read(buf);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrorKind::closed));
    auto w = cs.conn->Write(base::AsBytes("x"));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(ErrorKind::closed));
  }
}

TEST(Channel, TruncatedSegmentIsTheStreamError) {
  ClientSide cs = clientWithPeer();
  ASSERT_TRUE(cs.conn);
  // The header promises 40 bytes and 3 arrive, so the end falls inside a segment and must not pass
  // for a normal close.
  cs.peer.sendBytes(Bytes{0, 40, 1, 2, 3});
  ASSERT_TRUE(cs.peer.raw->Close());
  Bytes buf(8);
  auto r = cs.conn->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::unexpected_eof));
}

TEST(Channel, NonceLimitStopsSending) {
  ClientSide cs = clientWithPeer();
  ASSERT_TRUE(cs.conn);
  // Leaves room for exactly one segment. Both ends must move together, because the peer can open a
  // segment only with the nonce that sealed it.
  cs.conn->impl().enc.SetNonce(kNonceLimit - 1);
  cs.peer.recv.SetNonce(kNonceLimit - 1);
  const Bytes data = pattern(65520, 8);
  // A value no segment count could give, so the check below shows that it was overwritten.
  std::size_t sent = 99;
  auto r = cs.conn->WriteCounted(data, &sent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "limite de nonce atteinte");
  // The 65,520 bytes need two segments. The first goes out with the last permitted nonce and the
  // second is refused, so only the first one's plaintext is counted.
  EXPECT_EQ(sent, 65519u);
  auto [len, plain] = cs.peer.readSegment();
  EXPECT_EQ(len, 65535u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), data.begin()));
  auto again = cs.conn->WriteCounted(Bytes{1}, &sent);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "limite de nonce atteinte");
  // Reset by each call rather than added to: the 65,519 of the previous call is gone.
  EXPECT_EQ(sent, 0u);
}

// ---- concurrency and deadlines ----

TEST(Channel, ConcurrentWritesStayWhole) {
  auto [a, b] = socketPair();
  Established e = establish(std::move(a), std::move(b));
  ASSERT_TRUE(e.client && e.server);
  // Each write takes three segments (65,519 + 65,519 + 18,962), so writers taking turns by segment
  // instead of by whole Write would show up in the runs.
  constexpr std::size_t kChunk = 150000, kRounds = 4;
  auto writer = [&](std::uint8_t fill) {
    const Bytes chunk(kChunk, fill);
    for (std::size_t i = 0; i < kRounds; ++i) ASSERT_EQ(e.client->Write(chunk).value_or(0), kChunk);
  };
  std::thread t1(writer, 'A'), t2(writer, 'B');
  Bytes all(2 * kChunk * kRounds);
  // Reads while both threads write; the 1,200,000 bytes need not fit in the socket buffers, so
  // joining first could block for good.
  ASSERT_TRUE(net::ReadFull(*e.server, all));
  t1.join();
  t2.join();
  // Each Write arrives in one piece, so every run of one letter is a whole number of writes.
  std::size_t runs = 0;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    while (j < all.size() && all[j] == all[i]) ++j;
    // A run may hold several writes in a row by the same thread, so its length is checked as a
    // multiple of 150,000 and not as that exact value.
    EXPECT_EQ((j - i) % kChunk, 0u) << "run at " << i;
    ++runs;
    i = j;
  }
  EXPECT_GE(runs, 2u);
}

TEST(Channel, CloseInterruptsABlockedRead) {
  auto [a, b] = socketPair();
  Established e = establish(std::move(a), std::move(b));
  ASSERT_TRUE(e.client && e.server);
  // Nothing makes the Read start before the Close below; whichever comes first, the result must be
  // closed.
  auto reader = std::async(std::launch::async, [&] {
    Bytes buf(10);
    return e.server->Read(buf);
  });
  // No data will ever come, so a Close that waited for the Read to finish would hang here.
  ASSERT_TRUE(e.server->Close());
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::closed));
  // A second Close reports an error instead of succeeding silently.
  EXPECT_FALSE(e.server->Close());
}

TEST(Channel, DeadlinesPassToTheRawStream) {
  auto [a, b] = socketPair();
  Established e = establish(std::move(a), std::move(b));
  ASSERT_TRUE(e.client && e.server);
  Bytes buf(4);
  ASSERT_TRUE(e.server->SetReadDeadline(base::Clock::now() + 100ms));
  auto r = e.server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::timeout));
  // Clears the expired read deadline as well, since SetDeadline covers both directions. The
  // timeout has not damaged the channel: the next segment is read normally.
  ASSERT_TRUE(e.server->SetDeadline(base::kNoDeadline));
  ASSERT_TRUE(e.client->Write(base::AsBytes("late")));
  ASSERT_TRUE(net::ReadFull(*e.server, buf));
  EXPECT_EQ(buf, (Bytes{'l', 'a', 't', 'e'}));
}

}  // namespace
}  // namespace lv::secure
