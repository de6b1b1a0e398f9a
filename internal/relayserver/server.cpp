#include "internal/relayserver/server.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "internal/base/bigendian.h"
#include "internal/base/text.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/relay/proof.h"
#include "internal/relay/tlsutil.h"
#include "internal/relay/wire.h"
#include "internal/relayserver/transport.h"
#include "internal/secure/identity.h"

namespace lv::relayserver {

namespace {

using tcp = asio::ip::tcp;
using relay::ctrl;

// Bytes moved per read while forwarding through our memory (TLS); two buffers per direction.
constexpr std::size_t kForwardChunk = 64 * 1024;
// A whole control message with its length.
constexpr std::size_t kFrameLimit = 2 + relay::kMaxCtrl;
// What a refused peer may still send while it reads our answer.
constexpr std::size_t kDiscardLimit = 1 << 20;
// Messages handled in one go before other connections get their turn.
constexpr int kFramesPerTurn = 16;
// Log lines about floods (refused connections, accept errors) per window.
constexpr int kNoisyPerWindow = 20;
constexpr auto kNoisyWindow = std::chrono::seconds(10);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kStopGrace = std::chrono::seconds(5);

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now().time_since_epoch()).count();
}

std::array<std::uint8_t, 32> sha256(std::string_view s) {
  std::array<std::uint8_t, 32> d{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// A fresh X25519 key pair for one registration attempt.
bool ephemeralKey(std::array<std::uint8_t, 32>& priv, std::array<std::uint8_t, 32>& pub) {
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) return false;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (k == nullptr) return false;
  std::size_t len = pub.size();
  bool ok = EVP_PKEY_get_raw_public_key(k, pub.data(), &len) == 1 && len == pub.size();
  EVP_PKEY_free(k);
  return ok;
}

std::optional<std::string> newToken() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return std::nullopt;
  return base::Hex(b);
}

std::string frame(const ctrl& m) {
  std::string body = relay::encodeCtrl(m);
  std::string out;
  out.reserve(body.size() + 2);
  out.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(body.size() & 0xFF));
  out += body;
  return out;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// The source a connection counts against for its share of unauthenticated places: its IPv4
// address (also when a dual-stack socket shows it mapped into IPv6), or the /64 of its IPv6
// address, since one machine commonly holds a whole /64.
std::string sourceOf(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  if (a.is_v4()) return a.to_string();
  auto b = a.to_v6().to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return asio::ip::address_v6(b).to_string() + "/64";
}

enum class Phase {
  handshake,   // TLS handshake
  request,     // waiting for the first request
  challenged,  // "challenge" sent, waiting for "proof"
  registered,  // an agent's registration
  waiting,     // a viewer waiting for its agent's data connection
  joined,      // forwarding bytes to the other side
  closing,     // answered or refused; the peer reads the last words
  closed,
};

}  // namespace

