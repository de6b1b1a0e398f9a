// The relay program under a crowd of machines: this process registers N simulated agents on
// the real lumivantor-relay (TLS, key proof, pings every 25 s as agents send them), checks
// through a presence request that the relay holds every one of them, then joins S viewers to S
// of those agents through the relay and pushes bytes both ways on every pair at once.
// Reports the time to register them, the relay's memory, threads and descriptors with N
// registered, and the aggregate and per-session forwarding rates.
//
// The registrations keep within what the relay grants to connections that have not proven
// anything yet: a pool of W workers, each registering one agent at a time, so never more than W
// connections wait for their proof, and the workers dial from K loopback source addresses
// (127.0.0.11, .12, …), so one address holds at most ceil(W / K) of them.
//
// With -attack KIND, a peer that holds the access key works against the relay from addresses of
// its own during the whole run (see Attack below); the figures then tell what the crowd still
// gets.
//
// Usage: relay_load [-agents N] [-sessions S] [-seconds T] [-workers W] [-sources K]
//                   [-attack registrations|pending|joined|halfopen] [-relay PROGRAM]
//   defaults: N = 10000, S = 100, T = 10, W = 32, K = 8, no attack, the lumivantor-relay built
//   beside this program (-relay measures another build of it, an older one say)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/procinfo.h"
#include "bench/procwatch.h"
#include "internal/base/base64.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/relay/client.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/proof.h"
#include "internal/relay/tlsutil.h"
#include "internal/relay/wire.h"
#include "internal/relayserver/config.h"
#include "internal/secure/identity.h"

namespace {

using namespace lv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_load : %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double processCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The relay as this process reaches it.
struct RelayTarget {
  relay::Endpoint ep;  // as agents and viewers configure it
  sockaddr_in addr{};  // its listening address
};

// A TCP connection from loopback address `source` (numeric) to the relay, then TLS with the
// certificate pin checked, as relay::Endpoint::Dial does it.
base::Result<net::StreamPtr> dialFrom(const RelayTarget& t, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SysError(errno, "socket"));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::SysError(e, "bind " + source));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), sizeof t.addr) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::SysError(e, "connect"));
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 10'000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return base::Fail(base::SysError(err ? err : ETIMEDOUT, "connect"));
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  net::StreamPtr raw = std::make_unique<net::SocketStream>(fd, t.ep.Addr);
  std::string host, port;
  net::SplitHostPort(t.ep.Addr, host, port);
  relay::tlsSettings settings = relay::clientTLS(host, t.ep.Pin);
  auto tls = net::TLSClient(std::move(raw), settings.client, base::Context::Background(),
                            base::Clock::now() + relay::kTLSTimeout);
  if (!tls) return base::Fail(tls.error());
  if (auto ok = relay::checkPin(**tls, settings.pin); !ok) {
    (void)(*tls)->Close();
    return base::Fail(ok.error());
  }
  return net::StreamPtr(std::move(*tls));
}

base::Result<relay::ctrl> exchange(net::Stream& s, const relay::ctrl& m) {
  if (auto w = relay::writeCtrl(s, m); !w) return base::Fail(w.error());
  return relay::readCtrl(s);
}

// One agent's registration, exactly as an agent does it (agent, challenge, proof,
// registered), left open afterwards without deadline.
base::Result<net::StreamPtr> registerAgent(const RelayTarget& t, const std::string& source, const secure::Keypair& kp) {
  auto c = dialFrom(t, source);
  if (!c) return c;
  (void)(*c)->SetDeadline(base::Clock::now() + relay::kRegisterTimeout);
  relay::ctrl a;
  a.Op = "agent";
  a.Key = t.ep.Key;
  a.Pub = secure::EncodeKey(kp.Public);
  a.V = relay::kProtocolVersion;
  auto ch = exchange(**c, a);
  if (!ch) return base::Fail(ch.error());
  if (ch->Op != "challenge") return base::Fail("refus : " + ch->Msg);
  base::Bytes eph, nonce;
  if (!base::DecodeBase64(ch->Eph, eph) || !base::DecodeBase64(ch->Nonce, nonce)) return base::Fail("défi invalide");
  auto shared = relay::x25519(kp.Private, eph);
  if (!shared) return base::Fail(shared.error());
  relay::ctrl p;
  p.Op = "proof";
  p.MAC = secure::EncodeKey(relay::proofMAC(*shared, nonce, kp.Public));
  auto r = exchange(**c, p);
  if (!r) return base::Fail(r.error());
  if (r->Op != "registered") return base::Fail("refus : " + r->Msg);
  (void)(*c)->SetDeadline(base::kNoDeadline);
  return c;
}

struct Registered {
  net::StreamPtr conn;
  std::string id;
};

struct RegistrationRun {
  std::vector<Registered> agents;
  std::vector<double> latencyMs;
  std::map<std::string, int> failures;
  double seconds = 0;
};

