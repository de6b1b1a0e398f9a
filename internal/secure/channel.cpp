#include "internal/secure/channel.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/base/bigendian.h"
#include "internal/secure/channel_impl.h"

namespace lv::secure {
namespace {

Error segmentAuthFailure() {
  return Error("échec d'authentification d'un segment (données altérées) — session fermée");
}

// Lifts the handshake deadline on every way out of Server and Client, so an established
// channel starts without one and a failed handshake leaves the caller a clean stream.
struct DeadlineGuard {
  net::Stream& s;
  ~DeadlineGuard() { (void)s.SetDeadline(base::kNoDeadline); }
};

std::unique_ptr<Conn> newConn(net::StreamPtr& raw, noise::CipherState enc, noise::CipherState dec, const Key& peer) {
  auto impl = std::make_unique<Conn::Impl>();
  impl->raw = std::move(raw);
  impl->enc = std::move(enc);
  impl->dec = std::move(dec);
  impl->peer = peer;
  return std::make_unique<Conn>(std::move(impl));
}

Result<noise::HandshakeState> newHandshake(bool initiator, const Keypair& self) {
  noise::HandshakeState::Config cfg;
  cfg.initiator = initiator;
  cfg.prologue = base::AsBytes(kPrologue);
  cfg.s = self;
  return noise::HandshakeState::Create(cfg);
}

}  // namespace

const Error& ErrIdentityMismatch() {
  static const Error err(
      "l'identité de la machine distante ne correspond pas à l'identifiant demandé (attaque de l'homme du milieu "
      "possible) — connexion refusée");
  return err;
}

const Error& ErrKeyChanged() {
  static const Error err(
      "la clé de cette machine a changé depuis la dernière connexion (réinstallation ou attaque) — connexion refusée ; "
      "si le changement est légitime, retirez la machine du carnet puis ajoutez-la de nouveau");
  return err;
}

Status writeHS(net::Stream& s, std::span<const std::uint8_t> msg) {
  if (msg.size() > noise::kMaxMessageLen) return base::Fail(Error("message de poignée de main trop long"));
  Bytes frame(msg.size() + 2);
  base::PutU16(frame.data(), static_cast<std::uint16_t>(msg.size()));
  if (!msg.empty()) std::memcpy(frame.data() + 2, msg.data(), msg.size());
  auto n = s.Write(frame);
  if (!n) return base::Fail(n.error());
  return {};
}

Status readHS(net::Stream& s, Bytes& msg) {
  std::uint8_t hdr[2];
  if (Status st = net::ReadFull(s, hdr); !st) return st;
  const std::size_t len = base::GetU16(hdr);
  // Refused before reading on: a peer must not make us buffer more than a handshake needs.
  if (len > kMaxHandshakeMessage) return base::Fail(Error("message de poignée de main trop long"));
  msg.resize(len);
  if (len == 0) return {};
  return net::ReadFull(s, msg);
}

Result<std::unique_ptr<Conn>> serverWithin(net::StreamPtr& raw, const Keypair& self, base::Duration limit) {
  if (!raw) return base::Fail(base::ClosedError());
  if (Status st = raw->SetDeadline(base::Clock::now() + limit); !st) return base::Fail(st.error());
  DeadlineGuard guard{*raw};

  auto hs = newHandshake(false, self);
  if (!hs) return base::Fail(hs.error());
  Bytes msg, payload;

  if (Status st = readHS(*raw, msg); !st) return base::Fail(st.error());
  if (!hs->ReadMessage(msg, payload)) return base::Fail(Error("poignée de main : message 1 invalide"));

  if (Status st = hs->WriteMessage({}, msg); !st) return base::Fail(st.error());
  if (Status st = writeHS(*raw, msg); !st) return base::Fail(st.error());

  if (Status st = readHS(*raw, msg); !st) return base::Fail(st.error());
  if (!hs->ReadMessage(msg, payload))
    return base::Fail(Error("poignée de main : authentification de la visionneuse échouée"));

  auto states = hs->Split();
  if (!states) return base::Fail(states.error());
  const Key peer = *hs->RemoteStatic();
  // The responder sends with the second state and receives with the first.
  return newConn(raw, std::move(states->second), std::move(states->first), peer);
}

Result<std::unique_ptr<Conn>> clientWithin(net::StreamPtr& raw, const Keypair& self, std::string_view expectedID,
                                           std::span<const std::uint8_t> expectedKey, base::Duration limit) {
  if (!raw) return base::Fail(base::ClosedError());
  if (Status st = raw->SetDeadline(base::Clock::now() + limit); !st) return base::Fail(st.error());
  DeadlineGuard guard{*raw};

  auto hs = newHandshake(true, self);
  if (!hs) return base::Fail(hs.error());
  Bytes msg, payload;

  if (Status st = hs->WriteMessage({}, msg); !st) return base::Fail(st.error());
  if (Status st = writeHS(*raw, msg); !st) return base::Fail(st.error());

  if (Status st = readHS(*raw, msg); !st) return base::Fail(st.error().Wrapf("poignée de main : {}"));
  if (!hs->ReadMessage(msg, payload)) return base::Fail(Error("poignée de main : réponse invalide"));
  const Key peer = *hs->RemoteStatic();

  // Both checks come before message 3: our static key is never shown to a machine other
  // than the one asked for.
  if (!expectedID.empty() && Fingerprint(peer) != expectedID) return base::Fail(ErrIdentityMismatch());
  if (!expectedKey.empty() && !ConstantTimeEqual(expectedKey, peer)) return base::Fail(ErrKeyChanged());

  if (Status st = hs->WriteMessage({}, msg); !st) return base::Fail(st.error());
  auto states = hs->Split();
  if (!states) return base::Fail(states.error());
  if (Status st = writeHS(*raw, msg); !st) return base::Fail(st.error());
  return newConn(raw, std::move(states->first), std::move(states->second), peer);
}

Result<std::unique_ptr<Conn>> Server(net::StreamPtr& raw, const Keypair& self) {
  return serverWithin(raw, self, kHandshakeTimeout);
}

Result<std::unique_ptr<Conn>> Client(net::StreamPtr& raw, const Keypair& self, std::string_view expectedID,
                                     std::span<const std::uint8_t> expectedKey) {
  return clientWithin(raw, self, expectedID, expectedKey, kHandshakeTimeout);
}

// ---- Conn ----

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

// Makes sure `need` unread bytes sit in the read-ahead buffer, reading whatever raw has.
// The end of the stream gives EofError() when none of them came, UnexpectedEofError() otherwise,
// like reading them with net::ReadFull.
static Status fill(Conn::Impl& c, std::size_t need) {
  if (c.iend - c.ipos >= need) return {};
  if (c.icap < need) {
    const std::size_t cap = need <= kSmallReadAhead ? kSmallReadAhead : kReadAhead;
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (c.iend > c.ipos) std::memcpy(grown.get(), c.in.get() + c.ipos, c.iend - c.ipos);
    c.iend -= c.ipos;
    c.ipos = 0;
    c.in = std::move(grown);
    c.icap = cap;
  } else if (c.ipos + need > c.icap) {
    std::memmove(c.in.get(), c.in.get() + c.ipos, c.iend - c.ipos);
    c.iend -= c.ipos;
    c.ipos = 0;
  }
  while (c.iend - c.ipos < need) {
    auto n = c.raw->Read(std::span<std::uint8_t>(c.in.get() + c.iend, c.icap - c.iend));
    if (!n) {
      if (n.error().Is(base::ErrorKind::eof))
        return base::Fail(c.iend == c.ipos ? base::EofError() : base::UnexpectedEofError());
      return base::Fail(n.error());
    }
    c.iend += *n;
  }
  return {};
}

// Takes `len` bytes from the read-ahead buffer.
static std::span<std::uint8_t> take(Conn::Impl& c, std::size_t len) {
  std::span<std::uint8_t> s(c.in.get() + c.ipos, len);
  c.ipos += len;
  if (c.ipos == c.iend) c.ipos = c.iend = 0;  // empty again: the next fill starts at the front
  return s;
}

Result<std::size_t> Conn::Read(std::span<std::uint8_t> buf) {
  Impl& c = *impl_;
  std::lock_guard lock(c.rmu);
  while (c.rpos == c.rend) {
    if (Status st = fill(c, 2); !st) return base::Fail(st.error());
    const std::size_t len = base::GetU16(c.in.get() + c.ipos);
    if (len < noise::kTagLen) {
      (void)take(c, 2);  // reading goes on after the bad length field
      return base::Fail(Error("segment chiffré invalide"));
    }
    // The header is taken only with its whole segment: a read that times out in between leaves
    // both in the buffer, and the next Read starts on the same header.
    if (Status st = fill(c, 2 + len); !st) return base::Fail(st.error());
    (void)take(c, 2);
    // `take` may reset the offsets, never the bytes: the segment stays valid until the next fill.
    const auto seg = take(c, len);
    // When the whole plaintext fits the caller's buffer it is decrypted straight into it,
    // which spares a copy of every large segment.
    const std::size_t plain = len - noise::kTagLen;
    const bool direct = plain > 0 && buf.size() >= plain;
    if (!direct && c.rcap < plain) {
      c.rbuf = std::make_unique_for_overwrite<std::uint8_t[]>(plain <= 4096 ? 4096 : kMaxSegmentPlaintext);
      c.rcap = plain <= 4096 ? 4096 : kMaxSegmentPlaintext;
    }
    auto n = c.dec.DecryptWithAd({}, seg, direct ? buf.data() : c.rbuf.get());
    if (!n) {
      if (direct) std::memset(buf.data(), 0, plain);  // nothing unauthenticated is left behind
      (void)c.raw->Close();
      return base::Fail(segmentAuthFailure());
    }
    if (direct) return *n;
    c.rpos = 0;
    c.rend = *n;  // an empty segment leaves nothing and the loop reads the next one
  }
  const std::size_t n = std::min(buf.size(), c.rend - c.rpos);
  if (n > 0) std::memcpy(buf.data(), c.rbuf.get() + c.rpos, n);
  c.rpos += n;
  return n;
}

Result<std::size_t> Conn::WriteCounted(std::span<const std::uint8_t> data, std::size_t* sent) {
  Impl& c = *impl_;
  std::lock_guard lock(c.wmu);
  if (sent != nullptr) *sent = 0;
  if (data.empty()) return 0;
  // One segment buffer, kept between calls; a small Write does not pin 64 KiB.
  const std::size_t need = std::min(data.size(), kMaxSegmentPlaintext) + 2 + noise::kTagLen;
  if (c.wcap < need) {
    c.wbuf = std::make_unique_for_overwrite<std::uint8_t[]>(need);
    c.wcap = need;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    if (c.enc.Nonce() >= kNonceLimit) return base::Fail(Error("limite de nonce atteinte"));
    const std::size_t chunk = std::min(data.size() - done, kMaxSegmentPlaintext);
    auto n = c.enc.EncryptWithAd({}, data.subspan(done, chunk), c.wbuf.get() + 2);
    if (!n) return base::Fail(n.error());
    base::PutU16(c.wbuf.get(), static_cast<std::uint16_t>(*n));
    // Header and ciphertext leave in one write, so a segment is never split between calls.
    auto w = c.raw->Write(std::span<const std::uint8_t>(c.wbuf.get(), *n + 2));
    if (!w) return base::Fail(w.error());
    done += chunk;
    if (sent != nullptr) *sent = done;
  }
  return data.size();
}

Status Conn::Close() { return impl_->raw->Close(); }
Status Conn::CloseWrite() { return impl_->raw->CloseWrite(); }
std::string Conn::RemoteAddr() const { return impl_->raw->RemoteAddr(); }
Status Conn::SetDeadline(base::TimePoint t) { return impl_->raw->SetDeadline(t); }
Status Conn::SetReadDeadline(base::TimePoint t) { return impl_->raw->SetReadDeadline(t); }
Status Conn::SetWriteDeadline(base::TimePoint t) { return impl_->raw->SetWriteDeadline(t); }
const Key& Conn::PeerStatic() const { return impl_->peer; }

}  // namespace lv::secure
