// The relay's shared tables (Server::Impl) and the connection class whose phases the other files carry out.
#pragma once

#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/net/tls.h"
#include "internal/relay/wire.h"
#include "internal/relayserver/server.h"
#include "internal/relayserver/transport.h"
#include "internal/secure/identity.h"

namespace lv::relayserver {

using tcp = asio::ip::tcp;
using relay::ctrl;

// What a flood can repeat endlessly: each kind of refusal (and accept errors) is logged at most
// once per kRefusalLogEvery, the next line telling how many were left out meanwhile.
enum class Refusal {
  acceptError,
  unauthAll,
  unauthSource,
  unauthEvicted,
  badKey,
  badProof,
  registrationsAll,
  registrationsSource,
  pendingAll,
  pendingMachine,
  pendingSource,
  sessionsAll,
  sessionsSource,
  count_,
};
constexpr auto kRefusalLogEvery = std::chrono::seconds(10);

inline std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now().time_since_epoch()).count();
}

inline std::array<std::uint8_t, 32> sha256(std::string_view s) {
  std::array<std::uint8_t, 32> d{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// A timer of the relay: on the system's clock, so that every limit the relay keeps (silent
// connections, keep-alives, tokens, lingering, the accept pause) follows a test's fake clock
// too. While a fake clock stands in, an armed timer also shows its expiry among the clock's
// pending deadlines, the way a timed wait does: the test can see that the relay waits for a
// limit before it moves time past it. Used from one strand only.
class Timer {
 public:
  explicit Timer(const Strand& s) : t_(s) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer `d` from now; a wait armed earlier ends with operation_aborted.
  template <typename Handler>
  void Arm(base::Duration d, Handler&& h) {
    t_.expires_after(d);
    shown_.emplace(t_.expiry());
    t_.async_wait(std::forward<Handler>(h));
  }
  void Cancel() {
    t_.cancel();
    shown_.reset();
  }
  // The armed wait has ended: nothing is pending any more.
  void Fired() { shown_.reset(); }

 private:
  asio::basic_waitable_timer<base::Clock, base::ClockWaitTraits> t_;
  std::optional<base::ShownDeadline> shown_;
};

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

class Conn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(Options o) : opts(std::move(o)) {}

  template <typename... Args>
  void log(fmt::format_string<Args...> f, Args&&... args) {
    if (opts.Log) opts.Log(fmt::format(f, std::forward<Args>(args)...));
  }
  // One line per kind of refusal and per kRefusalLogEvery; the ones left out are counted in
  // the next line of that kind.
  template <typename... Args>
  void logRefusal(Refusal why, fmt::format_string<Args...> f, Args&&... args) {
    if (why != Refusal::acceptError && why != Refusal::badKey && why != Refusal::badProof) ++refused;
    if (!opts.Log) return;
    std::size_t omitted = 0;
    base::Duration since{};
    {
      std::lock_guard l(refusalMu);
      auto& r = refusalLog[static_cast<std::size_t>(why)];
      auto now = base::Clock::now();
      if (r.logged && now - r.last < kRefusalLogEvery) {
        ++r.omitted;
        return;
      }
      omitted = r.omitted;
      since = now - r.last;
      r.logged = true;
      r.last = now;
      r.omitted = 0;
    }
    std::string line = fmt::format(f, std::forward<Args>(args)...);
    if (omitted > 0) {
      line += fmt::format(" ({} refus semblables omis en {})", omitted,
                          base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(since)));
    }
    opts.Log(line);
  }

  bool keyAccepted(const std::string& key) const {
    if (opts.AccessKey.empty()) return true;
    return secure::ConstantTimeEqual(sha256(key), keyDigest);
  }

  void doAccept();
  void onAccepted(tcp::socket sock);

  // What one source (an IPv4 address, an IPv6 /64) holds of each shared budget.
  struct SourceUse {
    std::size_t unauth = 0, registrations = 0, pending = 0, sessions = 0;
    // Its unauthenticated connections, oldest first: who goes when a newcomer needs the place.
    std::list<std::weak_ptr<Conn>> waiting;
    bool unused() const { return unauth == 0 && registrations == 0 && pending == 0 && sessions == 0 && waiting.empty(); }
  };
  using Count = std::size_t SourceUse::*;
  // With `mu` held.
  std::size_t heldLocked(const std::string& source, Count what) const {
    auto it = sources.find(source);
    return it == sources.end() ? 0 : it->second.*what;
  }
  void takeLocked(const std::string& source, Count what) { ++(sources[source].*what); }
  void giveBackLocked(const std::string& source, Count what) {
    auto it = sources.find(source);
    if (it == sources.end()) return;
    --(it->second.*what);
    if (it->second.unused()) sources.erase(it);
  }
  // Gives back one unauthenticated place held by `source`, and the connection's entry among
  // the source's waiting ones if it has one; with `mu` held.
  void leaveUnauthLocked(const std::string& source, std::list<std::weak_ptr<Conn>>::iterator* listed) {
    --unauth;
    auto it = sources.find(source);
    if (it == sources.end()) return;
    if (listed != nullptr) it->second.waiting.erase(*listed);
    --it->second.unauth;
    if (it->second.unused()) sources.erase(it);
  }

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
    std::string source;  // the viewer's, which holds this place
  };
  using PendingMap = std::unordered_map<std::string, Pending>;
  // Withdraws a waiting viewer's token and gives back the places it held; with `mu` held.
  void dropPendingLocked(PendingMap::iterator it) {
    auto m = pendingPerMachine.find(it->second.id);
    if (m != pendingPerMachine.end() && --m->second == 0) pendingPerMachine.erase(m);
    giveBackLocked(it->second.source, &SourceUse::pending);
    pending.erase(it);
  }

  mutable std::mutex mu;
  std::condition_variable allGone;
  std::unordered_map<std::string, Registration> registry;  // by machine identifier
  PendingMap pending;                                      // by token
  std::unordered_map<std::string, std::size_t> pendingPerMachine;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> all;
  std::size_t unauth = 0;
  std::unordered_map<std::string, SourceUse> sources;  // every source that holds something
  std::size_t sessions = 0;
  bool started = false;
  bool stopping = false;

  struct RefusalLog {
    bool logged = false;
    base::TimePoint last{};
    std::size_t omitted = 0;
  };
  std::atomic<std::size_t> refused{0};  // turned away for want of room
  std::mutex refusalMu;
  std::array<RefusalLog, static_cast<std::size_t>(Refusal::count_)> refusalLog{};

  std::vector<std::thread> threads;
  // The I/O objects come last so that they go first: the connections they release on the way
  // out still find the state above.
  std::optional<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<Strand> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<Timer> acceptRetry;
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
  // From the acceptor, before Start, with `mu` held: the connection joins its source's
  // waiting list, where a newcomer may push it out.
  void ListWaitingLocked() {
    auto& w = srv_.sources[source_].waiting;
    listedAt_ = w.insert(w.end(), weak_from_this());
    listed_ = true;
  }
  // From the acceptor, with `mu` held: a newcomer takes this connection's unauthenticated
  // place; the caller then aborts it.
  void EvictedLocked() { leaveUnauthLocked(); }
  // From the agent's data connection: the waiting viewer is joined to `agent`.
  void Joined(std::shared_ptr<Conn> agent) {
    asio::post(t_->strand(), [self = shared_from_this(), agent = std::move(agent)]() mutable {
      self->joinedViewer(std::move(agent));
    });
  }

 private:
  // Life, timers and the control messages of the phases before forwarding (conn.cpp).
  void begin();
  void closeNow();
  bool release();
  void leaveUnauthLocked();
  void armTimer(base::Duration d, void (Conn::*fn)());
  void send(const ctrl& m);
  void refuse(std::string_view msg);
  void linger();
  void nextRead();
  void onRead(base::Status st);
  bool controlPhase() const;
  void onInput();
  void handle(ctrl m);

  // An agent's registration, and viewers asking which machines are registered (registration.cpp).
  void onAgent(const ctrl& m);
  void onProof(const ctrl& m);
  void registeredTick();
  void onPresence(const ctrl& m);

  // A viewer waiting for its agent's data connection, and the two joined (pairing.cpp).
  void onConnect(const ctrl& m);
  void pairingExpired();
  void onData(const ctrl& m);
  void joinedViewer(std::shared_ptr<Conn> agent);

  std::string sessionName() const { return id_.empty() ? std::string("?") : id_; }

  // A joined pair's bytes, both ways (forwarding.cpp).
  void pump();
  void onForwardRead(base::Status st);
  void onSpliced(base::Status st, std::size_t n, bool full);
  void setupSplice();
  void onForwarded(base::Status st);
  void peerEnded();
  void maybeFinish();
  void abortBoth();
  void idleCheck();

  Impl& srv_;
  std::shared_ptr<Transport> t_;
  Timer timer_;
  std::uint64_t timerGen_ = 0;
  Phase phase_ = Phase::handshake;
  const std::string source_;  // what this connection's places are counted against
  bool unauth_ = true;  // counted in srv_.unauth (the acceptor counted it)
  bool listed_ = false;  // listedAt_ is its entry among its source's waiting connections
  std::list<std::weak_ptr<Conn>>::iterator listedAt_{};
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
  // The sources a counted session holds a place of (the viewer's, and ours when it differs).
  std::vector<std::string> sessionSources_;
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

}  // namespace lv::relayserver
