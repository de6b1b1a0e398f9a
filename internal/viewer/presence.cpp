#include "internal/viewer/presence.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "internal/base/scope.h"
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
  auto release = base::ScopeExit([check] { check.Cancel(); });

  std::mutex mu;  // guards the four below
  std::set<std::string> onRelay, reachable;
  int answered = 0;
  std::vector<std::string> relayErrors;

  // One job per relay and per direct address, taken in turn by a few workers: a long address
  // book costs time within the 6 s, not a thread per address.
  std::vector<std::function<void()>> jobs;
  jobs.reserve(relays.size() + direct.size());
  for (const auto& ep : relays) {
    jobs.emplace_back([&] {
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
  for (const auto& entry : direct) {
    jobs.emplace_back([&] {
      auto c = net::DialTCP(check, entry.second, kPresenceProbeLimit);
      if (!c) return;
      (void)(*c)->Close();
      std::lock_guard lk(mu);
      reachable.insert(entry.first);
    });
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const std::size_t n = std::min(kPresenceProbes, jobs.size());
  workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Jobs taken after the time limit end at once: dialling looks at the context first.
    workers.emplace_back([&] {
      for (std::size_t j; (j = next.fetch_add(1)) < jobs.size();) jobs[j]();
    });
  }
  for (auto& w : workers) w.join();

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
  // Before taking mu_: the hook runs at once when the request has already ended.
  base::CancelHook wake(ctx, [this] {
    std::lock_guard l(mu_);
    finished_.notify_all();
  });
  std::unique_lock lk(mu_);
  // Each turn ends with an answer, or with a check abandoned by its own request; bounded by
  // the requests that can abandon one.
  for (;;) {
    if (!force && valid_ && key == key_ && now() - at_ <= kPresenceCacheLife) return PresenceAnswer{status_, note_};
    auto it = running_.find(key);
    if (it == running_.end()) break;
    std::shared_ptr<running> r = it->second;
    finished_.wait(lk, [&] { return r->finished || ctx.Done(); });
    if (r->finished && r->kept) return r->answer;
    if (ctx.Done()) {
      // Our own request has ended: the check that follows returns at once, touching nothing.
      lk.unlock();
      return checkPresence(ctx, relays, ids, direct);
    }
  }

  auto mine = std::make_shared<running>();
  running_[key] = mine;
  lk.unlock();
  PresenceAnswer fresh = checkPresence(ctx, relays, ids, direct);
  lk.lock();
  running_.erase(key);
  mine->finished = true;
  // A check cut short because its request went away says nothing about the machines: it is
  // neither shared nor kept, and whoever waited for it checks again.
  if (!ctx.Done()) {
    mine->kept = true;
    mine->answer = fresh;
    status_ = fresh.Status;
    note_ = fresh.Note;
    at_ = now();
    key_ = std::move(key);
    valid_ = true;
  }
  finished_.notify_all();
  return fresh;
}

}  // namespace lv::viewer