// Registers `n` agents with `workers` threads dialling from `sources` addresses; stops early
// after 50 failures or 15 minutes.
RegistrationRun registerMany(const RelayTarget& t, std::size_t n, int workers, int sources) {
  RegistrationRun run;
  std::vector<Registered> slots(n);
  std::vector<double> lat(n, -1);
  std::atomic<std::size_t> next{0}, done{0};
  std::atomic<int> failed{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  const auto t0 = Clock::now();
  const auto limit = t0 + 15min;
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    const std::string source = fmt::format("127.0.0.{}", 11 + w % sources);
    pool.emplace_back([&, source] {
      for (std::size_t i = next++; i < n && !stop; i = next++) {
        if (Clock::now() > limit) {
          stop = true;
          break;
        }
        auto kp = secure::GenerateKeypair();
        if (!kp) continue;
        const auto a0 = Clock::now();
        auto c = registerAgent(t, source, *kp);
        if (!c) {
          std::lock_guard l(mu);
          ++run.failures[c.error().Message()];
          if (++failed >= 50) stop = true;
          continue;
        }
        lat[i] = std::chrono::duration<double, std::milli>(Clock::now() - a0).count();
        slots[i] = {std::move(*c), secure::Fingerprint(kp->Public)};
        std::size_t d = ++done;
        if (n >= 10 && d % (n / 10) == 0) {
          std::lock_guard l(mu);
          std::printf("  %6zu enregistrés en %6.1f s\n", d, secondsSince(t0));
          std::fflush(stdout);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  run.seconds = secondsSince(t0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots[i].conn) continue;
    run.agents.push_back(std::move(slots[i]));
    run.latencyMs.push_back(lat[i]);
  }
  return run;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Sends every registration a ping every 25 s, as agents do, so that the relay keeps them;
// counts those whose write failed (the relay dropped them).
class Pinger {
 public:
  explicit Pinger(std::vector<Registered>& regs) : regs_(regs) {
    thread_ = std::thread([this] {
      auto next = Clock::now() + relay::kPingInterval;
      for (long i = 0; i < 100'000'000 && !stop_; ++i) {
        if (Clock::now() >= next) {
          relay::ctrl ping;
          ping.Op = "ping";
          for (auto& r : regs_) {
            if (stop_) break;
            (void)r.conn->SetWriteDeadline(base::Clock::now() + 5s);
            if (!relay::writeCtrl(*r.conn, ping)) ++lost_;
          }
          next += relay::kPingInterval;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Pinger() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t WriteFailures() const { return lost_; }

 private:
  std::vector<Registered>& regs_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> lost_{0};
  std::thread thread_;
};

// A viewer joined through the relay to one of our agents.
struct Pair {
  net::StreamPtr viewer, agent;
  std::atomic<std::uint64_t> toAgent{0}, toViewer{0};  // bytes received at each end
};

// Joins a viewer to agent `reg` the way both programs do: relay::ConnectOn on the viewer side,
// the "incoming" notice read on the registration and relay::Open on the agent side.
base::Result<std::unique_ptr<Pair>> join(const RelayTarget& t, const std::string& source, Registered& reg) {
  auto dialed = dialFrom(t, source);
  if (!dialed) return base::Fail(dialed.error().Wrap("visionneuse : "));
  base::Result<net::StreamPtr> viewerSide = base::Fail("pas de réponse");
  std::thread v([&] { viewerSide = relay::ConnectOn(t.ep, std::move(*dialed), reg.id); });
  relay::Incoming in;
  in.Relay = t.ep;
  (void)reg.conn->SetReadDeadline(base::Clock::now() + 15s);
  base::Error why("aucune annonce");
  for (int i = 0; i < 50 && in.Token.empty(); ++i) {
    auto m = relay::readCtrl(*reg.conn);
    if (!m) {
      why = m.error();
      break;
    }
    if (m->Op == "incoming") {
      in.Token = m->Token;
      in.From = m->From;
    }
  }
  (void)reg.conn->SetReadDeadline(base::kNoDeadline);
  base::Result<net::StreamPtr> agentSide = base::Fail(why);
  if (!in.Token.empty()) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
    agentSide = relay::Open(in, ctx);
  }
  v.join();
  if (!agentSide) {
    if (viewerSide) (void)(*viewerSide)->Close();
    return base::Fail(agentSide.error().Wrap("agent : "));
  }
  if (!viewerSide) {
    (void)(*agentSide)->Close();
    return base::Fail(viewerSide.error().Wrap("visionneuse : "));
  }
  auto p = std::make_unique<Pair>();
  p->viewer = std::move(*viewerSide);
  p->agent = std::move(*agentSide);
  return p;
}

// ---- a hostile key holder ----
//
// The access key is in every install code, so anyone who has one can speak to the relay. With
// -attack, one such peer works against the relay from addresses of its own while the load
// runs (it starts first and has the relay at its limits before the load begins):
//   registrations  registers throw-away machines from 127.0.0.66 as fast as it can, up to 20,000
//   pending        registers 64 machines from 127.0.0.66 that never answer, and keeps 16 viewers
//                  waiting on each (1024): 20 per machine ask, a refused one asks again after 1 s
//   joined         registers one machine from 127.0.0.66 that answers its own viewers from there
//                  and keeps up to 1024 joined pairs that carry nothing, rejoining when one closes
//   halfopen       keeps 64 TCP connections that never speak from each of 127.0.0.101 … .108
//                  (512), reconnecting each one 100 ms after the relay closes it
struct AttackStats {
  std::atomic<long> held{0};      // what it holds now (registrations, waiting viewers, pairs, sockets)
  std::atomic<long> peak{0};
  std::atomic<long> taken{0};     // every success
  std::atomic<long> refused{0};   // every refusal or closed connection
  std::mutex mu;
  std::map<std::string, long> why;

  void Enter() {
    long h = ++held;
    for (long p = peak.load(); h > p && !peak.compare_exchange_weak(p, h);) {
    }
  }
  void Hold() {
    Enter();
    ++taken;
  }
  void Refused(const std::string& msg) {
    ++refused;
    std::lock_guard l(mu);
    if (why.size() < 20 || why.contains(msg)) ++why[msg];
  }
};

class Attack {
 public:
  // A refused viewer or machine asks again after this: the attacker wants its places back, not
  // to spend the relay's processors on handshakes (another attack, which the unauthenticated
  // share bounds).
  static constexpr std::chrono::seconds kRetry{5};

  Attack(std::string kind, const RelayTarget& t) : kind_(std::move(kind)), t_(t) {}
  ~Attack() { Stop(); }

  // Descriptors it may need (in its process, and in the relay).
  static long FDs(const std::string& kind) {
    if (kind == "registrations") return 20000 + 256;
    if (kind == "pending") return 64 + 64 * 20 + 256;
    if (kind == "joined") return 1 + 2 * 1024 + 256;
    if (kind == "halfopen") return 512 + 64;
    return 0;
  }

  void Start() {
    if (kind_ == "registrations") {
      for (int w = 0; w < 16; ++w) threads_.emplace_back([this] { registrations(); });
      threads_.emplace_back([this] { pingAll(); });
    } else if (kind_ == "pending") {
      pendingSetup();
      // 20 viewers per machine where 16 may wait: the refused ones take the places that
      // expiring tokens give back, so the table stays full.
      for (int i = 0; i < 64 * 20 && !stop_; ++i) threads_.emplace_back([this, i] { waitingViewer(i % 64); });
    } else if (kind_ == "joined") {
      joinedSetup();
      threads_.emplace_back([this] { answerOwnNotices(); });
      for (int i = 0; i < 1024 && !stop_; ++i) threads_.emplace_back([this] { idleViewer(); });
    } else if (kind_ == "halfopen") {
      for (int a = 0; a < 8; ++a) threads_.emplace_back([this, a] { halfOpen(fmt::format("127.0.0.{}", 101 + a)); });
    }
  }

  // Waits until the relay stops giving it more (refusals come, or it holds all it wants and
  // nothing more changes for 2 s), at most `limit`.
  void AwaitSaturation(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    long last = -1;
    auto stableSince = Clock::now();
    while (Clock::now() < until) {
      std::this_thread::sleep_for(200ms);
      long h = stats_.held;
      if (h != last) {
        last = h;
        stableSince = Clock::now();
      } else if (h > 0 && Clock::now() - stableSince > 2 * kRetry) {
        return;
      }
    }
  }

  void Stop() {
    stop_ = true;
    {
      std::lock_guard l(mu_);
      for (auto& r : regs_) (void)r.conn->Close();
      for (auto& c : live_) (void)c->Close();
    }
    for (auto& th : threads_) th.join();
    threads_.clear();
  }

  AttackStats& Stats() { return stats_; }

  std::string Report() {
    std::string out = fmt::format("attaque {} : détient {} (au plus {}), {} obtenus, {} refus", kind_, stats_.held.load(),
                                  stats_.peak.load(), stats_.taken.load(), stats_.refused.load());
    std::lock_guard l(stats_.mu);
    for (auto& [msg, n] : stats_.why) out += fmt::format("\n  refus × {} : {}", n, msg);
    return out;
  }

 private:
  static constexpr const char* kSource = "127.0.0.66";

  void pause(std::chrono::milliseconds d) {
    for (auto until = Clock::now() + d; Clock::now() < until && !stop_;) std::this_thread::sleep_for(50ms);
  }

  // Throw-away machines, one registration after the other on each worker.
  void registrations() {
    for (int i = 0; i < 100'000 && !stop_; ++i) {
      if (stats_.taken >= 20000) return;
      auto kp = secure::GenerateKeypair();
      if (!kp) continue;
      auto c = registerAgent(t_, kSource, *kp);
      if (!c) {
        stats_.Refused(c.error().Message());
        // Refused: try again a little later, as a persistent attacker would.
        pause(kRetry);
        continue;
      }
      stats_.Hold();
      std::lock_guard l(mu_);
      if (stop_) {
        (void)(*c)->Close();
        return;
      }
      regs_.push_back({std::move(*c), secure::Fingerprint(kp->Public)});
    }
  }

  // Keeps the throw-away machines registered: a ping every 25 s, as agents do.
  void pingAll() {
    auto next = Clock::now() + relay::kPingInterval;
    for (long i = 0; i < 100'000'000 && !stop_; ++i) {
      std::this_thread::sleep_for(100ms);
      if (Clock::now() < next) continue;
      next += relay::kPingInterval;
      relay::ctrl ping;
      ping.Op = "ping";
      std::vector<net::Stream*> conns;
      {
        std::lock_guard l(mu_);
        for (auto& r : regs_) conns.push_back(r.conn.get());
      }
      for (auto* c : conns) {
        if (stop_) return;
        (void)c->SetWriteDeadline(base::Clock::now() + 5s);
        (void)relay::writeCtrl(*c, ping);
      }
    }
  }

  // Registers `n` machines of its own and reads their notices (so the relay never finds them
  // deaf), pinging every 25 s.
  void ownMachines(int n) {
    for (int i = 0; i < n && !stop_; ++i) {
      auto kp = secure::GenerateKeypair();
      if (!kp) continue;
      auto c = registerAgent(t_, kSource, *kp);
      if (!c) {
        stats_.Refused("enregistrement : " + c.error().Message());
        continue;
      }
      std::lock_guard l(mu_);
      regs_.push_back({std::move(*c), secure::Fingerprint(kp->Public)});
    }
  }

  void pendingSetup() {
    ownMachines(64);
    std::lock_guard l(mu_);
    for (std::size_t i = 0; i < regs_.size(); ++i) {
      threads_.emplace_back([this, i] { drainNotices(i, false); });
    }
  }

  // Reads what the relay sends machine `i`; with `answer`, opens the data connection of every
  // notice from our own address and keeps it.
  void drainNotices(std::size_t i, bool answer) {
    net::Stream* reg;
    {
      std::lock_guard l(mu_);
      reg = regs_[i].conn.get();
    }
    auto lastPing = Clock::now();
    for (long n = 0; n < 100'000'000 && !stop_; ++n) {
      (void)reg->SetReadDeadline(base::Clock::now() + 1s);
      auto m = relay::readCtrl(*reg);
      if (Clock::now() - lastPing > relay::kPingInterval) {
        relay::ctrl ping;
        ping.Op = "ping";
        (void)reg->SetWriteDeadline(base::Clock::now() + 5s);
        (void)relay::writeCtrl(*reg, ping);
        lastPing = Clock::now();
      }
      if (!m) {
        if (m.error().Is(base::ErrorKind::timeout)) continue;
        if (!stop_) stats_.Refused("enregistrement perdu : " + m.error().Message());
        return;
      }
      if (!answer || m->Op != "incoming") continue;
      auto d = dialFrom(t_, kSource);
      if (!d) continue;
      relay::ctrl data;
      data.Op = "data";
      data.Key = t_.ep.Key;
      data.Token = m->Token;
      (void)(*d)->SetDeadline(base::Clock::now() + 15s);
      auto ok = exchange(**d, data);
      if (!ok || ok->Op != "ok") continue;  // the viewer's side counts the refusal
      (void)(*d)->SetDeadline(base::kNoDeadline);
      std::lock_guard l(mu_);
      live_.push_back(std::move(*d));
    }
  }

  // A viewer that asks for one of our silent machines and, once the relay answers (its token
  // expired, or it was refused), asks again.
  void waitingViewer(int machine) {
    std::string id;
    {
      std::lock_guard l(mu_);
      if (regs_.empty()) return;
      id = regs_[static_cast<std::size_t>(machine) % regs_.size()].id;
    }
    for (long i = 0; i < 1'000'000 && !stop_; ++i) {
      auto c = dialFrom(t_, kSource);
      if (!c) {
        stats_.Refused(c.error().Message());
        pause(kRetry);
        continue;
      }
      relay::ctrl m;
      m.Op = "connect";
      m.Key = t_.ep.Key;
      m.ID = id;
      m.V = relay::kProtocolVersion;
      (void)(*c)->SetDeadline(base::Clock::now() + 30s);
      if (!relay::writeCtrl(**c, m)) continue;
      // A refusal comes at once; without an answer after a second it waits for its machine.
      bool waiting = false;
      auto r = readPatiently(**c, [&] {
        waiting = true;
        stats_.Hold();
      });
      if (waiting) --stats_.held;
      // Gone at once, so that the relay does not keep a refused connection among ours.
      (void)(*c)->Close();
      if (!r || r->Msg.find("n'a pas répondu") == std::string::npos) {
        if (!stop_) stats_.Refused(r ? r->Msg : r.error().Message());
        pause(1s);
      }
    }
  }

  // A control message, or the stream's end; `waiting` is called once nothing has come for a
  // second. Gives up when the attack stops.
  template <typename F>
  base::Result<relay::ctrl> readPatiently(net::Stream& s, F waiting) {
    for (int i = 0; i < 120 && !stop_; ++i) {
      if (i == 2) waiting();
      (void)s.SetReadDeadline(base::Clock::now() + 500ms);
      std::uint8_t hdr[2];
      auto n = net::ReadFull(s, hdr);
      if (!n && n.error().Is(base::ErrorKind::timeout)) continue;
      if (!n) return base::Fail(n.error());
      std::size_t len = (std::size_t{hdr[0]} << 8) | hdr[1];
      if (len > relay::kMaxCtrl) return base::Fail("message de contrôle trop long");
      std::string body(len, '\0');
      (void)s.SetReadDeadline(base::Clock::now() + 5s);
      auto b = net::ReadFull(s, std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
      if (!b) return base::Fail(b.error());
      return relay::decodeCtrl(body);
    }
    return base::Fail("arrêt");
  }

  void joinedSetup() { ownMachines(1); }

  void answerOwnNotices() {
    {
      std::lock_guard l(mu_);
      if (regs_.empty()) return;
    }
    drainNotices(0, true);
  }

  // A viewer of our own machine that, once joined, says nothing until the relay closes the
  // pair, then joins again.
  void idleViewer() {
    std::string id;
    {
      std::lock_guard l(mu_);
      if (regs_.empty()) return;
      id = regs_[0].id;
    }
    for (long i = 0; i < 1'000'000 && !stop_; ++i) {
      auto c = dialFrom(t_, kSource);
      if (!c) {
        stats_.Refused(c.error().Message());
        pause(kRetry);
        continue;
      }
      auto v = relay::ConnectOn(t_.ep, std::move(*c), id);
      if (!v) {
        stats_.Refused(v.error().Message());
        pause(kRetry);
        continue;
      }
      stats_.Hold();
      net::Stream& s = **v;
      std::uint8_t buf[256];
      for (int k = 0; k < 10'000'000 && !stop_; ++k) {
        (void)s.SetReadDeadline(base::Clock::now() + 500ms);
        auto n = s.Read(buf);
        if (!n && n.error().Is(base::ErrorKind::timeout)) continue;
        if (!n) break;
      }
      --stats_.held;
      if (!stop_) stats_.Refused("paire fermée par le relais");
      (void)s.Close();
    }
  }

  // 64 connections from `source` that never say a word, each one reopened 100 ms after the
  // relay closes it.
  void halfOpen(const std::string& source) {
    struct Slot {
      int fd = -1;
      Clock::time_point opened{};
    };
    std::vector<Slot> slots(64);
    auto open = [&](Slot& s) {
      s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (s.fd < 0) return;
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
      if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0 ||
          (::connect(s.fd, reinterpret_cast<const sockaddr*>(&t_.addr), sizeof t_.addr) != 0 && errno != EINPROGRESS)) {
        ::close(s.fd);
        s.fd = -1;
        return;
      }
      s.opened = Clock::now();
      stats_.Hold();
    };
    for (auto& s : slots) open(s);
    std::vector<pollfd> pf(slots.size());
    for (long i = 0; i < 100'000'000 && !stop_; ++i) {
      for (std::size_t k = 0; k < slots.size(); ++k) pf[k] = {slots[k].fd, POLLIN, 0};
      ::poll(pf.data(), pf.size(), 20);
      for (std::size_t k = 0; k < slots.size(); ++k) {
        Slot& s = slots[k];
        if (s.fd >= 0 && (pf[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          // The relay closed it (it never sends a byte to a connection that said nothing).
          ::close(s.fd);
          s.fd = -1;
          --stats_.held;
          stats_.Refused(Clock::now() - s.opened < 1s ? "fermée aussitôt" : "fermée après attente");
        }
        if (s.fd < 0 && Clock::now() - s.opened >= 100ms) open(s);
      }
    }
    for (auto& s : slots) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }

  const std::string kind_;
  const RelayTarget& t_;
  std::atomic<bool> stop_{false};
  AttackStats stats_;
  std::mutex mu_;
  std::vector<Registered> regs_;
  std::vector<net::StreamPtr> live_;
  std::vector<std::thread> threads_;
};

// The attacker runs in a process of its own (forked before this one starts any thread), as it
// would on another machine: its descriptors do not count against ours. It reports once the
// relay is at its limits for it, and again when asked.
class AttackProcess {
 public:
  AttackProcess(const std::string& kind, const RelayTarget& t) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) die("pipe");
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      (void)bench::RaiseFDLimit(Attack::FDs(kind) + 64);
      Attack a(kind, t);
      a.Start();
      a.AwaitSaturation(120s);
      say(up[1], a.Report());
      char c;
      (void)!::read(down[0], &c, 1);  // the parent asks, or is gone
      say(up[1], a.Report());
      a.Stop();
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = ::fdopen(up[0], "r");
    to_ = down[1];
  }
  ~AttackProcess() { Stop(); }

  // The next report (blocks until the child sends it).
  std::string Report() {
    if (!asked_) {
      asked_ = true;
      return next();
    }
    char c = 'r';
    (void)!::write(to_, &c, 1);
    return next();
  }
  void Stop() {
    if (pid_ <= 0) return;
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    if (from_ != nullptr) std::fclose(from_);
    from_ = nullptr;
  }

 private:
  static void say(int fd, const std::string& text) {
    std::string s = text + "\n.\n";
    (void)!::write(fd, s.data(), s.size());
  }
  std::string next() {
    std::string out;
    char line[4096];
    for (int i = 0; i < 1000 && from_ != nullptr && std::fgets(line, sizeof line, from_) != nullptr; ++i) {
      if (std::strcmp(line, ".\n") == 0) break;
      out += line;
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  pid_t pid_ = -1;
  FILE* from_ = nullptr;
  int to_ = -1;
  bool asked_ = false;
};

// The relay program from its folder, listening on a free loopback port.
struct RelayProgram {
  std::unique_ptr<bench::Process> proc;
  std::string addr, log;
};

RelayProgram startRelay(const std::string& bin, const std::string& dir) {
  RelayProgram r;
  r.log = dir + "/relay.log";
  std::string why;
  r.proc = bench::Process::Start({bin, "run", "-config", dir, "-listen", "127.0.0.1:0"}, r.log, &why);
  if (!r.proc) die("relais : " + why);
  const std::string mark = "relais à l'écoute sur ";
  for (int i = 0; i < 200 && r.addr.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    auto text = bench::ReadFile(r.log);
    auto at = text.find(mark);
    if (at == std::string::npos) continue;
    auto end = text.find_first_of(" \n", at + mark.size());
    if (end != std::string::npos) r.addr = text.substr(at + mark.size(), end - at - mark.size());
  }
  if (r.addr.empty()) die("le relais n'écoute pas : " + bench::ReadFile(r.log));
  return r;
}

// The relay's log lines grouped by their text, digits, identifiers and addresses blanked out.
void summarizeLog(const std::string& path) {
  bench::PrintLogSummary("journal du relais", bench::ReadFile(path), 10, [](std::string& line) {
    // "machine <id> enregistrée (<addr>)": identifiers and addresses vary, the words do not.
    if (auto m = line.find("machine "); m != std::string::npos) {
      auto sp = line.find(' ', m + 8);
      line.replace(m + 8, sp == std::string::npos ? std::string::npos : sp - m - 8, "<id>");
    }
    if (auto m = line.find("session "); m != std::string::npos) {
      auto sp = line.find(' ', m + 8);
      line.replace(m + 8, sp == std::string::npos ? std::string::npos : sp - m - 8, "<id>");
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t agents = 10000, sessions = 100;
  int seconds = 10, workers = 32, sources = 8;
  std::string attackKind;
  std::string relayBin = LV_RELAY_BIN;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("valeur manquante après " + a);
      return argv[++i];
    };
    if (a == "-agents") agents = std::strtoul(next().c_str(), nullptr, 10);
    else if (a == "-sessions") sessions = std::strtoul(next().c_str(), nullptr, 10);
    else if (a == "-seconds") seconds = std::max(1, std::atoi(next().c_str()));
    else if (a == "-workers") workers = std::clamp(std::atoi(next().c_str()), 1, 256);
    else if (a == "-sources") sources = std::clamp(std::atoi(next().c_str()), 1, 200);
    else if (a == "-attack") attackKind = next();
    else if (a == "-relay") relayBin = next();
    else die("option inconnue : " + a);
  }
  sessions = std::min(sessions, agents);
  if (!attackKind.empty() && Attack::FDs(attackKind) == 0) die("attaque inconnue : " + attackKind);
  std::signal(SIGPIPE, SIG_IGN);

  // Each registration holds a descriptor here and one in the relay (which inherits the
  // limit); each session two on each side.
  const long need = static_cast<long>(agents + 2 * sessions) + 256;
  const long limit = bench::RaiseFDLimit(need);
  if (limit < need) die(fmt::format("limite de descripteurs {} < {} nécessaires", limit, need));

  auto tmp = std::filesystem::temp_directory_path() / fmt::format("lv-relay-load-{}", ::getpid());
  auto folder = relayserver::InitFolder(tmp.string(), "127.0.0.1:21117");
  if (!folder) die("init : " + folder.error().Message());
  auto pin = relayserver::PinOf(*folder);
  if (!pin) die("empreinte : " + pin.error().Message());
  RelayProgram rp = startRelay(relayBin, tmp.string());
  const pid_t rpid = rp.proc->Pid();

  RelayTarget t;
  t.ep.Addr = rp.addr;
  t.ep.Pin = *pin;  // "sha256/<hex>", as the connection string gives it
  t.ep.Key = folder->AccessKey;
  {
    std::string host, port;
    net::SplitHostPort(rp.addr, host, port);
    t.addr.sin_family = AF_INET;
    t.addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    ::inet_pton(AF_INET, host.c_str(), &t.addr.sin_addr);
  }

  const int perSource = (workers + sources - 1) / sources;
  std::printf("lumivantor-relay sur %s (TLS) ; limite de descripteurs %ld (héritée par le relais)\n", rp.addr.c_str(), limit);
  std::printf("%zu agents simulés enregistrés par %d workers, un enregistrement à la fois chacun, depuis %d adresses "
              "(127.0.0.11…) : au plus %d connexions non authentifiées à la fois, %d par adresse\n",
              agents, workers, sources, workers, perSource);
  std::this_thread::sleep_for(300ms);
  const bench::Usage empty = bench::ReadUsage(rpid);
  std::printf("relais à vide          : %s\n", bench::FormatUsage(empty).c_str());
  std::fflush(stdout);

  std::unique_ptr<AttackProcess> attack;
  if (!attackKind.empty()) {
    const auto a0 = Clock::now();
    attack = std::make_unique<AttackProcess>(attackKind, t);
    const std::string first = attack->Report();
    std::printf("avant la charge (%.1f s après son début) : %s\n", secondsSince(a0), first.c_str());
    std::printf("relais sous l'attaque  : %s\n", bench::FormatUsage(bench::ReadUsage(rpid)).c_str());
    std::fflush(stdout);
  }

  const double cpu0 = bench::CPUSeconds(rpid);
  RegistrationRun reg = registerMany(t, agents, workers, sources);
  const double regCPU = bench::CPUSeconds(rpid) - cpu0;
  std::printf("enregistrés : %zu sur %zu en %.1f s (%.0f/s) ; latence d'un enregistrement : médiane %.1f ms, "
              "99e centile %.1f ms, max %.1f ms ; CPU du relais %.1f s (%.2f ms par enregistrement)\n",
              reg.agents.size(), agents, reg.seconds, static_cast<double>(reg.agents.size()) / reg.seconds,
              percentile(reg.latencyMs, 0.5), percentile(reg.latencyMs, 0.99), percentile(reg.latencyMs, 1.0), regCPU,
              reg.agents.empty() ? 0.0 : 1000 * regCPU / static_cast<double>(reg.agents.size()));
  for (auto& [msg, n] : reg.failures) std::printf("  échec × %d : %s\n", n, msg.c_str());
  std::fflush(stdout);
  Pinger pinger(reg.agents);

  // Does the relay really hold them? It answers for each identifier it has registered.
  std::vector<std::string> ids;
  for (auto& r : reg.agents) ids.push_back(r.id);
  std::size_t present = 0;
  {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 120s);
    const auto p0 = Clock::now();
    auto pr = relay::Presence(t.ep, ctx, ids);
    if (!pr) {
      std::printf("présence : %s\n", pr.error().Message().c_str());
    } else {
      for (auto& [id, on] : *pr) present += on;
      std::printf("présence : le relais déclare %zu machines enregistrées sur %zu demandées (%.1f s pour %zu requêtes)\n",
                  present, ids.size(), secondsSince(p0), (ids.size() + relay::kPresenceBatch - 1) / relay::kPresenceBatch);
    }
  }
  std::this_thread::sleep_for(1s);
  const bench::Usage held = bench::ReadUsage(rpid);
  std::printf("relais, %zu enregistrés : %s   (%.1f Kio par enregistrement au-delà du relais à vide)\n",
              reg.agents.size(), bench::FormatUsage(held).c_str(),
              reg.agents.empty() ? 0.0 : static_cast<double>(held.rssKiB - empty.rssKiB) / static_cast<double>(reg.agents.size()));
  std::fflush(stdout);

  // The sessions, joined one after the other from 127.0.0.1.
  sessions = std::min(sessions, reg.agents.size());
  std::vector<std::unique_ptr<Pair>> pairs;
  std::map<std::string, int> joinFailures;
  std::vector<double> joinMs;
  const auto j0 = Clock::now();
  for (std::size_t i = 0; i < sessions && secondsSince(j0) < 300; ++i) {
    const auto p0 = Clock::now();
    auto p = join(t, "127.0.0.1", reg.agents[i]);
    if (!p) {
      ++joinFailures[p.error().Message()];
      continue;
    }
    joinMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
    pairs.push_back(std::move(*p));
  }
  std::printf("sessions jointes à travers le relais : %zu sur %zu en %.1f s ; latence d'une jonction : médiane %.1f ms, "
              "99e centile %.1f ms, max %.1f ms\n",
              pairs.size(), sessions, secondsSince(j0), percentile(joinMs, 0.5), percentile(joinMs, 0.99),
              percentile(joinMs, 1.0));
  for (auto& [msg, n] : joinFailures) std::printf("  échec × %d : %s\n", n, msg.c_str());
  std::fflush(stdout);

  // Every pair pushes 64 KiB writes both ways; four threads per pair (a writer and a reader at
  // each end).
  std::atomic<bool> stop{false};
  std::atomic<long> writeErrors{0}, readErrors{0};
  std::vector<std::thread> movers;
  static std::vector<std::uint8_t> chunk(64 * 1024, 0xA5);
  auto writer = [&](net::Stream& s) {
    for (long i = 0; i < 1'000'000'000 && !stop; ++i) {
      (void)s.SetWriteDeadline(base::Clock::now() + 10s);
      if (!s.Write(chunk)) {
        if (!stop) ++writeErrors;
        return;
      }
    }
  };
  auto reader = [&](net::Stream& s, std::atomic<std::uint64_t>& count) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (long i = 0; i < 1'000'000'000 && !stop; ++i) {
      (void)s.SetReadDeadline(base::Clock::now() + 10s);
      auto n = s.Read(buf);
      if (!n) {
        if (!stop) ++readErrors;
        return;
      }
      count += *n;
    }
  };
  bench::PeakWatch peak(rpid, 200ms);
  for (auto& p : pairs) {
    movers.emplace_back(writer, std::ref(*p->viewer));
    movers.emplace_back(reader, std::ref(*p->agent), std::ref(p->toAgent));
    movers.emplace_back(writer, std::ref(*p->agent));
    movers.emplace_back(reader, std::ref(*p->viewer), std::ref(p->toViewer));
  }
  // One second to get going, then the measured window.
  std::this_thread::sleep_for(1s);
  std::vector<std::uint64_t> start(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) start[i] = pairs[i]->toAgent + pairs[i]->toViewer;
  const double relayCPU0 = bench::CPUSeconds(rpid), ownCPU0 = processCPU();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double window = secondsSince(w0);
  std::vector<double> rates;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::uint64_t d = pairs[i]->toAgent + pairs[i]->toViewer - start[i];
    total += d;
    rates.push_back(static_cast<double>(d) / 1e6 / window);
  }
  const double relayCPU = bench::CPUSeconds(rpid) - relayCPU0, ownCPU = processCPU() - ownCPU0;
  const bench::Usage during = peak.Peak();
  stop = true;
  for (auto& p : pairs) {
    (void)p->viewer->Close();
    (void)p->agent->Close();
  }
  for (auto& m : movers) m.join();
  peak.Stop();

  if (!pairs.empty()) {
    std::printf("transfert sur %zu sessions simultanées, %.1f s, les deux sens : total %.1f Mo/s ; par session "
                "min %.2f, médiane %.2f, max %.2f Mo/s\n",
                pairs.size(), window, static_cast<double>(total) / 1e6 / window, percentile(rates, 0),
                percentile(rates, 0.5), percentile(rates, 1.0));
    std::printf("  CPU pendant la mesure : relais %.0f %%, ce processus (les deux bouts TLS de chaque session) %.0f %% "
                "(machine de %u cœurs, partagée)\n",
                100 * relayCPU / window, 100 * ownCPU / window, std::thread::hardware_concurrency());
    std::printf("  erreurs pendant la mesure : %ld en écriture, %ld en lecture\n", writeErrors.load(), readErrors.load());
  }
  std::printf("relais au plus fort des sessions : %s\n", bench::FormatUsage(during).c_str());
  std::fflush(stdout);

  if (attack) {
    std::printf("à la fin de la charge : %s\n", attack->Report().c_str());
    attack->Stop();
  }
  pinger.Stop();
  std::printf("pings d'agents refusés par le relais (enregistrements perdus) : %zu\n", pinger.WriteFailures());
  pairs.clear();
  for (auto& r : reg.agents) (void)r.conn->Close();
  const std::size_t count = reg.agents.size();
  reg.agents.clear();
  bench::Usage after{};
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(250ms);
    after = bench::ReadUsage(rpid);
    if (after.fds <= empty.fds + 2) break;
  }
  std::printf("relais après la fermeture des %zu enregistrements : %s\n", count, bench::FormatUsage(after).c_str());
  std::fflush(stdout);
  rp.proc->Stop();
  summarizeLog(rp.log);
  std::filesystem::remove_all(tmp);
  return present == agents ? 0 : 1;
}
