// An agent's registration (challenge, proof, keep-alive), and viewers asking which machines are registered.
#include "internal/relayserver/conn.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/base/text.h"
#include "internal/relay/proof.h"
#include "internal/relay/wire.h"
#include "internal/secure/identity.h"

namespace lv::relayserver {

namespace {

// A fresh X25519 key pair for one registration attempt.
bool ephemeralKey(std::array<std::uint8_t, 32>& priv, std::array<std::uint8_t, 32>& pub) {
  // Any 32 random bytes will do as an X25519 private key, since the algorithm clamps the scalar
  // itself. RAND_bytes returns 1 only on success, and its output must not be used otherwise.
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) return false;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (k == nullptr) return false;
  std::size_t len = pub.size();
  // len goes in as the room available and comes back as the length written, so both the call and
  // the size are checked.
  bool ok = EVP_PKEY_get_raw_public_key(k, pub.data(), &len) == 1 && len == pub.size();
  EVP_PKEY_free(k);
  return ok;
}

}  // namespace

// Starts a registration: keeps the agent's public key, the ephemeral private key and the nonce in
// the connection, because onProof needs all three to compute the expected proof. Nothing enters
// the registry yet.
void Conn::onAgent(const ctrl& m) {
  auto pub = secure::DecodeKey(m.Pub);
  if (!pub) {
    refuse("clé publique de l'agent invalide");
    return;
  }
  pub_ = *pub;
  std::array<std::uint8_t, 32> ephPub{};
  if (!ephemeralKey(ephPriv_, ephPub) || RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size())) != 1) {
    refuse("relais : erreur interne (aléa)");
    return;
  }
  ctrl c;
  c.Op = "challenge";
  c.Eph = secure::EncodeKey(ephPub);
  c.Nonce = secure::EncodeKey(nonce_);
  // Set before send, which can itself end the phase (registeredTick checks for that); assigning
  // afterwards would overwrite the change.
  phase_ = Phase::challenged;
  // The whole exchange, challenge to answer, has one time limit.
  armTimer(srv_.opts.timeouts.Request, &Conn::closeNow);
  send(c);
}

// Checks that the agent holds the private key of pub_. Both sides reach the same shared secret,
// the relay from its ephemeral private key and pub_, the agent from its own private key and the
// ephemeral public one, so only matching keys give the same MAC.
void Conn::onProof(const ctrl& m) {
  auto shared = relay::x25519(ephPriv_, pub_);
  // Wiped before the result is looked at, so the refusal path leaves no copy in the member either.
  OPENSSL_cleanse(ephPriv_.data(), ephPriv_.size());
  if (!shared) {
    refuse("clé publique de l'agent inutilisable");
    return;
  }
  base::Bytes expected = relay::proofMAC(*shared, nonce_, pub_);
  OPENSSL_cleanse(shared->data(), shared->size());
  auto mac = secure::DecodeKey(m.MAC);  // the proof is 32 bytes in base64, like a key
  // Sizes are compared first, then the contents in constant time, so the time taken does not tell
  // how many bytes matched.
  bool ok = mac.has_value() && expected.size() == mac->size() && secure::ConstantTimeEqual(expected, *mac);
  std::string id = secure::Fingerprint(pub_);
  if (!ok) {
    srv_.logRefusal(Refusal::badProof, "{} : preuve d'enregistrement refusée pour {}", t_->Remote(), id);
    refuse("preuve d'enregistrement invalide");
    return;
  }
  // Declared outside the lock so that the replaced connection stays alive until it is told, once
  // mu is released.
  std::shared_ptr<Conn> old;
  enum { taken, overAll, overSource } verdict = taken;
  {
    // The checks and the insertion share one hold of the lock; otherwise two agents could both
    // take the last place.
    std::lock_guard l(srv_.mu);
    const auto& lim = srv_.opts.limits;
    auto it = srv_.registry.find(id);
    if (it != srv_.registry.end()) old = it->second.conn.lock();
    // A machine that comes back takes its own place, whatever the table holds.
    const bool fresh = it == srv_.registry.end();
    // With a limit of 2 and machines A and B registered, C is refused, while B coming back is not
    // fresh and skips both limits.
    if (fresh && srv_.registry.size() >= lim.MaxRegistrations) {
      verdict = overAll;
    } else if (fresh && srv_.heldLocked(source_, &Impl::SourceUse::registrations) >= lim.MaxRegistrationsPerAddress) {
      verdict = overSource;
    } else {
      // Overwrites an earlier entry for the same id, so lookups find this connection from now on.
      srv_.registry[id] = Impl::Registration{weak_from_this(), this};
      registeredHere_ = true;
      srv_.takeLocked(source_, &Impl::SourceUse::registrations);
      id_ = id;
      leaveUnauthLocked();
    }
  }
  if (verdict == overAll) {
    srv_.logRefusal(Refusal::registrationsAll, "{} : trop de machines enregistrées, {} refusée", t_->Remote(), id);
  } else if (verdict == overSource) {
    srv_.logRefusal(Refusal::registrationsSource, "{} : trop de machines enregistrées depuis {}, {} refusée", t_->Remote(),
                    source_, id);
  }
  if (verdict != taken) {
    refuse("relais complet : trop de machines enregistrées");
    return;
  }
  // A connection that finds itself in the table must not push itself out.
  if (old && old.get() != this) old->Replaced();
  phase_ = Phase::registered;
  ctrl r;
  r.Op = "registered";
  send(r);
  // Silence is counted from acceptance, and the tick below arms the first keep-alive wake-up.
  lastHeard_ = base::Clock::now();
  srv_.log("machine {} enregistrée ({})", id_, t_->Remote());
  registeredTick();
}

