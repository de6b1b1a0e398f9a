// Staying reachable through the relays: one registration loop per relay for as long as the
// agent runs, and the data connection of every viewer a relay announces.
#include "internal/agent/agent.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/relay/client.h"

namespace lv::agent {

void Agent::relayLoop(const base::Context& ctx, const relay::Endpoint& ep,
                      base::BoundedQueue<relay::Incoming>& incoming) {
  const std::string& name = ep.String();
  const std::string id = secure::Fingerprint(Keypair.Public);
  auto online = [&] {
    logf("en ligne sur le relais {} (identifiant {})", name, id);
    if (OnStatus) OnStatus(name, true, nullptr);
  };

  relay::RetrySchedule retry;
  while (!ctx.Done()) {
    base::TimePoint start = base::Clock::now();
    base::Error why = [&] {
      try {
        return relay::Register(ep, ctx, incoming, Keypair.Private, Keypair.Public, online);
      } catch (const std::exception& e) {
        // A registration that could not go on (no thread for its keep-alive, no memory) ends
        // like any other: logged and tried again later.
        return base::Error(fmt::format("enregistrement interrompu : {}", e.what()));
      }
    }();
    // Stopping is not a failure of the relay: nothing to say.
    if (ctx.Done()) return;
    base::Duration wait = retry.Next(base::Clock::now() - start);
    logf("relais {} : {} — nouvelle tentative dans {}", name, why.Message(), base::FormatDuration(wait));
    if (OnStatus) OnStatus(name, false, &why);
    if (ctx.WaitFor(wait)) return;
  }
}

void Agent::serveNotices(const base::Context& ctx, base::BoundedQueue<relay::Incoming>& incoming) {
  // A relay that announces viewers faster than their connections end gets no more than
  // kMaxDataConnections of them at once: each one holds a thread and a socket for as long as
  // the relay keeps it waiting. Dropped notices are logged at most once a second.
  base::TimePoint lastDropLog{};
  std::size_t dropped = 0;
  for (;;) {
    auto in = incoming.Pop(ctx);
    // Once cancelled, whatever is still queued stays there.
    if (!in || ctx.Done()) return;
    const std::string relayName = in->Relay.String();
    if (!dataSlots.TryAcquire()) {
      ++dropped;
      base::TimePoint t = base::Clock::now();
      if (lastDropLog == base::TimePoint{} || t - lastDropLog >= std::chrono::seconds(1)) {
        std::string more = dropped > 1 ? fmt::format(" ({} annonces ignorées depuis le message précédent)", dropped) : "";
        logf("connexion de données vers {} : déjà {} en cours, annonce de {} ignorée{}", relayName, kMaxDataConnections,
             in->From, more);
        lastDropLog = t;
        dropped = 0;
      }
      continue;
    }
    bool started = startTask("connexion de données vers " + relayName, [this, ctx, notice = std::move(*in)] {
      auto slotFree = base::ScopeExit([this] { dataSlots.Release(); });
      serveIncoming(ctx, notice);
    });
    if (!started) dataSlots.Release();
  }
}

void Agent::serveIncoming(const base::Context& ctx, const relay::Incoming& in) {
  auto conn = relay::Open(in, ctx);
  if (!conn) {
    // The viewer is left to time out at the relay; it is not ours to tell.
    logf("connexion de données vers {} : {}", in.Relay.String(), conn.error().Message());
    return;
  }
  serve(std::move(*conn), fmt::format("relais {} ({})", in.Relay.String(), in.From));
}

}  // namespace lv::agent
