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
// Usage: relay_load [-agents N] [-sessions S] [-seconds T] [-workers W] [-sources K]
//   defaults: N = 10000, S = 100, T = 10, W = 32, K = 8
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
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

// The relay program from its folder, listening on a free loopback port.
struct RelayProgram {
  std::unique_ptr<bench::Process> proc;
  std::string addr, log;
};

RelayProgram startRelay(const std::string& dir) {
  RelayProgram r;
  r.log = dir + "/relay.log";
  std::string why;
  r.proc = bench::Process::Start({LV_RELAY_BIN, "run", "-config", dir, "-listen", "127.0.0.1:0"}, r.log, &why);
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
    else die("option inconnue : " + a);
  }
  sessions = std::min(sessions, agents);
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
  RelayProgram rp = startRelay(tmp.string());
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
  const auto j0 = Clock::now();
  for (std::size_t i = 0; i < sessions && secondsSince(j0) < 300; ++i) {
    auto p = join(t, "127.0.0.1", reg.agents[i]);
    if (!p) {
      ++joinFailures[p.error().Message()];
      continue;
    }
    pairs.push_back(std::move(*p));
  }
  std::printf("sessions jointes à travers le relais : %zu sur %zu en %.1f s\n", pairs.size(), sessions, secondsSince(j0));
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
