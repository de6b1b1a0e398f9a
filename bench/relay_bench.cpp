// What the relay costs, measured against what the machine does without it:
//  1. forwarding: bytes per second from a viewer to an agent joined through the relay, against
//     the same streams connected directly over loopback, in the same run (plain TCP and TLS);
//  2. registrations held: N simulated agents register (TLS, proof of key) on the real
//     lumivantor-relay program and ping it; the program's resident memory and threads are read
//     from /proc and divided by N. N grows until a registration fails or the descriptor limit
//     is reached.
//
// Usage: relay_bench [-mb MiB per round] [-rounds R] [-only tcp|tls] [-hold SECONDS] [-max N]
//        [-skip-forward] [-skip-registrations]
#include <signal.h>
#include <csignal>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/relay/proof.h"
#include "internal/relay/tlsutil.h"
#include "internal/relay/wire.h"
#include "internal/relayserver/config.h"
#include "internal/relayserver/server.h"
#include "internal/secure/identity.h"

// Compares moving the same bytes over a direct loopback connection and through a relay run inside
// this process, then launches the real relay program once per size N and divides its memory growth
// by the registrations held. Both halves use one small protocol client: dial opens a connection,
// registerAgent proves a key over it, and join needs such a live registration because the relay
// announces viewers on that stream. Setup errors end the program through die, whereas a failed
// registration only ends the series and is noted in its table row.
extern char** environ;

namespace {

using namespace lv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limits each TLS handshake and each question-and-answer exchange, not the bulk transfers, which
// run without a deadline.
constexpr auto kBound = std::chrono::seconds(30);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_bench : %s\n", what.c_str());
  std::exit(1);
}

// Moves the value out, so it also works for move-only results such as streams. die does not
// return, so the caller has a value whenever this comes back.
template <typename T>
T must(base::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{} : {}", what, r.error().Message()));
  return std::move(*r);
}

void must(const base::Status& s, const char* what) {
  if (!s) die(fmt::format("{} : {}", what, s.error().Message()));
}

// ---- client side of the protocol ----

struct Target {
  std::string addr;
  std::string pin;  // empty: plain TCP
  // Sent as Key in every opening message: agent, connect, data and presence.
  std::string key;
};

// An empty pin returns the raw TCP stream; otherwise the stream is handed out only once its
// certificate matches the pin.
base::Result<net::StreamPtr> dial(const Target& t) {
  auto c = net::DialTCP(base::Context::Background(), t.addr, 10s);
  if (!c) return base::Fail(c.error());
  if (t.pin.empty()) return std::move(*c);
  net::TLSClientOptions o;
  // Ordinary certificate verification is off because checkPin below takes its place. Removing that
  // check would leave the relay's identity unverified.
  o.verify = false;
  auto s = net::TLSClient(std::move(*c), o, base::Context::Background(), Clock::now() + kBound);
  if (!s) return base::Fail(s.error());
  if (auto p = relay::checkPin(**s, relay::normalizePin(t.pin)); !p) return base::Fail(p.error());
  return net::StreamPtr(std::move(*s));
}

// One deadline covers both the write and the answer, then is lifted. Registrations stay open for
// the whole hold time and data streams carry long transfers, so a deadline left in place would cut
// them off. After a failed write the deadline stays, and callers drop the stream.
base::Result<relay::ctrl> exchange(net::Stream& s, const relay::ctrl& m) {
  (void)s.SetDeadline(Clock::now() + kBound);
  if (auto w = relay::writeCtrl(s, m); !w) return base::Fail(w.error());
  auto r = relay::readCtrl(s);
  (void)s.SetDeadline(base::kNoDeadline);
  return r;
}

