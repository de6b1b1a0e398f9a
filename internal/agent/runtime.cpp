// The agent's runtime: listener, relay tasks, admission to handshakes and sessions, and the
// desktop shared by all sessions.
#include <exception>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/session.h"
#include "internal/net/tcp.h"
#include "internal/secure/channel.h"
#include "internal/base/os.h"
#include "internal/base/scope.h"

namespace lv::agent {

using namespace std::chrono;

std::string stackDescription(std::size_t limit) { return base::StackTrace(limit); }

bool Agent::startTask(const std::string& what, std::function<void()> fn) {
  tasks.Add();
  try {
    std::thread([this, what, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        logf("panique dans la tâche ({}) : {}\n{}", what, e.what(), stackDescription(4096));
      } catch (...) {
        logf("panique dans la tâche ({}) : {}\n{}", what, "exception inconnue", stackDescription(4096));
      }
      tasks.Done();
    }).detach();
    return true;
  } catch (const std::exception& e) {
    // No thread to be had (or no memory for one): this piece of work is dropped, the agent
    // goes on with what it already runs.
    tasks.Done();
    logf("impossible de démarrer la tâche ({}) : {}", what, e.what());
    return false;
  }
}

base::Status Agent::Run(const base::Context& ctx) {
  bool hasRelays = Config.Relays && !Config.Relays->empty();
  if (!hasRelays && Config.Listen.empty()) return base::Fail("aucun relais ni écoute directe configuré");

  active = std::make_unique<base::Semaphore>(kMaxSessions);
  handshakes = std::make_unique<base::Semaphore>(kMaxHandshakes);
  // The relay tasks own their share of the queue and a copy of the token: when the listen
  // address turns out to be unusable, Run reports it at once while they go on until the token
  // is cancelled.
  auto incoming = std::make_shared<base::BoundedQueue<relay::Incoming>>(kIncomingQueue);

  if (hasRelays) {
    for (const auto& ep : *Config.Relays) {
      std::string what = "relais " + ep.String();
      if (!startTask(what, [this, ctx, ep, incoming] { relayLoop(ctx, ep, *incoming); })) {
        return base::Failf("impossible de démarrer la tâche ({})", what);
      }
    }
  }

  if (!Config.Listen.empty()) {
    auto l = net::Listen(Config.Listen);
    if (!l) return base::Fail(l.error().Wrap(fmt::format("écoute directe {} : ", Config.Listen)));
    std::shared_ptr<net::Listener> ln = std::move(*l);
    logf("écoute directe sur {}", ln->Addr());
    {
      std::lock_guard lk(addrMu);
      boundAddr = ln->Addr();
    }
    listening.Close();
    bool started = startTask("écoute directe", [this, ctx, ln] {
      base::CancelHook closer(ctx, [ln] { (void)ln->Close(); });
      while (!ctx.Done()) {
        auto c = ln->Accept();
        if (!c) {
          if (ctx.Done()) break;
          ctx.WaitFor(milliseconds(100));
          continue;
        }
        std::string via = "direct " + (*c)->RemoteAddr();
        auto conn = std::make_shared<net::StreamPtr>(std::move(*c));
        if (!startTask(via, [this, conn, via] { serve(std::move(*conn), via); })) {
          // Refused like a 17th handshake; give the machine a moment before the next one.
          (void)(*conn)->Close();
          ctx.WaitFor(milliseconds(100));
        }
      }
    });
    if (!started) return base::Fail("impossible de démarrer la tâche (écoute directe)");
  }

  serveNotices(ctx, *incoming);

  // The relay and accept tasks end with the token; sessions do not watch it: we return once
  // their viewers have gone.
  tasks.Wait();
  sessions.Wait();
  return {};
}

Agent::~Agent() {
  // Tasks left running by a Run that failed early (relay loops) still use this object.
  tasks.Wait();
}

std::string Agent::ListenAddr(base::Duration wait) {
  listening.WaitFor(wait);
  std::lock_guard lk(addrMu);
  return boundAddr;
}

void Agent::serve(net::StreamPtr conn, const std::string& via) {
  auto closer = base::ScopeExit([&conn] {
    if (conn) (void)conn->Close();
  });
  try {
    if (!handshakes || !handshakes->TryAcquire()) return;
    base::Result<std::unique_ptr<secure::Conn>> sc;
    {
      auto slotFree = base::ScopeExit([this] { handshakes->Release(); });
      sc = secure::Server(conn, Keypair);
    }
    if (!sc) {
      if (!sc.error().Is(base::ErrorKind::eof)) logf("poignée de main échouée ({}) : {}", via, sc.error().Message());
      return;
    }
    std::unique_ptr<secure::Conn> sconn = std::move(*sc);
    auto connCloser = base::ScopeExit([&sconn] { (void)sconn->Close(); });
    sessions.Add();
    auto uncount = base::ScopeExit([this] { sessions.Done(); });
    session s(*this, *sconn, via);
    s.run();
  } catch (const std::exception& e) {
    logf("panique dans une session : {}\n{}", e.what(), stackDescription(4096));
  } catch (...) {
    logf("panique dans une session : {}\n{}", "exception inconnue", stackDescription(4096));
  }
}

}  // namespace lv::agent