// Keeps a registration alive in both directions: our own message at least every KeepAlive,
// and the agent's within Silence.
void Conn::registeredTick() {
  if (phase_ != Phase::registered) return;
  const auto& to = srv_.opts.timeouts;
  auto now = base::Clock::now();
  if (now - lastHeard_ >= to.Silence) {
    srv_.log("machine {} muette depuis {} : enregistrement fermé", id_,
             base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastHeard_)));
    closeNow();
    return;
  }
  if (now - lastSent_ >= to.KeepAlive) {
    ctrl p;
    p.Op = "ping";
    send(p);
    // The send may have ended the registration, in which case no new timer must be armed.
    if (phase_ != Phase::registered) return;
  }
  // Wakes for whichever limit comes first: with KeepAlive 30 s and Silence 90 s, just after a ping
  // and 70 s after the agent's last message, that is in 20 s. The 1 ms floor keeps the delay
  // positive.
  auto next = std::min(lastSent_ + to.KeepAlive, lastHeard_ + to.Silence);
  armTimer(std::max<base::Duration>(next - now, std::chrono::milliseconds(1)), &Conn::registeredTick);
}

void Conn::onPresence(const ctrl& m) {
  ctrl r;
  r.Op = "presence";
  std::vector<std::string> normalized;
  {
    std::unordered_set<std::string> seen;
    std::lock_guard l(srv_.mu);
    for (const auto& asked : m.IDs) {
      auto id = secure::NormalizeID(asked);
      // Malformed, unregistered and repeated ids are dropped silently. Repeats are judged on the
      // normalized form, so of two spellings of one machine the first is answered.
      if (!id || !srv_.registry.contains(*id) || !seen.insert(*id).second) continue;
      r.IDs.push_back(asked);  // as the viewer wrote it, so it finds its own entries
      normalized.push_back(*id);
    }
  }
  // The viewer's spelling may be longer than the normalized one; when the reply would exceed the
  // control message limit, the normalized ids, collected in the same order, replace it.
  if (relay::encodeCtrl(r).size() > relay::kMaxCtrl) r.IDs = std::move(normalized);
  send(r);
  linger();
}

}  // namespace lv::relayserver