// Two exchanges on one connection: agent is answered by challenge, proof by registered. The same
// stream is returned open, since incoming notices are read from it and pings are written to it.
base::Result<net::StreamPtr> registerAgent(const Target& t, const secure::Keypair& kp) {
  auto c = dial(t);
  if (!c) return c;
  relay::ctrl a;
  a.Op = "agent";
  a.Key = t.key;
  a.Pub = secure::EncodeKey(kp.Public);
  a.V = 1;
  auto ch = exchange(**c, a);
  if (!ch) return base::Fail(ch.error());
  // A refusal arrives as a well-formed message, so the transport check above passes and Op has to
  // be tested as well.
  if (ch->Op != "challenge") return base::Fail("refus : " + ch->Msg);
  auto eph = secure::DecodeKey(ch->Eph);
  auto nonce = secure::DecodeKey(ch->Nonce);
  if (!eph || !nonce) return base::Fail("défi invalide");
  // The secret combines the agent's private key with the relay's ephemeral public key. The MAC
  // made from it over the nonce shows possession of the private key without sending it.
  auto shared = relay::x25519(kp.Private, *eph);
  if (!shared) return base::Fail(shared.error());
  relay::ctrl p;
  p.Op = "proof";
  p.MAC = secure::EncodeKey(relay::proofMAC(*shared, *nonce, kp.Public));
  auto r = exchange(**c, p);
  if (!r) return base::Fail(r.error());
  if (r->Op != "registered") return base::Fail("refus : " + r->Msg);
  return c;
}

// A viewer joined to a registered agent: (viewer side, agent side).
std::pair<net::StreamPtr, net::StreamPtr> join(const Target& t, net::Stream& reg, const std::string& id) {
  auto viewer = must(dial(t), "visionneuse");
  relay::ctrl c;
  c.Op = "connect";
  c.Key = t.key;
  c.ID = id;
  c.V = 1;
  // Written without waiting for the answer: this thread also plays the agent, so using exchange
  // here would wait before the agent's side had been joined. The answer is read at the end.
  must(relay::writeCtrl(*viewer, c), "connect");
  relay::ctrl inc;
  // Messages with another Op on the registration are passed over, up to 100 reads.
  for (int i = 0; i < 100 && inc.Op != "incoming"; ++i) inc = must(relay::readCtrl(reg), "annonce");
  auto agent = must(dial(t), "connexion de données");
  relay::ctrl d;
  d.Op = "data";
  d.Key = t.key;
  // The token from the notice ties this new connection to the waiting viewer.
  d.Token = inc.Token;
  auto ok = must(exchange(*agent, d), "data");
  if (ok.Op != "ok") die("data refusé : " + ok.Msg);
  auto vok = must(relay::readCtrl(*viewer), "réponse à connect");
  if (vok.Op != "ok") die("connect refusé : " + vok.Msg);
  return {std::move(viewer), std::move(agent)};
}

// ---- forwarding ----

// Processor seconds of the whole process so far (clients and, when in process, the relay).
double processCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User and system time are added field by field; no carry is needed. For example 1 s + 1 s and
  // 600000 µs + 700000 µs give 3.3.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// cpu adds up all threads of the process, so it can exceed wall when several cores are busy.
struct Cost {
  double wall = 0, cpu = 0;
};

// Elapsed and processor seconds to move `total` bytes from `w` to `r`.
Cost transfer(net::Stream& w, net::Stream& r, std::size_t total) {
  // Filled once, before the clocks start, and only read afterwards, so preparing data is not part
  // of the measurement.
  static std::vector<std::uint8_t> src(1 << 20, 0x5A);
  std::atomic<bool> failed{false};
  double c0 = processCPU();
  auto t0 = Clock::now();
  // Writing needs its own thread: with a single one, Write would block once the socket buffers
  // were full, with nobody reading.
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < total) {
      // Exactly `total` bytes are sent and read, so the next round on the same streams starts with
      // nothing left over.
      std::size_t n = std::min(src.size(), total - sent);
      if (!w.Write(std::span(src.data(), n))) {
        failed = true;
        return;
      }
      sent += n;
    }
  });
  std::vector<std::uint8_t> buf(1 << 20);
  std::size_t got = 0;
  while (got < total) {
    auto n = r.Read(buf);
    if (!n) {
      failed = true;
      break;
    }
    got += *n;
  }
  // Wall time stops when the last byte has arrived; processor time is read after the join, so it
  // includes all of the writer's work.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  if (failed) die("transfert interrompu");
  return {secs, processCPU() - c0};
}

struct Pair {
  net::StreamPtr a, b;
};

