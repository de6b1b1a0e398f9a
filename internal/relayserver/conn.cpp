// A relay connection's life (start, timers, close, the places it holds) and its control messages up to forwarding.
#include "internal/relayserver/conn.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "internal/base/bigendian.h"
#include "internal/base/text.h"
#include "internal/relay/wire.h"

namespace lv::relayserver {

namespace {

// A whole control message with its length.
constexpr std::size_t kFrameLimit = 2 + relay::kMaxCtrl;
// What a refused peer may still send while it reads our answer.
constexpr std::size_t kDiscardLimit = 1 << 20;
// Messages handled in one go before other connections get their turn.
constexpr int kFramesPerTurn = 16;

std::string frame(const ctrl& m) {
  std::string body = relay::encodeCtrl(m);
  std::string out;
  out.reserve(body.size() + 2);
  out.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(body.size() & 0xFF));
  out += body;
  return out;
}

}  // namespace

// ---- life ----

void Conn::begin() {
  bool stopping;
  {
    std::lock_guard l(srv_.mu);
    stopping = srv_.stopping;
    if (!stopping) srv_.all[this] = weak_from_this();
  }
  if (stopping) {
    closeNow();
    return;
  }
  armTimer(srv_.opts.timeouts.Handshake, &Conn::closeNow);
  t_->Handshake([self = shared_from_this()](base::Status st) {
    if (self->phase_ != Phase::handshake) return;
    if (!st) {
      self->closeNow();
      return;
    }
    self->phase_ = Phase::request;
    self->armTimer(self->srv_.opts.timeouts.Request, &Conn::closeNow);
    self->nextRead();
  });
}

void Conn::closeNow() {
  if (phase_ == Phase::closed) return;
  Phase was = phase_;
  phase_ = Phase::closed;
  ++timerGen_;
  timer_.Cancel();
  t_->Close();
  if (was == Phase::joined && !finished_) srv_.log("session {} terminée ({})", sessionName(), t_->Remote());
  // A registration that a newer one replaced has already been reported.
  if (release()) srv_.log("machine {} déconnectée ({})", id_, t_->Remote());
  peer_.reset();
}

// Gives back everything this connection holds in the shared state; true when that included
// the machine's current registration. Idempotent.
bool Conn::release() {
  bool unregistered = false;
  std::lock_guard l(srv_.mu);
  leaveUnauthLocked();
  if (registeredHere_) {
    registeredHere_ = false;
    srv_.giveBackLocked(source_, &Impl::SourceUse::registrations);
    auto it = srv_.registry.find(id_);
    if (it != srv_.registry.end() && it->second.raw == this) {
      srv_.registry.erase(it);
      unregistered = true;
    }
  }
  if (!token_.empty()) {
    if (auto it = srv_.pending.find(token_); it != srv_.pending.end()) srv_.dropPendingLocked(it);
    token_.clear();
  }
  if (sessionCounted_) {
    sessionCounted_ = false;
    --srv_.sessions;
    for (const auto& s : sessionSources_) srv_.giveBackLocked(s, &Impl::SourceUse::sessions);
    sessionSources_.clear();
  }
  if (srv_.all.erase(this) > 0 && srv_.all.empty()) srv_.allGone.notify_all();
  return unregistered;
}

void Conn::leaveUnauthLocked() {
  if (unauth_) {
    unauth_ = false;
    srv_.leaveUnauthLocked(source_, listed_ ? &listedAt_ : nullptr);
    listed_ = false;
  }
}

void Conn::armTimer(base::Duration d, void (Conn::*fn)()) {
  std::uint64_t gen = ++timerGen_;
  timer_.Arm(d, asio::bind_executor(
      t_->strand(), [self = shared_from_this(), gen, fn](const boost::system::error_code& ec) {
        if (ec || gen != self->timerGen_) return;
        self->timer_.Fired();
        if (self->phase_ == Phase::closed) return;
        ((*self).*fn)();
      }));
}

// ---- control messages ----

void Conn::send(const ctrl& m) {
  std::string f = frame(m);
  t_->Write(base::AsBytes(f), true, nullptr);
  lastSent_ = base::Clock::now();
  if (phase_ == Phase::registered && t_->Queued() > srv_.opts.limits.MaxQueuedToAgent) {
    srv_.log("machine {} : l'agent ne lit plus ses messages, enregistrement fermé", id_);
    closeNow();
  }
}

