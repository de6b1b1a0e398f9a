// A viewer's request for a machine, its token while it waits, and the agent's data connection joining the two.
#include "internal/relayserver/conn.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/secure/identity.h"

namespace lv::relayserver {

namespace {

// Pairs a viewer with a registered agent through a one-time token, 16 random bytes in hex, or
// nullopt when the generator fails. onConnect files the token in srv_.pending and notifies the
// agent; the data connection that presents it reaches onData, which removes it, counts the session
// and tells the viewer, whose side finishes in joinedViewer. srv_.mu guards the tables, and
// whichever of onData and pairingExpired erases the token first decides between joining and
// expiry.
std::optional<std::string> newToken() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return std::nullopt;
  return base::Hex(b);
}

}  // namespace

void Conn::onConnect(const ctrl& m) {
  auto id = secure::NormalizeID(m.ID);
  if (!id) {
    refuse(id.error().Message());
    return;
  }
  std::shared_ptr<Conn> agent;
  std::string refusal;
  std::optional<std::string> token = newToken();
  {
    std::lock_guard l(srv_.mu);
    auto it = srv_.registry.find(*id);
    // The registry holds weak pointers, so an entry can outlive its connection; a failed lock
    // counts as offline, like a missing entry.
    if (it != srv_.registry.end()) agent = it->second.conn.lock();
    if (!agent) {
      refusal = fmt::format("machine {} hors ligne sur ce relais", *id);
    } else if (!token) {
      refusal = "relais : erreur interne (aléa)";
    } else if (srv_.pending.size() >= srv_.opts.limits.MaxPending ||
               srv_.pendingPerMachine[*id] >= srv_.opts.limits.MaxPendingPerMachine) {
      // The test above may have inserted a zero counter through operator[]; erasing it keeps
      // refused requests from growing the map.
      if (srv_.pendingPerMachine[*id] == 0) srv_.pendingPerMachine.erase(*id);
      refusal = "relais saturé : trop de connexions en attente, réessayez";
    } else {
      srv_.pending[*token] = Impl::Pending{weak_from_this(), *id};
      ++srv_.pendingPerMachine[*id];
      token_ = *token;
      leaveUnauthLocked();
    }
  }
  if (!refusal.empty()) {
    refuse(refusal);
    return;
  }
  id_ = *id;
  // Set before the agent learns the token, because joinedViewer aborts the agent's connection
  // unless this side is waiting.
  phase_ = Phase::waiting;
  ctrl n;
  n.Op = "incoming";
  n.Token = token_;
  n.From = t_->Remote();
  agent->Notify(std::move(n));
  armTimer(srv_.opts.timeouts.Pairing, &Conn::pairingExpired);
}

void Conn::pairingExpired() {
  if (phase_ != Phase::waiting) return;
  bool mine = false;
  {
    std::lock_guard l(srv_.mu);
    // onData erases under the same lock, so only one side finds the token and the machine's count
    // drops once.
    if (srv_.pending.erase(token_) > 0) {
      dropPendingCountLocked(id_);
      mine = true;
    }
    token_.clear();
  }
  if (mine) {
    refuse(fmt::format("la machine {} n'a pas répondu à temps", id_));
    return;
  }
  // The agent's data connection has just taken the token: the join is on its way.
  armTimer(srv_.opts.timeouts.Pairing, &Conn::closeNow);
}

void Conn::onData(const ctrl& m) {
  std::shared_ptr<Conn> viewer;
  bool full = false;
  {
    std::lock_guard l(srv_.mu);
    auto it = m.Token.empty() ? srv_.pending.end() : srv_.pending.find(m.Token);
    if (it != srv_.pending.end()) {
      // A token serves once, whatever happens next.
      viewer = it->second.viewer.lock();
      // Copied out now, because the erase below ends the entry.
      id_ = it->second.id;
      dropPendingCountLocked(it->second.id);
      srv_.pending.erase(it);
      if (viewer && srv_.sessions >= srv_.opts.limits.MaxSessions) {
        full = true;
      } else if (viewer) {
        // One count per pair, taken on the agent's side only. Test and increment share the lock,
        // so with a limit of 1024 the join that finds 1023 is admitted and the next is refused.
        ++srv_.sessions;
        sessionCounted_ = true;
        leaveUnauthLocked();
      }
    }
  }
  if (!viewer) {
    refuse("jeton de connexion inconnu ou expiré");
    return;
  }
  if (full) {
    srv_.logNoisy("trop de sessions : {} refusée", id_);
    viewer->Refuse("relais saturé : trop de sessions en cours, réessayez");
    refuse("relais saturé : trop de sessions en cours");
    return;
  }
  phase_ = Phase::joined;
  peer_ = viewer;
  setupSplice();
  ctrl ok;
  ok.Op = "ok";
  send(ok);
  // Posted before any byte of ours, so the viewer's "ok" goes out first.
  viewer->Joined(shared_from_this());
  armTimer(srv_.opts.timeouts.Idle / 4, &Conn::idleCheck);
  pump();
}

void Conn::joinedViewer(std::shared_ptr<Conn> agent) {
  // The viewer may have stopped waiting since onData looked it up. The agent's side already counts
  // itself joined, so it is aborted rather than left without a partner.
  if (phase_ != Phase::waiting) {
    agent->Abort();
    return;
  }
  {
    std::lock_guard l(srv_.mu);
    token_.clear();  // the data connection took it out of the table
  }
  phase_ = Phase::joined;
  peer_ = std::move(agent);
  setupSplice();
  ctrl ok;
  ok.Op = "ok";
  send(ok);
  srv_.log("session {} ouverte ({} → machine)", sessionName(), t_->Remote());
  armTimer(srv_.opts.timeouts.Idle / 4, &Conn::idleCheck);
  pump();
}

}  // namespace lv::relayserver