// A null `tls` gives plain TCP. The connecting end goes in `a`, the accepting end in `b`.
Pair directPair(const net::TLSServerConfig* tls) {
  auto l = must(net::Listen("127.0.0.1:0"), "écoute");
  net::StreamPtr accepted;
  std::thread acc([&] { accepted = must(l->Accept(), "accept"); });
  auto c = must(net::DialTCP(base::Context::Background(), l->Addr(), 10s), "connexion");
  acc.join();
  if (tls == nullptr) return {std::move(c), std::move(accepted)};
  net::StreamPtr server;
  // Both ends of a handshake wait for each other, so the server side runs on its own thread.
  // `server` may be used only after the join.
  std::thread hs([&] {
    server = must(net::TLSServer(std::move(accepted), *tls, base::Context::Background(), Clock::now() + kBound),
                  "TLS serveur");
  });
  net::TLSClientOptions o;
  o.verify = false;
  net::StreamPtr client = must(net::TLSClient(std::move(c), o, base::Context::Background(), Clock::now() + kBound),
                               "TLS client");
  hs.join();
  return {std::move(client), std::move(server)};
}

void benchForwarding(std::size_t mib, int rounds, const std::string& only) {
  const std::size_t total = mib << 20;
  auto pem = must(net::GenerateSelfSigned(std::vector<std::string>{"127.0.0.1"}), "certificat");
  auto tls = must(net::TLSServerConfig::FromPEM(pem.certPEM, pem.keyPEM), "configuration TLS");

  std::printf("== Transfert à travers le relais (boucle locale, %zu Mio par mesure, meilleure de %d) ==\n", mib, rounds);
  std::printf("(rapport : débits mesurés ; rapport CPU : processeur par octet du direct sur celui du relais, ce que devient\n"
              " le rapport des débits sur des cœurs libres ; la machine de mesure peut être partagée)\n");
  std::printf("%-6s %14s %14s %8s %12s\n", "mode", "direct (Mo/s)", "relais (Mo/s)", "rapport", "rapport CPU");
  for (bool useTLS : {false, true}) {
    if (!only.empty() && only != (useTLS ? "tls" : "tcp")) continue;
    relayserver::Options o;
    o.AccessKey = "banc";
    o.PlainTCP = !useTLS;
    o.CertPEM = pem.certPEM;
    o.KeyPEM = pem.keyPEM;
    // The relay runs in this process, so processCPU counts its work together with that of both
    // clients.
    relayserver::Server srv(o);
    must(srv.Start("127.0.0.1:0"), "relais");
    // Without TLS the pin is left empty, which is what makes dial stop at plain TCP.
    Target t{fmt::format("127.0.0.1:{}", srv.Port()), useTLS ? "sha256/" + srv.Pin() : "", o.AccessKey};
    auto kp = must(secure::GenerateKeypair(), "clés");
    auto reg = must(registerAgent(t, kp), "enregistrement");
    auto [viewer, agent] = join(t, *reg, secure::Fingerprint(kp.Public));
    Pair direct = directPair(useTLS ? tls.get() : nullptr);

    Cost bestDirect{1e18, 1e18}, bestRelay{1e18, 1e18};
    // Interleaved, so that a busy moment on the machine weighs on both.
    for (int i = 0; i < rounds; ++i) {
      Cost d = transfer(*direct.a, *direct.b, total);
      Cost r = transfer(*viewer, *agent, total);
      // The two minima are taken separately and may come from different rounds.
      bestDirect = {std::min(bestDirect.wall, d.wall), std::min(bestDirect.cpu, d.cpu)};
      bestRelay = {std::min(bestRelay.wall, r.wall), std::min(bestRelay.cpu, r.cpu)};
    }
    // Decimal megabytes: 512 MiB is 536870912 bytes, so 0.5 s gives about 1074 Mo/s.
    double d = static_cast<double>(total) / bestDirect.wall / 1e6;
    double r = static_cast<double>(total) / bestRelay.wall / 1e6;
    // The CPU ratio is direct over relay, so both ratios read alike: 0.5 s direct against 1.0 s
    // relayed prints 0.50, and lower means a costlier relay.
    std::printf("%-6s %14.0f %14.0f %8.2f %12.2f\n", useTLS ? "TLS" : "TCP", d, r, r / d, bestDirect.cpu / bestRelay.cpu);
    std::fflush(stdout);
    (void)viewer->Close();
    (void)agent->Close();
    (void)reg->Close();
    srv.Stop();
  }
}

// ---- registrations held ----

struct ProcInfo {
  long rssKiB = 0;
  long threads = 0;
};

// strtol skips the blanks after the colon and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
// A figure that is not found stays 0.
ProcInfo readProc(pid_t pid) {
  ProcInfo p;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  for (int i = 0; i < 200 && std::getline(in, line); ++i) {
    if (line.starts_with("VmRSS:")) p.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("Threads:")) p.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return p;
}

