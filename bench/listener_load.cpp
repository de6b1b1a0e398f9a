// The agent's direct listener under a crowd: the agent program serves an animated Xvfb on
// loopback while this process holds thousands of idle TCP connections and a few hundred
// handshakes left half done (the first message sent whole or in part, then nothing). With
// the crowd in place an authorized viewer connects and watches the screen. Reports whether
// and how fast the viewer was served, the frames it received, and the agent's threads and
// descriptors before, at the peak of, and after the load.
//
// Usage: listener_load [-idle N] [-half N] [-watch SECONDS] [-patience SECONDS] [-refill]
//   -idle      idle connections (default 2000)
//   -half      half-done handshakes (default 200)
//   -watch     seconds of frames received by the viewer (default 10)
//   -patience  how long the viewer keeps trying to be served (default 60)
//   -refill    reopen, every quarter of a second, up to 128 of the load connections the agent
//              closed
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/procwatch.h"
#include "bench/screenagent.h"
#include "internal/net/tcp.h"
#include "internal/secure/identity.h"
#include "internal/viewer/client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lv::platform::testing::Xvfb;
namespace base = lv::base;
namespace bench = lv::bench;
namespace secure = lv::secure;
namespace viewer = lv::viewer;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "listener_load : %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What a load connection does once connected.
enum class Kind { idle, firstMessage, partialMessage };

// The crowd: its connections, checked and (with refill) reopened by a keeper thread until
// released.
class Crowd {
 public:
  Crowd(const sockaddr_in& to, bool refill) : to_(to), refill_(refill) {}
  ~Crowd() { Release(); }

