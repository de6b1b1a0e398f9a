/*
 * Throttles password guessing with a timed lock after consecutive failures, and denial logging
 * with a per-fingerprint interval, each under its own mutex.
 */
#include "internal/agent/agent.h"

namespace lv::agent {

std::pair<std::chrono::nanoseconds, bool> Agent::checkLocked() {
  std::lock_guard lk(lockMu);
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(lockedUntil - base::Clock::now());
  if (left > std::chrono::nanoseconds::zero()) return {left, true};
  return {std::chrono::nanoseconds::zero(), false};
}

void Agent::passwordResult(bool ok) {
  std::lock_guard lk(lockMu);
  if (ok) {
    failures = 0;
    return;
  }
  if (++failures >= kMaxPasswordFailures) {
    lockedUntil = base::Clock::now() + kLockoutDuration;
    // Counting restarts with the lock, so once it expires a full run of failures is needed again.
    failures = 0;
  }
}

bool Agent::shouldLogDenial(const std::string& fingerprint) {
  std::lock_guard lk(denyMu);
  // Dropping everything bounds memory, at the price of logging recent fingerprints again.
  if (denyLast.size() > kMaxDenialEntries) denyLast = {};
  auto t = base::Clock::now();
  auto it = denyLast.find(fingerprint);
  // A refused call keeps the stored time, so constant retries cannot postpone the next log entry.
  if (it != denyLast.end() && t - it->second < kDenialLogInterval) return false;
  denyLast[fingerprint] = t;
  return true;
}

}  // namespace lv::agent