// Answers with an error and lets the peer read it before the connection goes.
void Conn::refuse(std::string_view msg) {
  if (phase_ == Phase::closing || phase_ == Phase::closed || phase_ == Phase::joined) return;
  ctrl m;
  m.Op = "error";
  m.Msg = std::string(msg);
  send(m);
  linger();
}

// The last answer has been queued: end our side and drain the peer's until it closes.
void Conn::linger() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closing;
  in_.clear();
  t_->CloseWrite(nullptr);
  armTimer(srv_.opts.timeouts.Linger, &Conn::closeNow);
  nextRead();
}

void Conn::nextRead() {
  if (reading_ || phase_ == Phase::closed || t_->Closed()) return;
  std::size_t limit = kFrameLimit;
  switch (phase_) {
    case Phase::request:
    case Phase::challenged:
    case Phase::registered:
      break;
    case Phase::waiting:
      // What the viewer sends before its agent arrives is kept for the agent, up to a point;
      // beyond it we simply stop reading.
      limit = srv_.opts.limits.MaxEarlyBytes;
      if (in_.size() >= limit) return;
      break;
    case Phase::closing:
      in_.clear();
      limit = 4096;
      break;
    case Phase::joined:
      pump();
      return;
    default:
      return;
  }
  reading_ = true;
  t_->ReadSome(&in_, limit, false, [self = shared_from_this()](base::Status st) {
    self->reading_ = false;
    self->onRead(std::move(st));
  });
}

void Conn::onRead(base::Status st) {
  if (phase_ == Phase::joined) {
    onForwardRead(std::move(st));
    return;
  }
  if (phase_ == Phase::closed) return;
  if (!st) {
    closeNow();
    return;
  }
  if (phase_ == Phase::closing) {
    discarded_ += in_.size();
    in_.clear();
    if (discarded_ > kDiscardLimit) {
      closeNow();
    } else {
      nextRead();
    }
    return;
  }
  if (phase_ == Phase::registered) lastHeard_ = base::Clock::now();
  onInput();
}

bool Conn::controlPhase() const {
  return phase_ == Phase::request || phase_ == Phase::challenged || phase_ == Phase::registered;
}

void Conn::onInput() {
  for (int i = 0; i < kFramesPerTurn && controlPhase() && in_.size() >= 2; ++i) {
    std::size_t n = base::GetU16(in_.data());
    if (n > relay::kMaxCtrl) {
      refuse("message de contrôle trop long");
      return;
    }
    if (in_.size() < 2 + n) break;
    auto m = relay::decodeCtrl(base::AsText(std::span(in_).subspan(2, n)));
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(2 + n));
    if (!m) {
      refuse(fmt::format("message de contrôle illisible : {}", m.error().Message()));
      return;
    }
    handle(std::move(*m));
  }
  if (controlPhase() && in_.size() >= 2) {
    std::size_t n = base::GetU16(in_.data());
    if (n > relay::kMaxCtrl || in_.size() >= 2 + n) {
      // More is already here: let other connections have their turn first.
      asio::post(t_->strand(), [self = shared_from_this()] { self->onInput(); });
      return;
    }
  }
  // An idle registration keeps no buffer.
  if (in_.empty() && controlPhase()) std::vector<std::uint8_t>().swap(in_);
  if (phase_ == Phase::joined) {
    pump();
    return;
  }
  nextRead();
}

void Conn::handle(ctrl m) {
  switch (phase_) {
    case Phase::request:
      if (!srv_.keyAccepted(m.Key)) {
        srv_.logRefusal(Refusal::badKey, "{} : clé d'accès refusée ({})", t_->Remote(), base::Quote(m.Op));
        refuse(m.Key.empty() ? "clé d'accès au relais manquante" : "clé d'accès au relais refusée");
        return;
      }
      if (m.Op == "agent") return onAgent(m);
      if (m.Op == "connect") return onConnect(m);
      if (m.Op == "presence") return onPresence(m);
      if (m.Op == "data") return onData(m);
      refuse(fmt::format("opération inconnue : {}", base::Quote(m.Op)));
      return;
    case Phase::challenged:
      if (m.Op == "proof") return onProof(m);
      refuse(fmt::format("preuve d'enregistrement attendue, reçu {}", base::Quote(m.Op)));
      return;
    case Phase::registered:
      // "ping" and anything else: the agent is alive, which reading already noted.
      return;
    default:
      return;
  }
}

}  // namespace lv::relayserver
