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
#include "internal/net/tls.h"
#include "internal/relay/wire.h"
#include "internal/relayserver/server.h"
#include "internal/relayserver/transport.h"
#include "internal/secure/identity.h"

namespace lv::relayserver {

using tcp = asio::ip::tcp;
using relay::ctrl;

// Log lines about floods (refused connections, accept errors) per window.
constexpr int kNoisyPerWindow = 20;
constexpr auto kNoisyWindow = std::chrono::seconds(10);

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
  void dropPendingCountLocked(const std::string& id);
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

}  // namespace lv::relayserver