class Conn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(Options o) : opts(std::move(o)) {}

  template <typename... Args>
  void log(fmt::format_string<Args...> f, Args&&... args) {
    if (opts.Log) opts.Log(fmt::format(f, std::forward<Args>(args)...));
  }
  // For events a flood can repeat endlessly: a few lines per window, then a count.
  template <typename... Args>
  void logNoisy(fmt::format_string<Args...> f, Args&&... args) {
    if (!opts.Log) return;
    std::string line = fmt::format(f, std::forward<Args>(args)...);
    std::string summary;
    {
      std::lock_guard l(noisyMu);
      auto now = base::Clock::now();
      if (now - noisyStart >= kNoisyWindow) {
        if (noisyDropped > 0) summary = fmt::format("({} messages semblables omis)", noisyDropped);
        noisyStart = now;
        noisyCount = 0;
        noisyDropped = 0;
      }
      if (noisyCount >= kNoisyPerWindow) {
        ++noisyDropped;
        line.clear();
      } else {
        ++noisyCount;
      }
    }
    if (!summary.empty()) opts.Log(summary);
    if (!line.empty()) opts.Log(line);
  }

  bool keyAccepted(const std::string& key) const {
    if (opts.AccessKey.empty()) return true;
    return secure::ConstantTimeEqual(sha256(key), keyDigest);
  }

  void doAccept();
  void onAccepted(tcp::socket sock);
  // Gives back one unauthenticated place held by `source`; with `mu` held.
  void leaveUnauthLocked(const std::string& source) {
    --unauth;
    auto it = unauthBySource.find(source);
    if (it != unauthBySource.end() && --it->second == 0) unauthBySource.erase(it);
  }
  void forget(Conn* c);

  Options opts;
  std::shared_ptr<const net::TLSServerConfig> tls;
  std::array<std::uint8_t, 32> keyDigest{};
  std::string pin;
  std::string addr;
  int port = 0;

  struct Registration {
    std::weak_ptr<Conn> conn;
    Conn* raw = nullptr;
  };
  struct Pending {
    std::weak_ptr<Conn> viewer;
    std::string id;
  };

  mutable std::mutex mu;
  std::condition_variable allGone;
  std::unordered_map<std::string, Registration> registry;  // by machine identifier
  std::unordered_map<std::string, Pending> pending;        // by token
  std::unordered_map<std::string, std::size_t> pendingPerMachine;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> all;
  std::size_t unauth = 0;
  std::unordered_map<std::string, std::size_t> unauthBySource;  // the part of unauth per source
  std::size_t sessions = 0;
  bool started = false;
  bool stopping = false;

  std::mutex noisyMu;
  base::TimePoint noisyStart{};
  int noisyCount = 0;
  int noisyDropped = 0;

  std::vector<std::thread> threads;
  // The I/O objects come last so that they go first: the connections they release on the way
  // out still find the state above.
  std::optional<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<Strand> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
};

using Impl = Server::Impl;

