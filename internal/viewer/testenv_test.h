// What the viewer's tests connect to: a real agent with the in-memory desktop on the loopback
// address, real relay services in-process (plain TCP or TLS with their pin), and a tap that
// sits between two sockets and counts what crosses it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/password.h"
#include "internal/agent/tempdir_test.h"
#include "internal/agent/testdesktop_test.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/relay/endpoint.h"
#include "internal/relayserver/server.h"
#include "internal/relayserver/testrelay_test.h"
#include "internal/secure/identity.h"
#include "internal/viewer/client.h"
#include "internal/base/clock.h"

namespace lv::viewer::testing {

using namespace std::chrono_literals;
using agent::testing::TempDir;

// No single wait in these tests lasts longer.
inline constexpr auto kWait = 20s;

// What the tests wait for is done by other threads, so those waits are bounded in real time:
// a test's FakeClock stands still while they run.
using RealClock = std::chrono::steady_clock;

// Waits (at most kWait of real time) until `pred` holds; true when it did.
template <typename Pred>
bool Eventually(Pred pred) {
  for (auto end = RealClock::now() + kWait; RealClock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Runs `fn` while the fake clock moves on in small steps, until it returns (at most kWait of
// real time; false otherwise): for endings that give something a moment of the clock, such as
// the bridge's release grace or an agent letting its notice leave.
inline bool WhileAdvancing(base::FakeClock& clock, const std::function<void()>& fn, base::Duration step = 10ms) {
  auto done = std::async(std::launch::async, fn);
  const auto end = RealClock::now() + kWait;
  while (done.wait_for(1ms) != std::future_status::ready) {
    if (RealClock::now() >= end) {
      ADD_FAILURE() << "toujours pas fini malgré l'horloge avancée";
      done.wait();
      return false;
    }
    clock.Advance(step);
  }
  return true;
}

// A loopback address where nothing listens: connecting is refused at once.
inline std::string RefusedAddr() {
  auto l = net::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  std::string a = (*l)->Addr();
  (void)(*l)->Close();
  return a;
}

inline constexpr const char* kRelayKey = "cle-de-test";

// A relay service on the loopback address.
class RelayHost : public relayserver::testing::TestRelay {
 public:
  explicit RelayHost(bool plain = true) : TestRelay(plain, kRelayKey) {}
  // The same relay reached through another address (a tap in front of it).
  relay::Endpoint Via(const std::string& hostPort) const {
    relay::Endpoint e = ep;
    e.Addr = (ep.Addr.starts_with("tcp://") ? "tcp://" : "") + hostPort;
    return e;
  }
};

// A real agent serving the in-memory desktop, listening on loopback and/or registered on relays.
class AgentHost {
 public:
  struct Options {
    bool listen = true;
    std::vector<relay::Endpoint> relays;
    std::string password;  // empty: none asked
  };

  AgentHost(const secure::Keypair& viewer, Options opts) {
    keys = *secure::GenerateKeypair();
    ID = secure::Fingerprint(keys.Public);
    EXPECT_TRUE(secure::WriteAuthorizedKeys(dir.file("authorized_keys"), {{viewer.Public, "Opérateur"}}).has_value());
    a.Paths.Dir = dir.path();
    a.Config.Name = "Poste de test";
    if (opts.listen) a.Config.Listen = "127.0.0.1:0";
    if (!opts.relays.empty()) a.Config.Relays = opts.relays;
    if (!opts.password.empty()) {
      auto h = agent::HashPassword(opts.password);
      EXPECT_TRUE(h.has_value());
      if (h) a.Config.PasswordHash = *h;
    }
    a.Keypair = keys;
    a.OpenDesktop = agent::testing::OpenTestDesktop(screen);
    a.OnStatus = [this](const std::string& relay, bool online, const base::Error*) {
      std::lock_guard lk(mu);
      if (online) {
        registered.insert(relay);
      } else {
        registered.erase(relay);
      }
      changed.notify_all();
    };
    runner = std::async(std::launch::async, [this] { return a.Run(ctx); });
    if (opts.listen) {
      Addr = a.ListenAddr(kWait);
      EXPECT_FALSE(Addr.empty());
    }
    std::unique_lock lk(mu);
    bool all = changed.wait_for(lk, kWait, [&] { return registered.size() == opts.relays.size(); });
    EXPECT_TRUE(all) << "l'agent ne s'est pas inscrit sur tous ses relais";
  }
  ~AgentHost() {
    ctx.Cancel();
    if (runner.valid()) {
      EXPECT_EQ(runner.wait_for(kWait), std::future_status::ready);
    }
  }

  // A target for this machine with the viewer's keys and nothing else set.
  Target For(const secure::Keypair& viewer) const {
    Target t;
    t.ID = ID;
    t.Keypair = viewer;
    t.Client = "poste-operateur";
    return t;
  }

  TempDir dir;  // the agent's folder; tests also use it as the remote file area
  agent::testing::TestScreen screen;
  secure::Keypair keys;
  std::string ID, Addr;
  agent::Agent a;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::future<base::Status> runner;
  std::mutex mu;
  std::condition_variable changed;
  std::set<std::string> registered;
};

// Listens on loopback and joins every connection to `target`, counting the bytes each way.
// With `holdReply`, the first bytes coming back from the target are held that long (a slow
// relay).
class Tap {
 public:
  struct Link {
    std::atomic<std::size_t> up{0}, down{0};  // client → target, target → client
    std::atomic<bool> clientClosed{false};    // the client's side ended
  };

  explicit Tap(std::string target, base::Duration holdReply = {}) : target_(std::move(target)), hold_(holdReply) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    l_ = std::move(*l);
    Addr = l_->Addr();
    acceptor_ = std::thread([this] { accept(); });
  }
  ~Tap() {
    (void)l_->Close();
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& s : streams_) (void)s->Close();
    for (auto& t : pumps_) t.join();
  }

  // Drops every connection that crosses the tap.
  void Cut() {
    std::lock_guard lk(mu_);
    for (auto& s : streams_) (void)s->Close();
  }

  std::size_t Connections() {
    std::lock_guard lk(mu_);
    return links_.size();
  }
  std::shared_ptr<Link> At(std::size_t i) {
    std::lock_guard lk(mu_);
    return i < links_.size() ? links_[i] : nullptr;
  }
  std::size_t Up() {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& l : links_) n += l->up;
    return n;
  }

  std::string Addr;

 private:
  void accept() {
    for (;;) {
      auto c = l_->Accept();
      if (!c) return;
      auto link = std::make_shared<Link>();
      std::shared_ptr<net::Stream> client(std::move(*c));
      auto t = net::DialTCP(base::Context::Background(), target_);
      std::lock_guard lk(mu_);
      links_.push_back(link);
      streams_.push_back(client);
      if (!t) {
        (void)client->Close();
        continue;
      }
      std::shared_ptr<net::Stream> server(std::move(*t));
      streams_.push_back(server);
      pumps_.emplace_back([client, server, link] {
        pump(*client, *server, link->up);
        link->clientClosed = true;
        (void)server->CloseWrite();
      });
      pumps_.emplace_back([this, client, server, link] {
        pump(*server, *client, link->down, hold_);
        (void)client->CloseWrite();
      });
    }
  }
  static void pump(net::Stream& from, net::Stream& to, std::atomic<std::size_t>& count,
                   base::Duration hold = {}) {
    std::vector<std::uint8_t> buf(64 * 1024);
    bool first = true;
    for (;;) {
      auto n = from.Read(buf);
      if (!n) return;
      // On the system's clock: a test with a fake one ends the hold by moving it.
      if (first && hold > base::Duration::zero()) base::SleepFor(hold);
      first = false;
      count += *n;
      if (!to.Write(std::span<const std::uint8_t>(buf.data(), *n))) return;
    }
  }

  std::string target_;
  base::Duration hold_;
  std::unique_ptr<net::Listener> l_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::shared_ptr<net::Stream>> streams_;
  std::vector<std::thread> pumps_;
};

// Descriptors of this process (the agent runs in it) open on `path`.
inline int OpenOn(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec) == path) ++n;
  }
  return n;
}

}  // namespace lv::viewer::testing
