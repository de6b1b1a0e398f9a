// Which machines are reachable now: every relay is asked which identifiers are registered on
// it, machines with a local-network address are probed over TCP, and the answer is kept a few
// seconds so that a polling page, or several tabs, do not hammer the relays.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/sync.h"
#include "internal/relay/endpoint.h"

namespace lv::viewer {

using namespace std::chrono_literals;

inline constexpr base::Duration kPresenceCacheLife = 8s;
inline constexpr base::Duration kPresenceCheckLimit = 6s;
inline constexpr base::Duration kPresenceProbeLimit = 1500ms;
// Relays asked and addresses probed at the same time by one check; the others wait their turn.
inline constexpr std::size_t kPresenceProbes = 8;

inline constexpr const char* kStateOnline = "online";
inline constexpr const char* kStateOffline = "offline";
inline constexpr const char* kStateUnknown = "unknown";

// The answer for the page: identifier → "online", "offline" or "unknown", and a note that is
// empty unless the relays could not tell anything.
struct PresenceAnswer {
  std::map<std::string, std::string> Status;
  std::string Note;
  friend bool operator==(const PresenceAnswer&, const PresenceAnswer&) = default;
};

// {"status": {...}, "note": "..."}; the status keys come out sorted.
nlohmann::ordered_json PresenceJSON(const PresenceAnswer& a);

// The identifiers to ask about: the address book's, then the recent connections', each once
// (the first occurrence keeps its place).
std::vector<std::string> presenceIDs(const std::vector<std::string>& machines, const std::vector<std::string>& recent);

// Names what an answer was computed for: equal exactly when the identifier list, the number of
// relays and the direct addresses are equal.
std::string presenceKey(const std::vector<std::string>& ids, std::size_t relayCount,
                        const std::map<std::string, std::string>& direct);

// Asks every relay about all of `ids` and probes every direct address (1.5 s each), a few at a
// time (kPresenceProbes); the whole check ends within 6 s of the call, or sooner with `ctx`.
PresenceAnswer checkPresence(const base::Context& ctx, const std::vector<relay::Endpoint>& relays,
                             const std::vector<std::string>& ids, const std::map<std::string, std::string>& direct);

// The cache behind the presence route, one per web interface. The lock is never held across
// the network: a request answered from the cache, or one for another address book, never
// waits for a check in progress; requests for the same address book that arrive during its
// check wait for that one check and share its answer.
class presenceState {
 public:
  // The cached answer when it was computed for the same key at most 8 s ago and `force` is
  // false; otherwise the answer of the check running for that key, or of a fresh one, which
  // then becomes the cache.
  PresenceAnswer Answer(const base::Context& ctx, const std::vector<relay::Endpoint>& relays,
                        const std::vector<std::string>& ids, const std::map<std::string, std::string>& direct,
                        bool force);

  // Where the cache reads the time (a test moves it forward instead of waiting).
  std::function<base::TimePoint()> now = [] { return base::Clock::now(); };

 private:
  // A check in progress, seen by every request for its key.
  struct running {
    bool finished = false;
    // Its answer holds for everyone: false when the request that ran it was cancelled, and
    // the check was cut short by that alone.
    bool kept = false;
    PresenceAnswer answer;
  };

  std::mutex mu_;  // guards everything below; held only for short steps, never during a check
  std::condition_variable finished_;  // a check has finished
  std::map<std::string, std::shared_ptr<running>> running_;  // by key
  bool valid_ = false;
  base::TimePoint at_{};
  std::string key_;
  std::map<std::string, std::string> status_;
  std::string note_;
};

}  // namespace lv::viewer