// The real program, started from its folder; its address read from its first log line.
struct RelayProcess {
  pid_t pid = -1;
  std::string addr;
  FILE* err = nullptr;

  // Returns only once the relay has logged its address, so `addr` can be dialled straight away.
  RelayProcess(const std::string& dir) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard error becomes the pipe, which is how its log reaches this process.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // Port 0 lets the system choose a free port, hence the need to read the address back from the
    // log.
    std::vector<std::string> args{LV_RELAY_BIN, "run", "-config", dir, "-listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    // The pointers refer into `args`, which must be complete before this loop and stay alive until
    // the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, LV_RELAY_BIN, &fa, nullptr, argv.data(), environ) != 0) die("lancement du relais");
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's copy of the write end is closed first; otherwise a relay that died silently
    // would leave fgets waiting instead of giving end of file.
    err = ::fdopen(fds[0], "r");
    char line[1024];
    if (std::fgets(line, sizeof line, err) == nullptr) die("le relais n'a rien dit");
    std::string l = line;
    auto at = l.find("127.0.0.1:");
    if (at == std::string::npos) die("relais : " + l);
    addr = l.substr(at, l.find(' ', at) - at);
    // Its later lines (one per registration) go nowhere, but must not fill the pipe.
    std::thread([f = err] {
      char buf[4096];
      for (long i = 0; i < (1L << 40) && std::fgets(buf, sizeof buf, f) != nullptr; ++i) {
      }
    }).detach();
  }
  // Waiting after the signal reaps the child and ensures that one step's relay is gone before the
  // next starts.
  ~RelayProcess() {
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
  }
};

// Registers `n` agents with `workers` threads; the streams of those that succeeded.
std::vector<net::StreamPtr> registerMany(const Target& t, std::size_t n, int workers, std::string& firstError,
                                         std::vector<std::string>& ids) {
  std::vector<net::StreamPtr> conns(n);
  std::vector<std::string> idv(n);
  // Hands each index to one thread, so `conns` and `idv` are written without a lock; `mu` guards
  // only `firstError`.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::thread> th;
  for (int w = 0; w < workers; ++w) {
    th.emplace_back([&] {
      for (std::size_t i = next++; i < n && !stop; i = next++) {
        auto kp = secure::GenerateKeypair();
        if (!kp) continue;
        auto c = registerAgent(t, *kp);
        if (!c) {
          std::lock_guard l(mu);
          if (firstError.empty()) firstError = c.error().Message();
          // The other workers take no new index but finish the registration in hand, which still
          // counts if it succeeds.
          stop = true;
          return;
        }
        conns[i] = std::move(*c);
        idv[i] = secure::Fingerprint(kp->Public);
      }
    });
  }
  for (auto& x : th) x.join();
  // Closes the gaps left by failures while keeping each stream at the same position as its
  // identifier.
  std::vector<net::StreamPtr> ok;
  for (std::size_t i = 0; i < n; ++i) {
    if (conns[i]) {
      ok.push_back(std::move(conns[i]));
      ids.push_back(std::move(idv[i]));
    }
  }
  return ok;
}

// How many of `ids` the relay reports as registered, asked 100 at a time.
std::size_t countPresent(const Target& t, const std::vector<std::string>& ids) {
  std::size_t present = 0;
  for (std::size_t i = 0; i < ids.size(); i += 100) {
    auto c = must(dial(t), "présence");
    relay::ctrl p;
    p.Op = "presence";
    p.Key = t.key;
    p.V = 1;
    // The last batch is cut to what remains: 250 identifiers are asked as 100, 100 and 50.
    p.IDs.assign(ids.begin() + static_cast<long>(i), ids.begin() + static_cast<long>(std::min(ids.size(), i + 100)));
    auto r = must(exchange(*c, p), "présence");
    present += r.IDs.size();
  }
  return present;
}