  // Opens `idle` idle connections and `half` half-done handshakes, the latter spread evenly
  // among the former; returns how many could be opened.
  std::size_t Open(std::size_t idle, std::size_t half) {
    const std::size_t total = idle + half;
    const std::size_t every = half == 0 ? total + 1 : std::max<std::size_t>(1, total / half);
    std::size_t halves = 0;
    std::lock_guard l(mu_);
    for (std::size_t i = 0; i < total; ++i) {
      Kind k = Kind::idle;
      if (halves < half && (i % every == every - 1 || total - i <= half - halves)) {
        k = (halves % 2 == 0) ? Kind::firstMessage : Kind::partialMessage;
        ++halves;
      }
      conns_.push_back({-1, k});
    }
    std::vector<std::size_t> all(conns_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    openMany(all);
    std::size_t n = 0;
    for (auto& c : conns_) n += c.fd >= 0;
    keeper_ = std::thread([this] { keep(); });
    return n;
  }

  // Connections of ours the agent has not closed, by kind.
  struct Count {
    std::size_t idle = 0, half = 0;
  };
  Count Held() {
    std::lock_guard l(mu_);
    check();
    Count c;
    for (auto& x : conns_) {
      if (x.fd < 0) continue;
      if (x.kind == Kind::idle) ++c.idle;
      else ++c.half;
    }
    return c;
  }
  std::size_t ClosedByAgent() const { return closedByAgent_; }
  std::size_t Reopened() const { return reopened_; }
  std::size_t FailedOpens() const { return failedOpens_; }

  void Release() {
    stop_ = true;
    if (keeper_.joinable()) keeper_.join();
    std::lock_guard l(mu_);
    for (auto& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
  }

 private:
  struct Conn {
    int fd;
    Kind kind;
  };

  // Connects the given connections 64 at a time (half the listen backlog: each batch connecting at once, given three
  // seconds), then sends the half-done ones their part of the first handshake message.
  void openMany(const std::vector<std::size_t>& which) {
    for (std::size_t b = 0; b < which.size(); b += 64) {
      std::vector<pollfd> ps;
      std::vector<std::size_t> at;
      for (std::size_t j = b; j < which.size() && j < b + 64; ++j) {
        Conn& c = conns_[which[j]];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
          ++failedOpens_;
          continue;
        }
        if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0 && errno != EINPROGRESS) {
          ::close(c.fd);
          c.fd = -1;
          ++failedOpens_;
          continue;
        }
        ps.push_back({c.fd, POLLOUT, 0});
        at.push_back(which[j]);
      }
      std::vector<bool> ready(ps.size(), false);
      const auto end = Clock::now() + 3s;
      for (int round = 0; round < 10'000 && Clock::now() < end; ++round) {
        std::vector<pollfd> wait;
        std::vector<std::size_t> idx;
        for (std::size_t j = 0; j < ps.size(); ++j) {
          if (!ready[j]) {
            wait.push_back(ps[j]);
            idx.push_back(j);
          }
        }
        if (wait.empty()) break;
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (::poll(wait.data(), wait.size(), std::max(1, left)) <= 0) continue;
        for (std::size_t k = 0; k < wait.size(); ++k) {
          if (wait[k].revents != 0) ready[idx[k]] = true;
        }
      }
      for (std::size_t j = 0; j < ps.size(); ++j) {
        Conn& c = conns_[at[j]];
        int err = 0;
        socklen_t len = sizeof err;
        if (!ready[j] || ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
          ::close(c.fd);
          c.fd = -1;
          ++failedOpens_;
          continue;
        }
        if (c.kind == Kind::idle) continue;
        // The initiator's first handshake message: a 2-byte length, then an ephemeral public
        // key (any 32 bytes will do for a responder that has not yet computed anything with
        // it). Half of them stop in the middle of the key.
        std::uint8_t msg[34] = {0, 32};
        for (int i = 2; i < 34; ++i) msg[i] = static_cast<std::uint8_t>(rng_());
        const std::size_t n = c.kind == Kind::firstMessage ? sizeof msg : 2 + 16;
        (void)::send(c.fd, msg, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }

  // With mu_ held: notes (and closes on our side) the connections the agent has closed, and
  // reads away what it sent on the others (its second handshake message).
  void check() {
    std::vector<pollfd> ps;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      if (conns_[i].fd < 0) continue;
      ps.push_back({conns_[i].fd, static_cast<short>(POLLIN | POLLRDHUP), 0});
      at.push_back(i);
    }
    if (ps.empty() || ::poll(ps.data(), ps.size(), 0) <= 0) return;
    for (std::size_t j = 0; j < ps.size(); ++j) {
      Conn& c = conns_[at[j]];
      bool gone = (ps[j].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      if (!gone && (ps[j].revents & POLLIN) != 0) {
        char buf[512];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      }
      if (gone) {
        ::close(c.fd);
        c.fd = -1;
        ++closedByAgent_;
      }
    }
  }

  void keep() {
    for (long i = 0; i < 100'000'000 && !stop_; ++i) {
      {
        std::lock_guard l(mu_);
        check();
        if (refill_ && !stop_) {
          std::vector<std::size_t> closed;
          for (std::size_t j = 0; j < conns_.size(); ++j) {
            // A bounded share per round, so that the lock is never held for long.
            if (conns_[j].fd < 0 && closed.size() < 128) closed.push_back(j);
          }
          const std::size_t failedBefore = failedOpens_;
          openMany(closed);
          reopened_ += closed.size() - (failedOpens_ - failedBefore);
        }
      }
      std::this_thread::sleep_for(250ms);
    }
  }

  sockaddr_in to_;
  bool refill_;
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::minstd_rand rng_{12345};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> closedByAgent_{0}, reopened_{0}, failedOpens_{0};
  std::thread keeper_;
};

// The agent's log lines grouped by their text with digits blanked out, most frequent first.
void summarizeLog(const std::string& path) {
  bench::PrintLogSummary("journal de l'agent", bench::ReadFile(path), 8);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t idle = 2000, half = 200;
  int watchSecs = 10, patienceSecs = 60;
  bool refill = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("valeur manquante après " + a);
      return argv[++i];
    };
    if (a == "-idle") idle = std::strtoul(next().c_str(), nullptr, 10);
    else if (a == "-half") half = std::strtoul(next().c_str(), nullptr, 10);
    else if (a == "-watch") watchSecs = std::max(1, std::atoi(next().c_str()));
    else if (a == "-patience") patienceSecs = std::max(1, std::atoi(next().c_str()));
    else if (a == "-refill") refill = true;
    else die("option inconnue : " + a);
  }
  std::signal(SIGPIPE, SIG_IGN);

  // Our load plus the viewer and the X connections; the agent inherits the same limit and
  // needs as many for its side of the load.
  const long limit = bench::RaiseFDLimit(static_cast<long>(idle + half) + 512);
  if (limit < static_cast<long>(idle + half) + 64) {
    die("limite de descripteurs trop basse : " + std::to_string(limit));
  }

  auto x = Xvfb::Start("1920x1080x24");
  if (!x) die("Xvfb : " + x.error().Message());
  const std::string dpy = (*x)->Display();
  char tmpl[] = "/tmp/lv-listener-load-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("dossier temporaire");
  const std::string root = tmpl;
  auto kp = secure::GenerateKeypair();
  if (!kp) die("clés");
  {
    // A still screen with a tenth of it moving, as in fps_bench's second scene.
    bench::Animation still(dpy, 0, 0, bench::kScreenW, bench::kScreenH, 0);
    if (!still.WaitShown()) die("fond d'écran");
    bench::Animation moving(dpy, 656, 369, 608, 342, 12);
    if (!moving.WaitShown()) die("animation");

    auto agent = bench::StartScreenAgent(LV_AGENT_BIN, dpy, root, {secure::EncodeKey(kp->Public)});
    if (!agent) die("agent : " + agent.error().Message());
    const pid_t apid = agent->proc->Pid();
    std::string host, port;
    if (!lv::net::SplitHostPort(agent->addr, host, port)) die("adresse de l'agent : " + agent->addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);

    std::printf("agent sur Xvfb %dx%d (un dixième de l'écran animé), écoute directe %s ; limite de descripteurs %ld\n",
                bench::kScreenW, bench::kScreenH, agent->addr.c_str(), limit);
    std::printf("charge : %zu connexions inactives + %zu poignées de main à moitié faites (%zu premier message entier, "
                "%zu en partie)%s\n",
                idle, half, (half + 1) / 2, half / 2, refill ? ", rouvertes dès que l'agent les ferme" : "");
    std::this_thread::sleep_for(1s);
    const bench::Usage before = bench::ReadUsage(apid);
    std::printf("agent avant la charge  : %s\n", bench::FormatUsage(before).c_str());
    std::fflush(stdout);

    bench::PeakWatch peak(apid, 100ms);
    Crowd crowd(to, refill);
    const auto tLoad = Clock::now();
    const std::size_t opened = crowd.Open(idle, half);
    std::printf("charge ouverte en %.2f s : %zu connexions sur %zu\n", secondsSince(tLoad), opened, idle + half);
    std::this_thread::sleep_for(1s);
    auto held = crowd.Held();
    std::printf("1 s plus tard, encore ouvertes par l'agent : %zu inactives, %zu poignées à moitié faites "
                "(fermées par l'agent jusque-là : %zu)\n",
                held.idle, held.half, crowd.ClosedByAgent());
    std::fflush(stdout);

    // The viewer, trying again until served or out of patience.
    viewer::Target t;
    t.ID = agent->id;
    t.Direct = agent->addr;
    t.Keypair = *kp;
    t.Client = "banc";
    viewer::SessionPtr session;
    int attempts = 0;
    std::map<std::string, int> refusals;
    double connectSecs = 0;
    const auto tView = Clock::now();
    std::printf("la visionneuse commence %.1f s après le début de l'ouverture de la charge\n", secondsSince(tLoad));
    for (int i = 0; i < 100'000 && !session && secondsSince(tView) < patienceSecs; ++i) {
      ++attempts;
      const auto t0 = Clock::now();
      auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
      auto s = viewer::Connect(ctx, t);
      if (s) {
        session = std::move(*s);
        connectSecs = secondsSince(t0);
        break;
      }
      ++refusals[s.error().Message()];
      std::this_thread::sleep_for(500ms);
    }
    const double welcomedAfter = secondsSince(tView);
    held = crowd.Held();
    if (!session) {
      // Not a failure of the benchmark: being refused under the crowd is what it measures.
      std::printf("visionneuse NON servie en %d s (%d tentatives)\n", patienceSecs, attempts);
    } else {
      std::printf("visionneuse servie : accueillie %.3f s après sa première tentative (%d tentative(s) ; la dernière "
                  "a pris %.3f s)\n",
                  welcomedAfter, attempts, connectSecs);
    }
    for (auto& [msg, n] : refusals) std::printf("  échec × %d : %s\n", n, msg.c_str());
    std::printf("charge encore tenue à ce moment : %zu inactives, %zu poignées à moitié faites\n", held.idle, held.half);
    std::fflush(stdout);

    if (session) {
      std::atomic<long> frames{0}, bytes{0};
      viewer::Session* sp = session.get();
      sp->SetHandlers(
          [&, sp](base::Bytes payload) {
            ++frames;
            bytes += static_cast<long>(payload.size());
            (void)sp->Ack();
          },
          {});
      (void)sp->Settings(0, 30);
      // One second to settle, then the count.
      std::this_thread::sleep_for(1s);
      const long f0 = frames, b0 = bytes;
      const auto t0 = Clock::now();
      for (int i = 0; i < watchSecs * 10 && !sp->Err(); ++i) std::this_thread::sleep_for(100ms);
      const double secs = secondsSince(t0);
      const long nf = frames - f0, nb = bytes - b0;
      std::printf("images reçues pendant la charge : %.1f images/s (%ld images en %.1f s, %.1f Kio/image)%s\n",
                  static_cast<double>(nf) / secs, nf, secs, nf ? static_cast<double>(nb) / 1024.0 / static_cast<double>(nf) : 0.0,
                  sp->Err() ? (" ; session terminée : " + sp->Err()->Message()).c_str() : "");
      sp->SetHandlers({}, {});
      (void)sp->Close();
      session.reset();
    }

    held = crowd.Held();
    const bench::Usage top = peak.Peak();
    std::printf("agent au plus fort    : %s   (RSS, threads et descripteurs relevés toutes les 100 ms, "
                "chacun à son maximum)\n",
                bench::FormatUsage(top).c_str());
    std::printf("pendant %.0f s de charge : %zu connexions fermées par l'agent, %zu rouvertes, %zu ouvertures échouées ; "
                "encore tenues à la fin : %zu inactives, %zu à moitié\n",
                secondsSince(tLoad), crowd.ClosedByAgent(), crowd.Reopened(), crowd.FailedOpens(), held.idle, held.half);
    crowd.Release();
    peak.Stop();
    // Lets the agent notice the closings and its tasks end.
    bench::Usage after{};
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(250ms);
      after = bench::ReadUsage(apid);
      if (after.threads <= before.threads && after.fds <= before.fds) break;
    }
    std::printf("agent après la charge : %s   (relevé jusqu'à 5 s après la libération)\n", bench::FormatUsage(after).c_str());
    std::fflush(stdout);
    const std::string log = agent->log;
    agent->proc.reset();
    summarizeLog(log);
  }
  std::filesystem::remove_all(root);
  return 0;
}
