// The conversations with a relay. The agent keeps a registration open on each of its relays
// (Register) and opens a data connection for every viewer the relay announces (Open); the
// viewer asks a relay to join it to a machine (Connect, ConnectOn) and which machines are
// registered there (Presence).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/net/stream.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/incoming.h"
#include "internal/relay/tlsutil.h"

namespace lv::relay {

// Every exchange with a relay has its own time limit.
inline constexpr std::chrono::seconds kRegisterTimeout{20};  // agent, challenge, proof, registered
inline constexpr std::chrono::seconds kPingInterval{25};     // keep-alive while registered
inline constexpr std::chrono::seconds kSilenceLimit{90};     // a registered relay that says nothing this long is gone
inline constexpr std::chrono::seconds kDataTimeout{15};      // data, ok
inline constexpr std::chrono::seconds kConnectTimeout{30};   // connect, ok
inline constexpr std::chrono::seconds kPresenceTimeout{10};  // one presence batch
// Identifiers asked in one presence request, which keeps it well under the control message limit.
inline constexpr std::size_t kPresenceBatch = 100;
// The protocol version our requests announce.
inline constexpr int kProtocolVersion = 1;

// Registers the agent on the relay and stays registered until something ends it; the reason
// is returned, always: the connection's error, the relay's refusal or "error" notice
// ("relais : <msg>"), "relais : défi invalide", the key-agreement error, the read time-out of a
// relay silent for 90 s, or the context's error once `ctx` is cancelled (which closes the
// connection at once). `onRegistered` (may be empty) runs once, when the relay has accepted
// the proof. Viewers announced by the relay are offered to `incoming` without waiting; a full
// queue drops them.
base::Error Register(const Endpoint& e, const base::Context& ctx, base::BoundedQueue<Incoming>& incoming,
                     std::span<const std::uint8_t> priv, std::span<const std::uint8_t> pub,
                     const std::function<void()>& onRegistered = {});

// Opens the data connection announced by `in`: from the returned stream on, the bytes are the
// waiting viewer's. A refusal's error text is the relay's "msg" exactly.
base::Result<net::StreamPtr> Open(const Incoming& in, const base::Context& ctx);

// Dials the relay (its error is returned unchanged) and asks it to join us to machine `id`.
base::Result<net::StreamPtr> Connect(const Endpoint& e, const base::Context& ctx, std::string_view id);
// Asks the relay, over an open connection to it, to join us to machine `id` (normalized).
// Returns the same connection, now leading to the agent and without deadline; on failure the
// connection is closed: "relais %s : %w" when the answer could not be read, "relais %s : %s"
// with the relay's "msg" on a refusal (an unregistered machine's says "hors ligne sur ce
// relais").
base::Result<net::StreamPtr> ConnectOn(const Endpoint& e, net::StreamPtr conn, std::string_view id);

// The identifiers among `ids` that the relay reports as registered, asked in batches of 100
// on one connection each, exactly as the relay wrote them. Any batch's failure fails the
// whole: its connection error, write or read error, or "relais %s : %s" when the relay answers
// with something else than "presence". An empty list contacts nobody.
base::Result<std::map<std::string, bool>> Presence(const Endpoint& e, const base::Context& ctx,
                                                   const std::vector<std::string>& ids);

// How long an agent waits before registering again on a relay: 1 s after the first failure,
// doubling after each wait up to 60 s; a registration that had lasted more than 60 s is
// retried after 1 s and the doubling starts again from there.
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kMaxRetry{60};

class RetrySchedule {
 public:
  // The wait after an attempt that ended `lasted` after it began.
  base::Duration Next(base::Duration lasted);

 private:
  base::Duration delay_ = kFirstRetry;
};

// What a registration may be given besides its arguments; the defaults are the real ones.
struct registerOptions {
  base::Duration exchange = kRegisterTimeout;
  base::Duration ping = kPingInterval;
  base::Duration silence = kSilenceLimit;
  dialOptions dial;
  // Answers the challenge with this private key instead of the agent's (a proof that must fail).
  std::span<const std::uint8_t> proofKey;
};

base::Error registerWith(const Endpoint& e, const base::Context& ctx, base::BoundedQueue<Incoming>& incoming,
                         std::span<const std::uint8_t> priv, std::span<const std::uint8_t> pub,
                         const std::function<void()>& onRegistered, const registerOptions& opts);

}  // namespace lv::relay
