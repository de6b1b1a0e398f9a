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
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/secure/identity.h"

namespace lv::relayserver {

namespace {

// 16 random bytes become 32 hex characters. Empty when the random generator fails, which onConnect
// turns into a refusal.
std::optional<std::string> newToken() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return std::nullopt;
  return base::Hex(b);
}

}  // namespace

// Checks and reservation share one hold of `mu`, so two viewers cannot both take the last pending
// place. Logging and answering wait until the lock is released.
void Conn::onConnect(const ctrl& m) {
  auto id = secure::NormalizeID(m.ID);
  if (!id) {
    refuse(id.error().Message());
    return;
  }
  std::shared_ptr<Conn> agent;
  std::string refusal;
  std::optional<Refusal> over;
  std::optional<std::string> token = newToken();
  {
    std::lock_guard l(srv_.mu);
    const auto& lim = srv_.opts.limits;
    auto it = srv_.registry.find(*id);
    // The registry holds weak references: an entry whose connection is already gone counts as
    // offline.
    if (it != srv_.registry.end()) agent = it->second.conn.lock();
    auto machine = srv_.pendingPerMachine.find(*id);
    const std::size_t forMachine = machine == srv_.pendingPerMachine.end() ? 0 : machine->second;
    if (!agent) {
      refusal = fmt::format("machine {} hors ligne sur ce relais", *id);
    } else if (!token) {
      refusal = "relais : erreur interne (aléa)";
    } else if (srv_.pending.size() >= lim.MaxPending) {
      over = Refusal::pendingAll;
    } else if (forMachine >= lim.MaxPendingPerMachine) {
      over = Refusal::pendingMachine;
    } else if (srv_.heldLocked(source_, &Impl::SourceUse::pending) >= lim.MaxPendingPerAddress) {
      over = Refusal::pendingSource;
    } else {
      // The table entry, the machine's count and the source's count go up together, and
      // dropPendingLocked takes all three back. With token_ set, release() withdraws the entry if
      // the viewer leaves early.
      srv_.pending[*token] = Impl::Pending{weak_from_this(), *id, source_};
      ++srv_.pendingPerMachine[*id];
      srv_.takeLocked(source_, &Impl::SourceUse::pending);
      token_ = *token;
      // The viewer now counts as pending instead of unauthenticated, and a newcomer can no longer
      // evict it.
      leaveUnauthLocked();
    }
  }
  if (over) {
    refusal = "relais saturé : trop de connexions en attente, réessayez";
    switch (*over) {
      case Refusal::pendingAll:
        srv_.logRefusal(*over, "trop de connexions en attente : {} refusée pour {}", t_->Remote(), *id);
        break;
      case Refusal::pendingMachine:
        srv_.logRefusal(*over, "trop de connexions en attente pour la machine {} : {} refusée", *id, t_->Remote());
        break;
      default:
        srv_.logRefusal(*over, "trop de connexions en attente depuis {} : {} refusée pour {}", source_, t_->Remote(), *id);
        break;
    }
  }
  if (!refusal.empty()) {
    refuse(refusal);
    return;
  }
  id_ = *id;
  phase_ = Phase::waiting;
  ctrl n;
  n.Op = "incoming";
  n.Token = token_;
  n.From = t_->Remote();
  // Notify does nothing if the agent has left the registered phase by then; the viewer then waits
  // until the pairing timer fires.
  agent->Notify(std::move(n));
  armTimer(srv_.opts.timeouts.Pairing, &Conn::pairingExpired);
}

// Whoever removes the token under `mu` decides the outcome: if it is still in the table the viewer
// is refused, otherwise onData took it first.
void Conn::pairingExpired() {
  if (phase_ != Phase::waiting) return;
  bool mine = false;
  {
    std::lock_guard l(srv_.mu);
    if (auto it = srv_.pending.find(token_); it != srv_.pending.end()) {
      srv_.dropPendingLocked(it);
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

// Runs on the strand of the agent's data connection, so it reads only the viewer's constant
// source_ and reaches the rest through posted calls.
void Conn::onData(const ctrl& m) {
  std::shared_ptr<Conn> viewer;
  std::optional<Refusal> full;
  std::string overSource;
  {
    std::lock_guard l(srv_.mu);
    const auto& lim = srv_.opts.limits;
    auto it = m.Token.empty() ? srv_.pending.end() : srv_.pending.find(m.Token);
    if (it != srv_.pending.end()) {
      // A token serves once, whatever happens next.
      viewer = it->second.viewer.lock();
      id_ = it->second.id;
      srv_.dropPendingLocked(it);
    }
    if (viewer) {
      // Both ends hold a place: either could be the one that crowds the relay.
      std::vector<std::string> ends{viewer->source_};
      // Two ends with the same source take one place, not two.
      if (source_ != viewer->source_) ends.push_back(source_);
      if (srv_.sessions >= lim.MaxSessions) full = Refusal::sessionsAll;
      // Every source is checked before any place is taken, so a refused pair has nothing to give
      // back.
      for (const auto& s : ends) {
        if (!full && srv_.heldLocked(s, &Impl::SourceUse::sessions) >= lim.MaxSessionsPerAddress) {
          full = Refusal::sessionsSource;
          overSource = s;
        }
      }
      if (!full) {
        ++srv_.sessions;
        // Set on this side only, so release() gives the pair's session back once.
        sessionCounted_ = true;
        for (const auto& s : ends) srv_.takeLocked(s, &Impl::SourceUse::sessions);
        sessionSources_ = std::move(ends);
        leaveUnauthLocked();
      }
    }
  }
  // Covers an unknown token as well as a viewer that vanished while its token was still listed.
  if (!viewer) {
    refuse("jeton de connexion inconnu ou expiré");
    return;
  }
  if (full) {
    if (*full == Refusal::sessionsAll) {
      srv_.logRefusal(*full, "trop de sessions : {} refusée", id_);
    } else {
      srv_.logRefusal(*full, "trop de sessions depuis {} : {} refusée", overSource, id_);
    }
    viewer->Refuse("relais saturé : trop de sessions en cours, réessayez");
    refuse("relais saturé : trop de sessions en cours");
    return;
  }
  phase_ = Phase::joined;
  // Each side now owns the other; closeNow resets peer_ and so breaks the cycle. setupSplice needs
  // peer_ already set.
  peer_ = viewer;
  setupSplice();
  ctrl ok;
  ok.Op = "ok";
  send(ok);
  // Posted before any byte of ours, so the viewer's "ok" goes out first.
  viewer->Joined(shared_from_this());
  // Checking every quarter of the limit closes a silent pair somewhat late: with a limit of 60
  // minutes, after 60 to 75.
  armTimer(srv_.opts.timeouts.Idle / 4, &Conn::idleCheck);
  pump();
}

void Conn::joinedViewer(std::shared_ptr<Conn> agent) {
  // The viewer closed or was refused before the join arrived; aborting the agent's side also gives
  // back the session it counted.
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
  // Replaces the pairing timer, which would otherwise still fire and could close the joined
  // session through closeNow.
  armTimer(srv_.opts.timeouts.Idle / 4, &Conn::idleCheck);
  // Sends on what the viewer wrote while waiting, kept in in_ until now.
  pump();
}

}  // namespace lv::relayserver
