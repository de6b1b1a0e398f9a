// What the tests may look at and drive inside an Agent, and nothing more.
#pragma once

#include <cstddef>
#include <string>

#include "internal/agent/agent.h"

namespace lv::agent::testing {

struct AgentSeam {
  static std::pair<std::chrono::nanoseconds, bool> checkLocked(Agent& a) { return a.checkLocked(); }
  static void passwordResult(Agent& a, bool ok) { a.passwordResult(ok); }
  static bool shouldLogDenial(Agent& a, const std::string& fingerprint) { return a.shouldLogDenial(fingerprint); }
  static void audit(Agent& a, AuditEvent event) { a.audit(std::move(event)); }
  // The refusal of an unknown key as a session records it.
  static void auditUnknownKey(Agent& a, const std::string& fingerprint, const std::string& via) {
    a.auditUnknownKey({{"event", std::string("denied_unknown_key")},
                       {"viewer", fingerprint},
                       {"viewer_name", std::string()},
                       {"via", via}});
  }
  static void flushDenials(Agent& a) { a.flushDenials(false); }
  // A smaller audit.log, so that a test can fill it.
  static void setAuditRotateSize(Agent& a, std::uintmax_t n) { a.auditRotateSize = n; }
  static void serveNotices(Agent& a, const base::Context& ctx, base::BoundedQueue<relay::Incoming>& incoming) {
    a.serveNotices(ctx, incoming);
  }
  // Fingerprints whose denial is remembered.
  static std::size_t denials(Agent& a) {
    std::lock_guard lk(a.denyMu);
    return a.denyLast.size();
  }
  static base::WaitGroup& tasks(Agent& a) { return a.tasks; }
  // Free places for sessions and for handshakes (Run must have started).
  static std::size_t freeSessionSlots(Agent& a) { return a.active->Available(); }
  static std::size_t freeHandshakeSlots(Agent& a) { return a.handshakes->Available(); }
  // Sessions holding the shared desktop.
  static int desktopHolders(Agent& a) { return a.desktop.Holders(); }
};

}  // namespace lv::agent::testing
