// Staying reachable through the relays: one registration loop per relay for as long as the
// agent runs, and the data connection of every viewer a relay announces.
#include "internal/agent/agent.h"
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
    base::TimePoint start = now();
    base::Error why = relay::Register(ep, ctx, incoming, Keypair.Private, Keypair.Public, online);
    // Stopping is not a failure of the relay: nothing to say.
    if (ctx.Done()) return;
    base::Duration wait = retry.Next(now() - start);
    logf("relais {} : {} — nouvelle tentative dans {}", name, why.Message(), base::FormatDuration(wait));
    if (OnStatus) OnStatus(name, false, &why);
    if (ctx.WaitFor(wait)) return;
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