void benchRegistrations(double holdSecs, std::size_t maxN) {
  // Each registration holds a descriptor here and one in the relay.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // Keeps 200 descriptors for everything other than registrations. A limit of 1024 leaves 824, so
  // even the first step is not tried; the test avoids wrapping below zero.
  std::size_t fdCeiling = rl.rlim_cur > 200 ? static_cast<std::size_t>(rl.rlim_cur) - 200 : 0;

  auto tmp = std::filesystem::temp_directory_path() / fmt::format("relay-bench-{}", ::getpid());
  auto folder = must(relayserver::InitFolder(tmp.string(), "127.0.0.1:21117"), "init");
  auto pin = must(relayserver::PinOf(folder), "empreinte");

  std::printf("\n== Enregistrements tenus par lumivantor-relay (TLS, preuve de clé, ping toutes les 25 s) ==\n");
  std::printf("limite de descripteurs : %zu par processus\n", static_cast<std::size_t>(rl.rlim_cur));
  std::printf("%8s %10s %12s %12s %8s %10s %s\n", "N", "tenus", "RSS (Mio)", "Kio/enreg.", "threads", "enreg./s",
              "remarque");

  std::vector<std::size_t> steps{1000, 2000, 5000, 10000, 15000, 19500};
  std::size_t largest = 0;
  for (std::size_t n : steps) {
    if (n > maxN) break;
    std::string note;
    if (n > fdCeiling) {
      std::printf("%8zu %10s %12s %12s %8s %10s limite de descripteurs\n", n, "-", "-", "-", "-", "-");
      break;
    }
    // A new process for each step, so that the baseline is an empty relay and not one still
    // holding memory from the previous size.
    RelayProcess relayProc(tmp.string());
    Target t{relayProc.addr, pin, folder.AccessKey};
    std::this_thread::sleep_for(200ms);
    ProcInfo before = readProc(relayProc.pid);
    std::string firstError;
    std::vector<std::string> ids;
    auto t0 = Clock::now();
    auto conns = registerMany(t, n, 4, firstError, ids);
    double regSecs = std::chrono::duration<double>(Clock::now() - t0).count();

    // Hold them, pinging every 25 s as agents do.
    std::atomic<bool> done{false};
    std::thread pinger([&] {
      relay::ctrl ping;
      ping.Op = "ping";
      auto next = Clock::now();
      while (!done) {
        if (Clock::now() >= next) {
          for (auto& c : conns) (void)relay::writeCtrl(*c, ping);
          // Counted from the planned time, not from now, so the time spent writing does not
          // stretch the period.
          next += 25s;
        }
        // Short sleeps let the thread notice `done` soon, rather than after up to 25 s.
        std::this_thread::sleep_for(50ms);
      }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(holdSecs));
    // Read before the presence requests, whose connections would otherwise weigh on the figures.
    ProcInfo after = readProc(relayProc.pid);
    std::size_t present = countPresent(t, ids);
    done = true;
    // The pinger uses `conns` by reference, so it must have ended before the streams are closed.
    pinger.join();

    double rssMiB = static_cast<double>(after.rssKiB) / 1024.0;
    // Growth over the empty relay per stream held: from 8000 to 58000 KiB with 1000 streams gives
    // 50.
    double perKiB = conns.empty() ? 0 : static_cast<double>(after.rssKiB - before.rssKiB) / static_cast<double>(conns.size());
    if (!firstError.empty()) note = "échec : " + firstError;
    std::printf("%8zu %10zu %12.1f %12.1f %8ld %10.0f %s\n", n, present, rssMiB, perKiB, after.threads,
                static_cast<double>(conns.size()) / regSecs, note.c_str());
    std::fflush(stdout);
    for (auto& c : conns) (void)c->Close();
    // Compared with the N asked for, not with the registrations that succeeded, so one failure is
    // enough to end the series.
    if (present == n) largest = n;
    if (present != n) break;
  }
  std::printf("plus grand N tenu en entier : %zu\n", largest);
  std::filesystem::remove_all(tmp);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 512;
  int rounds = 5;
  double hold = 30;
  // Equal to the last step, so by default no size is left out; 12000 would stop after 10000.
  std::size_t maxN = 19500;
  bool forward = true, regs = true;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances `i` past the value, so the loop does not take it for an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("valeur manquante après " + a);
      return argv[++i];
    };
    if (a == "-mb") {
      mib = std::stoul(next());
    } else if (a == "-rounds") {
      rounds = std::stoi(next());
    } else if (a == "-hold") {
      hold = std::stod(next());
    } else if (a == "-max") {
      maxN = std::stoul(next());
    } else if (a == "-only") {
      only = next();
    } else if (a == "-skip-forward") {
      forward = false;
    } else if (a == "-skip-registrations") {
      regs = false;
    } else {
      die("option inconnue : " + a);
    }
  }
  // Writing to a connection closed by the other side then returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  if (forward) benchForwarding(mib, rounds, only);
  if (regs) benchRegistrations(hold, maxN);
  return 0;
}