// One accepted connection and the conversation on it. Everything but the few public entry
// points runs on the transport's strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Impl& srv, std::shared_ptr<Transport> t, std::string source)
      : srv_(srv), t_(std::move(t)), timer_(t_->strand()), source_(std::move(source)) {
    lastActive_ = nowNs();
  }
  ~Conn() { (void)release(); }

  // From the acceptor: TLS handshake, then the first request.
  void Start() {
    asio::post(t_->strand(), [self = shared_from_this()] { self->begin(); });
  }
  // From any thread.
  void Abort() {
    asio::post(t_->strand(), [self = shared_from_this()] { self->closeNow(); });
  }
  // From any thread: a control message for a registered agent.
  void Notify(ctrl m) {
    asio::post(t_->strand(), [self = shared_from_this(), m = std::move(m)] {
      if (self->phase_ == Phase::registered) self->send(m);
    });
  }
  // From any thread: a newer registration of the same machine took this one's place.
  void Replaced() {
    asio::post(t_->strand(), [self = shared_from_this()] {
      if (self->phase_ != Phase::registered) return;
      self->srv_.log("machine {} : enregistrement remplacé par une nouvelle connexion", self->id_);
      self->refuse("enregistrement remplacé par une nouvelle connexion de la même machine");
    });
  }
  // From any thread: refuses whatever this connection waits for.
  void Refuse(std::string msg) {
    asio::post(t_->strand(), [self = shared_from_this(), msg = std::move(msg)] { self->refuse(msg); });
  }
  // From the agent's data connection: the waiting viewer is joined to `agent`.
  void Joined(std::shared_ptr<Conn> agent) {
    asio::post(t_->strand(), [self = shared_from_this(), agent = std::move(agent)]() mutable {
      self->joinedViewer(std::move(agent));
    });
  }

 private:
  // ---- life ----

  void begin() {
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

  void closeNow() {
    if (phase_ == Phase::closed) return;
    Phase was = phase_;
    phase_ = Phase::closed;
    ++timerGen_;
    timer_.cancel();
    t_->Close();
    if (was == Phase::joined && !finished_) srv_.log("session {} terminée ({})", sessionName(), t_->Remote());
    // A registration that a newer one replaced has already been reported.
    if (release()) srv_.log("machine {} déconnectée ({})", id_, t_->Remote());
    peer_.reset();
  }

  // Gives back everything this connection holds in the shared state; true when that included
  // the machine's current registration. Idempotent.
  bool release() {
    bool unregistered = false;
    std::lock_guard l(srv_.mu);
    if (unauth_) {
      unauth_ = false;
      srv_.leaveUnauthLocked(source_);
    }
    if (registeredHere_) {
      registeredHere_ = false;
      auto it = srv_.registry.find(id_);
      if (it != srv_.registry.end() && it->second.raw == this) {
        srv_.registry.erase(it);
        unregistered = true;
      }
    }
    if (!token_.empty()) {
      if (srv_.pending.erase(token_) > 0) dropPendingCountLocked(id_);
      token_.clear();
    }
    if (sessionCounted_) {
      sessionCounted_ = false;
      --srv_.sessions;
    }
    if (srv_.all.erase(this) > 0 && srv_.all.empty()) srv_.allGone.notify_all();
    return unregistered;
  }

  void dropPendingCountLocked(const std::string& id) {
    auto it = srv_.pendingPerMachine.find(id);
    if (it != srv_.pendingPerMachine.end() && --it->second == 0) srv_.pendingPerMachine.erase(it);
  }

  void leaveUnauthLocked() {
    if (unauth_) {
      unauth_ = false;
      srv_.leaveUnauthLocked(source_);
    }
  }

  void armTimer(base::Duration d, void (Conn::*fn)()) {
    std::uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait(asio::bind_executor(
        t_->strand(), [self = shared_from_this(), gen, fn](const boost::system::error_code& ec) {
          if (ec || gen != self->timerGen_ || self->phase_ == Phase::closed) return;
          ((*self).*fn)();
        }));
  }

  // ---- control messages ----

  void send(const ctrl& m) {
    std::string f = frame(m);
    t_->Write(base::AsBytes(f), true, nullptr);
    lastSent_ = base::Clock::now();
    if (phase_ == Phase::registered && t_->Queued() > srv_.opts.limits.MaxQueuedToAgent) {
      srv_.log("machine {} : l'agent ne lit plus ses messages, enregistrement fermé", id_);
      closeNow();
    }
  }

  // Answers with an error and lets the peer read it before the connection goes.
  void refuse(std::string_view msg) {
    if (phase_ == Phase::closing || phase_ == Phase::closed || phase_ == Phase::joined) return;
    ctrl m;
    m.Op = "error";
    m.Msg = std::string(msg);
    send(m);
    linger();
  }

  // The last answer has been queued: end our side and drain the peer's until it closes.
  void linger() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closing;
    in_.clear();
    t_->CloseWrite(nullptr);
    armTimer(srv_.opts.timeouts.Linger, &Conn::closeNow);
    nextRead();
  }

  void nextRead() {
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

  void onRead(base::Status st) {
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

  bool controlPhase() const {
    return phase_ == Phase::request || phase_ == Phase::challenged || phase_ == Phase::registered;
  }

  void onInput() {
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

  void handle(ctrl m) {
    switch (phase_) {
      case Phase::request:
        if (!srv_.keyAccepted(m.Key)) {
          srv_.logNoisy("{} : clé d'accès refusée ({})", t_->Remote(), m.Op);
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

  // ---- registration ----

  void onAgent(const ctrl& m) {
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
    phase_ = Phase::challenged;
    // The whole exchange, challenge to answer, has one time limit.
    armTimer(srv_.opts.timeouts.Request, &Conn::closeNow);
    send(c);
  }

  void onProof(const ctrl& m) {
    auto shared = relay::x25519(ephPriv_, pub_);
    OPENSSL_cleanse(ephPriv_.data(), ephPriv_.size());
    if (!shared) {
      refuse("clé publique de l'agent inutilisable");
      return;
    }
    base::Bytes expected = relay::proofMAC(*shared, nonce_, pub_);
    OPENSSL_cleanse(shared->data(), shared->size());
    auto mac = secure::DecodeKey(m.MAC);  // the proof is 32 bytes in base64, like a key
    bool ok = mac.has_value() && expected.size() == mac->size() && secure::ConstantTimeEqual(expected, *mac);
    std::string id = secure::Fingerprint(pub_);
    if (!ok) {
      srv_.logNoisy("{} : preuve d'enregistrement refusée pour {}", t_->Remote(), id);
      refuse("preuve d'enregistrement invalide");
      return;
    }
    std::shared_ptr<Conn> old;
    bool full = false;
    {
      std::lock_guard l(srv_.mu);
      auto it = srv_.registry.find(id);
      if (it != srv_.registry.end()) old = it->second.conn.lock();
      if (it == srv_.registry.end() && srv_.registry.size() >= srv_.opts.limits.MaxRegistrations) {
        full = true;
      } else {
        srv_.registry[id] = Impl::Registration{weak_from_this(), this};
        registeredHere_ = true;
        id_ = id;
        leaveUnauthLocked();
      }
    }
    if (full) {
      srv_.logNoisy("{} : trop de machines enregistrées, {} refusée", t_->Remote(), id);
      refuse("relais complet : trop de machines enregistrées");
      return;
    }
    if (old && old.get() != this) old->Replaced();
    phase_ = Phase::registered;
    ctrl r;
    r.Op = "registered";
    send(r);
    lastHeard_ = base::Clock::now();
    srv_.log("machine {} enregistrée ({})", id_, t_->Remote());
    registeredTick();
  }

  // Keeps a registration alive in both directions: our own message at least every KeepAlive,
  // and the agent's within Silence.
  void registeredTick() {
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
      if (phase_ != Phase::registered) return;
    }
    auto next = std::min(lastSent_ + to.KeepAlive, lastHeard_ + to.Silence);
    armTimer(std::max<base::Duration>(next - now, std::chrono::milliseconds(1)), &Conn::registeredTick);
  }

  // ---- viewers ----

  void onConnect(const ctrl& m) {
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
      if (it != srv_.registry.end()) agent = it->second.conn.lock();
      if (!agent) {
        refusal = fmt::format("machine {} hors ligne sur ce relais", *id);
      } else if (!token) {
        refusal = "relais : erreur interne (aléa)";
      } else if (srv_.pending.size() >= srv_.opts.limits.MaxPending ||
                 srv_.pendingPerMachine[*id] >= srv_.opts.limits.MaxPendingPerMachine) {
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
    phase_ = Phase::waiting;
    ctrl n;
    n.Op = "incoming";
    n.Token = token_;
    n.From = t_->Remote();
    agent->Notify(std::move(n));
    armTimer(srv_.opts.timeouts.Pairing, &Conn::pairingExpired);
  }

  void pairingExpired() {
    if (phase_ != Phase::waiting) return;
    bool mine = false;
    {
      std::lock_guard l(srv_.mu);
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

  void onPresence(const ctrl& m) {
    ctrl r;
    r.Op = "presence";
    std::vector<std::string> normalized;
    {
      std::unordered_set<std::string> seen;
      std::lock_guard l(srv_.mu);
      for (const auto& asked : m.IDs) {
        auto id = secure::NormalizeID(asked);
        if (!id || !srv_.registry.contains(*id) || !seen.insert(*id).second) continue;
        r.IDs.push_back(asked);  // as the viewer wrote it, so it finds its own entries
        normalized.push_back(*id);
      }
    }
    if (relay::encodeCtrl(r).size() > relay::kMaxCtrl) r.IDs = std::move(normalized);
    send(r);
    linger();
  }

  void onData(const ctrl& m) {
    std::shared_ptr<Conn> viewer;
    bool full = false;
    {
      std::lock_guard l(srv_.mu);
      auto it = m.Token.empty() ? srv_.pending.end() : srv_.pending.find(m.Token);
      if (it != srv_.pending.end()) {
        // A token serves once, whatever happens next.
        viewer = it->second.viewer.lock();
        id_ = it->second.id;
        dropPendingCountLocked(it->second.id);
        srv_.pending.erase(it);
        if (viewer && srv_.sessions >= srv_.opts.limits.MaxSessions) {
          full = true;
        } else if (viewer) {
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

  void joinedViewer(std::shared_ptr<Conn> agent) {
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

  std::string sessionName() const { return id_.empty() ? std::string("?") : id_; }

  // ---- forwarding ----

  void pump() {
    if (phase_ != Phase::joined || !peer_) return;
    // A plain read in progress fills in_ behind our back; anything else touches it only when
    // its completion runs.
    bool filling = reading_ && fillingInPlace_;
    if (!outBusy_ && !filling && !in_.empty()) {
      out_.swap(in_);
      in_.clear();
      outBusy_ = true;
      // dispatch, not post: when the other side's strand is free the write starts right here,
      // without waking another thread for every chunk.
      asio::dispatch(peer_->t_->strand(), [self = shared_from_this(), peer = peer_] {
        peer->t_->Write(self->out_, false, [self](base::Status st) {
          asio::dispatch(self->t_->strand(), [self, st = std::move(st)]() mutable { self->onForwarded(std::move(st)); });
        });
      });
    } else if (!outBusy_ && pipePending_ > 0) {
      outBusy_ = true;
      inFlightPipe_ = pipePending_;
      pipePending_ = 0;
      asio::dispatch(peer_->t_->strand(), [self = shared_from_this(), peer = peer_, n = inFlightPipe_] {
        peer->t_->SpliceOut(self->pipe_.r, n, [self](base::Status st) {
          asio::dispatch(self->t_->strand(), [self, st = std::move(st)]() mutable { self->onForwarded(std::move(st)); });
        });
      });
    }
    if (readEnded_) {
      if (!outBusy_ && in_.empty() && pipePending_ == 0 && !endForwarded_) {
        endForwarded_ = true;
        asio::post(peer_->t_->strand(), [peer = peer_] { peer->peerEnded(); });
        maybeFinish();
      }
      return;
    }
    // A read fills an empty buffer only: bytes already here must never wait behind a read
    // that the other side may not answer for a long time.
    if (reading_ || !in_.empty()) return;
    if (pipe_.w >= 0) {
      std::size_t room = pipeCap_ - inPipe_;
      if (room == 0 || pipeFull_) return;  // the other side drains the pipe first
      reading_ = true;
      t_->SpliceIn(pipe_.w, room, [self = shared_from_this()](base::Status st, std::size_t n, bool full) {
        self->reading_ = false;
        self->onSpliced(std::move(st), n, full);
      });
      return;
    }
    reading_ = true;
    fillingInPlace_ = !t_->TLS();
    if (in_.capacity() < kForwardChunk) in_.reserve(kForwardChunk);
    t_->ReadSome(&in_, kForwardChunk, true, [self = shared_from_this()](base::Status st) {
      self->reading_ = false;
      self->fillingInPlace_ = false;
      self->onRead(std::move(st));
    });
  }

  void onForwardRead(base::Status st) {
    if (!st) {
      if (st.error().Is(base::ErrorKind::eof) || st.error().Is(base::ErrorKind::unexpected_eof)) {
        readEnded_ = true;
        pump();
        return;
      }
      abortBoth();
      return;
    }
    lastActive_ = nowNs();
    pump();
  }

  void onSpliced(base::Status st, std::size_t n, bool full) {
    if (phase_ != Phase::joined) return;
    if (!st) {
      abortBoth();
      return;
    }
    if (full) {
      // A pipe we know to be empty is not full: the bytes simply arrived between the attempt
      // and the check. Otherwise only the other side draining it lets us read again.
      if (inPipe_ > 0) pipeFull_ = true;
      pump();
      return;
    }
    if (n == 0) {
      readEnded_ = true;
      pump();
      return;
    }
    inPipe_ += n;
    pipePending_ += n;
    lastActive_ = nowNs();
    pump();
  }

  // Between two plain TCP sockets the bytes go socket → pipe → socket inside the kernel,
  // never through our memory. Without a pipe (out of descriptors) they are copied instead.
  void setupSplice() {
    if (t_->TLS() || peer_->t_->TLS()) return;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    pipe_.r = fds[0];
    pipe_.w = fds[1];
    int size = ::fcntl(pipe_.w, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(srv_.opts.limits.PipeBytes, 1 << 30)));
    if (size <= 0) size = ::fcntl(pipe_.w, F_GETPIPE_SZ);
    pipeCap_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
  }

  void onForwarded(base::Status st) {
    outBusy_ = false;
    inPipe_ -= inFlightPipe_;
    pipeFull_ = false;  // something left, or at worst the next try says full again
    inFlightPipe_ = 0;
    if (phase_ != Phase::joined) return;
    if (!st) {
      abortBoth();
      return;
    }
    lastActive_ = nowNs();
    pump();
  }

  // The other side finished sending: so do we, once what it sent is out.
  void peerEnded() {
    if (phase_ != Phase::joined) return;
    t_->CloseWrite([self = shared_from_this()](base::Status st) {
      if (self->phase_ != Phase::joined) return;
      if (!st) {
        self->abortBoth();
        return;
      }
      self->writeEnded_ = true;
      self->maybeFinish();
    });
  }

  // Both directions through this connection are over: it can go.
  void maybeFinish() {
    if (phase_ == Phase::joined && readEnded_ && endForwarded_ && writeEnded_) {
      if (sessionCounted_) srv_.log("session {} terminée", sessionName());
      finished_ = true;
      closeNow();
    }
  }

  void abortBoth() {
    if (phase_ == Phase::closed) return;
    if (peer_) peer_->Abort();
    closeNow();
  }

  void idleCheck() {
    if (phase_ != Phase::joined) return;
    std::int64_t last = lastActive_.load();
    if (peer_) last = std::max(last, peer_->lastActive_.load());
    auto idle = std::chrono::nanoseconds(nowNs() - last);
    if (idle >= srv_.opts.timeouts.Idle) {
      srv_.log("session {} inactive depuis {} : fermée", sessionName(), base::FormatDuration(idle));
      abortBoth();
      return;
    }
    armTimer(srv_.opts.timeouts.Idle / 4, &Conn::idleCheck);
  }

  Impl& srv_;
  std::shared_ptr<Transport> t_;
  asio::steady_timer timer_;
  std::uint64_t timerGen_ = 0;
  Phase phase_ = Phase::handshake;
  std::string source_;  // what the unauthenticated place is counted against
  bool unauth_ = true;  // counted in srv_.unauth (the acceptor counted it)
  bool reading_ = false;
  bool fillingInPlace_ = false;  // the read in progress writes straight into in_
  std::vector<std::uint8_t> in_;  // received and not yet handled or forwarded
  std::size_t discarded_ = 0;

  // Registration.
  std::string id_;  // the machine: registered, asked for, or joined
  secure::Key pub_{};
  std::array<std::uint8_t, 32> ephPriv_{};
  std::array<std::uint8_t, 32> nonce_{};
  bool registeredHere_ = false;
  base::TimePoint lastHeard_{}, lastSent_{};

  // Waiting viewer.
  std::string token_;

  // Joined pair.
  std::shared_ptr<Conn> peer_;
  std::vector<std::uint8_t> out_;  // on its way to the peer
  bool outBusy_ = false;
  bool readEnded_ = false;     // our side finished sending
  bool endForwarded_ = false;  // and the peer was told
  bool writeEnded_ = false;    // the peer's end was passed on to our side
  bool sessionCounted_ = false;
  bool finished_ = false;
  // Splicing: the pipe from our socket to the peer's and the bytes in it.
  struct Pipe {
    int r = -1, w = -1;
    ~Pipe() {
      if (r >= 0) ::close(r);
      if (w >= 0) ::close(w);
    }
  } pipe_;
  std::size_t pipeCap_ = 0;
  std::size_t inPipe_ = 0;        // in the pipe, handed over or not
  std::size_t pipePending_ = 0;   // not yet handed over
  std::size_t inFlightPipe_ = 0;  // handed over, not yet moved out
  bool pipeFull_ = false;         // no slot left: wait for the peer to drain it
  std::atomic<std::int64_t> lastActive_{0};
};

// ---- accepting ----

void Impl::doAccept() {
  acceptor->async_accept(asio::bind_executor(
      *acceptStrand, [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket sock) {
        {
          std::lock_guard l(self->mu);
          if (self->stopping) return;
        }
        if (ec) {
          if (ec == asio::error::operation_aborted) return;
          // Out of descriptors, most likely: wait a little rather than spin.
          self->logNoisy("acceptation : {}", ec.message());
          self->acceptRetry->expires_after(kAcceptRetry);
          self->acceptRetry->async_wait(
              asio::bind_executor(*self->acceptStrand, [self](const boost::system::error_code& e) {
                if (!e) self->doAccept();
              }));
          return;
        }
        self->onAccepted(std::move(sock));
        self->doAccept();
      }));
}

void Impl::onAccepted(tcp::socket sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) {
    // Gone before we got to it: nothing to serve.
    sock.close(ec);
    return;
  }
  std::string source = sourceOf(ep);
  enum { taken, overAll, overSource } verdict = taken;
  {
    std::lock_guard l(mu);
    auto it = unauthBySource.find(source);
    const std::size_t held = it == unauthBySource.end() ? 0 : it->second;
    if (unauth >= opts.limits.MaxUnauthenticated) {
      verdict = overAll;
    } else if (held >= opts.limits.MaxUnauthenticatedPerAddress) {
      verdict = overSource;
    } else {
      ++unauth;
      ++unauthBySource[source];
    }
  }
  if (verdict != taken) {
    std::string who = endpointText(ep);
    if (verdict == overAll) {
      logNoisy("trop de connexions en attente d'authentification : {} refusée", who);
    } else {
      logNoisy("trop de connexions en attente d'authentification depuis {} : {} refusée", source, who);
    }
    sock.close(ec);
    return;
  }
  SSL* ssl = nullptr;
  if (!opts.PlainTCP) {
    ssl = SSL_new(tls->native());
    if (ssl == nullptr) {
      sock.close(ec);
      std::lock_guard l(mu);
      leaveUnauthLocked(source);
      return;
    }
  }
  auto t = std::make_shared<Transport>(std::move(sock), asio::make_strand(*ioc), ssl);
  std::make_shared<Conn>(*this, std::move(t), std::move(source))->Start();
}

// ---- Server ----

Server::Server(Options opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() { Stop(); }

base::Status Server::Start(std::string_view listenAddr) {
  Impl& s = *impl_;
  if (s.started) return base::Fail("relais déjà démarré");
  if (!s.opts.PlainTCP) {
    auto cfg = net::TLSServerConfig::FromPEM(s.opts.CertPEM, s.opts.KeyPEM);
    if (!cfg) return base::Fail(cfg.error());
    s.tls = *cfg;
    auto pin = relay::SPKIPinPEM(s.opts.CertPEM);
    if (!pin) return base::Fail(pin.error());
    s.pin = *pin;
  }
  if (!s.opts.AccessKey.empty()) s.keyDigest = sha256(s.opts.AccessKey);

  std::string host, port;
  if (!net::SplitHostPort(listenAddr, host, port)) {
    return base::Failf("adresse d'écoute invalide {} (attendu hôte:port)", base::Quote(listenAddr));
  }
  if (port.empty()) port = "0";

  int nthreads = s.opts.Threads > 0 ? s.opts.Threads : static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  s.ioc.emplace(nthreads);
  s.acceptStrand.emplace(asio::make_strand(*s.ioc));
  s.acceptor.emplace(*s.ioc);
  s.acceptRetry.emplace(*s.acceptStrand);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    unsigned long p = 0;
    auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (perr != std::errc() || ptr != port.data() + port.size() || p > 65535) {
      return base::Failf("port d'écoute invalide {}", base::Quote(port));
    }
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(p));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(*s.ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return base::Failf("adresse d'écoute {} : {}", base::Quote(listenAddr), ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  std::string lastErr = "aucune adresse";
  bool bound = false;
  for (const auto& ep : candidates) {
    s.acceptor->close(ec);
    s.acceptor->open(ep.protocol(), ec);
    if (ec) {
      lastErr = ec.message();
      continue;
    }
    s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) s.acceptor->set_option(asio::ip::v6_only(false), ec);
    s.acceptor->bind(ep, ec);
    if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = ec.message();
      continue;
    }
    bound = true;
    break;
  }
  if (!bound) {
    s.acceptor->close(ec);
    return base::Failf("écoute sur {} : {}", listenAddr, lastErr);
  }
  auto local = s.acceptor->local_endpoint(ec);
  s.port = local.port();
  s.addr = endpointText(local);
  if (local.address().is_v6() && local.address().to_v6().is_unspecified()) s.addr = fmt::format(":{}", s.port);

  s.work.emplace(s.ioc->get_executor());
  s.started = true;
  s.doAccept();
  for (int i = 0; i < nthreads; ++i) {
    s.threads.emplace_back([impl = impl_] {
      pthread_setname_np(pthread_self(), "relais-es");
      // A handler never throws on purpose; should the allocator give up, keep the others running.
      for (int restarts = 0; restarts < 1000; ++restarts) {
        try {
          impl->ioc->run();
          return;
        } catch (const std::exception& e) {
          impl->log("relais : erreur interne : {}", e.what());
        }
      }
    });
  }
  return {};
}

std::string Server::Addr() const { return impl_->addr; }
int Server::Port() const { return impl_->port; }
std::string Server::Pin() const { return impl_->pin; }

Stats Server::Snapshot() const {
  std::lock_guard l(impl_->mu);
  Stats st;
  st.Connections = impl_->all.size();
  st.Unauthenticated = impl_->unauth;
  st.Registrations = impl_->registry.size();
  st.Pending = impl_->pending.size();
  st.Sessions = impl_->sessions;
  return st;
}

void Server::Stop() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard l(s.mu);
    if (!s.started || s.stopping) return;
    s.stopping = true;
    for (auto& [raw, weak] : s.all) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  asio::post(*s.acceptStrand, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor->close(ec);
    impl->acceptRetry->cancel();
  });
  for (auto& c : conns) c->Abort();
  conns.clear();
  {
    std::unique_lock l(s.mu);
    s.allGone.wait_for(l, kStopGrace, [&] { return s.all.empty(); });
  }
  s.work.reset();
  // Whatever is left (nothing, normally) is cut short.
  {
    std::unique_lock l(s.mu);
    if (!s.all.empty()) s.ioc->stop();
  }
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  s.threads.clear();
}

}  // namespace lv::relayserver
