#include "internal/viewer/presence.h"

#include <set>
#include <thread>

#include "internal/net/tcp.h"
#include "internal/relay/client.h"

namespace lv::viewer {

nlohmann::ordered_json PresenceJSON(const PresenceAnswer& a) {
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  for (const auto& [id, state] : a.Status) status[id] = state;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["status"] = std::move(status);
  j["note"] = a.Note;
  return j;
}

std::vector<std::string> presenceIDs(const std::vector<std::string>& machines, const std::vector<std::string>& recent) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&machines, &recent})
    for (const auto& id : *list)
      if (seen.insert(id).second) out.push_back(id);
  return out;
}

std::string presenceKey(const std::vector<std::string>& ids, std::size_t relayCount,
                        const std::map<std::string, std::string>& direct) {
  // A JSON array cannot be read two ways, whatever the identifiers and addresses contain.
  nlohmann::json j = nlohmann::json::array();
  j.push_back(ids);
  j.push_back(relayCount);
  j.push_back(direct);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PresenceAnswer checkPresence(const base::Context& ctx, const std::vector<relay::Endpoint>& relays,
                             const std::vector<std::string>& ids, const std::map<std::string, std::string>& direct) {
  PresenceAnswer out;
  if (ids.empty()) return out;
  base::Context check = base::Context::WithTimeout(ctx, kPresenceCheckLimit);
  struct cancelOnExit {
    base::Context c;
    ~cancelOnExit() { c.Cancel(); }
  } release{check};

  std::mutex mu;  // guards the four below
  std::set<std::string> onRelay, reachable;
  int answered = 0;
  std::vector<std::string> relayErrors;

  std::vector<std::thread> tasks;
  tasks.reserve(relays.size() + direct.size());
  for (const auto& ep : relays) {
    tasks.emplace_back([&, ep] {
      auto r = relay::Presence(ep, check, ids);
      std::lock_guard lk(mu);
      if (!r) {
        relayErrors.push_back(r.error().Message());
        return;
      }
      ++answered;
      for (const auto& [id, on] : *r)
        if (on) onRelay.insert(id);
    });
  }
  for (const auto& [id, addr] : direct) {
    tasks.emplace_back([&, id = id, addr = addr] {
      auto c = net::DialTCP(check, addr, kPresenceProbeLimit);
      if (!c) return;
      (void)(*c)->Close();
      std::lock_guard lk(mu);
      reachable.insert(id);
    });
  }
  for (auto& t : tasks) t.join();

  for (const auto& id : ids) {
    const char* state = kStateUnknown;
    if (onRelay.contains(id) || reachable.contains(id)) {
      state = kStateOnline;
    } else if (answered > 0 || direct.contains(id)) {
      state = kStateOffline;
    }
    out.Status[id] = state;
  }
  if (!relays.empty() && answered == 0) {
    out.Note = "état des relais indisponible";
    if (!relayErrors.empty()) out.Note += " (" + relayErrors.front() + ")";
  }
  return out;
}

PresenceAnswer presenceState::Answer(const base::Context& ctx, const std::vector<relay::Endpoint>& relays,
                                     const std::vector<std::string>& ids,
                                     const std::map<std::string, std::string>& direct, bool force) {
  std::string key = presenceKey(ids, relays.size(), direct);
  std::lock_guard lk(mu_);
  if (force || !valid_ || key != key_ || now() - at_ > kPresenceCacheLife) {
    PresenceAnswer fresh = checkPresence(ctx, relays, ids, direct);
    status_ = std::move(fresh.Status);
    note_ = std::move(fresh.Note);
    at_ = now();
    key_ = std::move(key);
    valid_ = true;
  }
  return PresenceAnswer{status_, note_};
}

}  // namespace lv::viewer
