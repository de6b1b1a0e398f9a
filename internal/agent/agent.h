// The agent: what makes this machine reachable, and the state that all its sessions share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/capturesource.h"
#include "internal/agent/config.h"
#include "internal/agent/paths.h"
#include "internal/base/log.h"
#include "internal/base/sync.h"
#include "internal/net/stream.h"
#include "internal/net/tcp.h"
#include "internal/platform/platform.h"
#include "internal/relay/incoming.h"
#include "internal/secure/identity.h"

namespace lv::agent {

class session;
namespace testing {
struct AgentSeam;
}  // namespace testing

// Connections admitted to a handshake at once, and sessions running at once.
inline constexpr std::size_t kMaxHandshakes = 16;
inline constexpr std::size_t kMaxSessions = 4;
inline constexpr std::size_t kIncomingQueue = 16;
// Data connections opened for relay notices at once (each from the dial to the end of its
// session); a notice beyond them is dropped.
inline constexpr std::size_t kMaxDataConnections = kMaxHandshakes + kMaxSessions;
// A direct peer holds at most this many of the handshake slots at once (one IPv4 address, or one
// IPv6 /64), and every peer, direct or relayed, must send its first handshake message this soon
// (the rest of the handshake keeps its own, longer, limit); until it has, a newcomer that finds
// every slot taken takes its place. Silent connections from one machine, from several, or
// through a relay then cannot keep a viewer out.
inline constexpr std::size_t kMaxHandshakesPerSource = 4;
inline constexpr std::chrono::seconds kFirstMessageTimeout{5};
// Refused connections, and silent ones dropped, are each logged at most once per this (with
// the count of those in between).
inline constexpr std::chrono::seconds kAdmissionLogInterval{10};

// What a direct peer's share of the handshake slots is counted by, from its "host:port": the IPv4
// address (IPv4-mapped IPv6 included), or the first 64 bits of an IPv6 address as "a:b:c:d::/64".
std::string HandshakeSource(std::string_view remoteAddr);

// One audit record: key → text or integer. Keys come out in ascending byte order.
using AuditValue = std::variant<std::string, std::int64_t>;
using AuditEvent = std::map<std::string, AuditValue>;

// Five wrong passwords in a row shut every viewer out for five minutes.
inline constexpr int kMaxPasswordFailures = 5;
inline constexpr std::chrono::minutes kLockoutDuration{5};
// An unknown key is recorded at most once per ten minutes; past 10,000 keys we start over, so a
// flood of made-up keys cannot grow the table without bound.
inline constexpr std::chrono::minutes kDenialLogInterval{10};
inline constexpr std::size_t kMaxDenialEntries = 10000;
// Refusals of unknown keys go to the audit log one by one only for the first of an interval;
// the others of the interval become one line at its end ("count", and a few of their
// fingerprints in "viewers"). A crowd of made-up keys so adds two lines per interval at most
// and cannot push the sessions, transfers and password failures out of audit.log.
inline constexpr std::chrono::seconds kDenialSummaryInterval{60};
inline constexpr std::size_t kDenialSample = 4;
// audit.log moves to audit.log.1 once it is larger than this.
inline constexpr std::uintmax_t kAuditRotateSize = 20u << 20;

// "2026-12-15T04:08:35+01:00" in local time ("Z" when the offset is zero), whole seconds.
std::string FormatAuditTime(std::chrono::system_clock::time_point t);
// One JSON object with keys in ascending byte order, no line feed.
std::string EncodeAuditEvent(const AuditEvent& event);

class Agent {
 public:
  Agent() = default;
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  agent::Paths Paths;
  agent::Config Config;  // read only while running
  secure::Keypair Keypair;
  base::Logger* Logger = nullptr;  // none: nothing is logged
  // Opens the desktop; platform::Open when unset.
  platform::OpenFunc OpenDesktop;
  // Told when a relay registration goes up (online, no error) or down (offline, the cause).
  std::function<void(const std::string& relay, bool online, const base::Error* err)> OnStatus;

  // Keeps the agent reachable (relays, direct listener) until `ctx` is cancelled and every
  // session has ended. Fails at once when nothing is configured, the listener cannot open or
  // the task of a relay or of the listener cannot start.
  base::Status Run(const base::Context& ctx);

  // The direct listener's bound address once Run has opened it (waits up to `wait`).
  std::string ListenAddr(base::Duration wait = base::Duration::zero());

  // The date and time written in audit records. (Lockout, throttling and every wait read
  // base::Clock, which a test may replace with a fake one.)
  std::function<std::chrono::system_clock::time_point()> wallNow = [] {
    return std::chrono::system_clock::now();
  };

  // One log line (the logger adds date and time); nothing when there is no logger.
  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (Logger) Logger->Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  friend class session;          // a session is the agent's own work
  friend struct testing::AgentSeam;  // what the tests look at (agentseam_test.h)

  // Serves the relays' notices taken from `incoming` until `ctx` is cancelled: Run's last step.
  void serveNotices(const base::Context& ctx, base::BoundedQueue<relay::Incoming>& incoming);
  // Runs one connection (handshake, then session) and closes it. Used under a running Run.
  // `source` (HandshakeSource) limits a direct peer's share of the handshake slots; a relayed
  // connection has none.
  void serve(net::StreamPtr conn, const std::string& via, const std::string& source = {});
  // A connection holding a handshake slot. Until its first message has come (`waiting`) it
  // may have to give the slot up to a newcomer when all are taken: silence earns no place.
  struct HandshakeTicket {
    std::string source;  // HandshakeSource, empty for a relayed connection
    std::string via;
    net::Stream* waiting = nullptr;  // the stream, while the first message is awaited
    bool replaced = false;           // its slot went to a newcomer and its stream was closed
  };
  // A handshake slot for `t` (a free one, or the one of the connection that has waited longest
  // for its first message), or false after logging the refusal (rate-bounded). On success `t`
  // waits for its first message on `stream` until firstMessageCame; freeHandshakeSlot gives
  // the slot back unless it was handed over.
  bool takeHandshakeSlot(HandshakeTicket& t, net::Stream* stream);
  // True when `t` still holds its slot (it was not replaced meanwhile); it can no longer be.
  bool firstMessageCame(HandshakeTicket& t);
  void freeHandshakeSlot(HandshakeTicket& t);
  // A line of a kind logged at most once per kAdmissionLogInterval: true when one is due now,
  // with `held` the number of those not logged since the last one.
  struct ThrottledLine {
    base::TimePoint last{};
    std::size_t held = 0;
  };
  bool lineDue(ThrottledLine& line, std::size_t& held);

  // Time left in the current lockout and whether one is in force.
  std::pair<std::chrono::nanoseconds, bool> checkLocked();
  // Counts a wrong password (locking after the fifth in a row) or clears the count.
  void passwordResult(bool ok);
  // True when a denial for this fingerprint should be recorded now (and notes that it was).
  bool shouldLogDenial(const std::string& fingerprint);
  // Stamps the event with the time, logs it and appends it to audit.log. Never fails: the
  // audited operation goes on whatever happens to the file.
  void audit(AuditEvent event);
  // Records the refusal of an unknown key (built by auditBase): at once when it is the first of
  // an interval, otherwise into the interval's summary line.
  void auditUnknownKey(AuditEvent event);
  // Writes the summary of the unknown keys refused since the interval began, once it has
  // passed (or at once with `now`), and closes the interval.
  void flushDenials(bool now);
  // Writes each interval's summary as soon as the interval is over, until `ctx` is cancelled.
  void denialFlusher(const base::Context& ctx);

  std::mutex lockMu;  // guards failures and lockedUntil
  int failures = 0;   // consecutive wrong passwords
  base::TimePoint lockedUntil{};
  std::mutex pwMu;  // one password check at a time: each one costs 64 MiB
  std::mutex denyMu;  // guards denyLast
  std::unordered_map<std::string, base::TimePoint> denyLast;
  std::mutex auditMu;  // one writer of audit.log at a time
  std::uintmax_t auditRotateSize = kAuditRotateSize;
  std::mutex summaryMu;  // guards the interval of unknown-key refusals below
  bool denialOpen = false;         // an interval has begun with a refusal written at once
  base::TimePoint denialSince{};   // when it began
  std::int64_t denialCount = 0;    // refusals held back since then
  std::vector<std::string> denialSample;
  std::string denialVia;           // the origin of the first one held back
  std::condition_variable denialCv;  // an interval has begun, or the flusher must stop

  std::mutex admitMu;  // guards what follows
  std::unordered_map<std::string, std::size_t> handshakesBySource;
  std::deque<HandshakeTicket*> waitingFirst;  // oldest first
  ThrottledLine refusedLine, silentLine, replacedLine;

  CaptureSource desktop;  // the desktop shared by every session
  std::unique_ptr<base::Semaphore> handshakes;  // created by Run
  std::unique_ptr<base::Semaphore> active;      // created by Run
  base::WaitGroup sessions;                     // sessions past the handshake
  base::WaitGroup tasks;                        // every serving task
  base::Semaphore dataSlots{kMaxDataConnections};  // data connections opened for relay notices
  base::Signal listening;                       // the listener is open
  std::mutex addrMu;
  std::string boundAddr;

  // One registration loop per relay, and the serving of each notice it queues.
  void relayLoop(const base::Context& ctx, const relay::Endpoint& ep, base::BoundedQueue<relay::Incoming>& incoming);
  void serveIncoming(const base::Context& ctx, const relay::Incoming& in);
  // Starts a counted task; when no thread can be had, logs it (naming the work) and returns
  // false, the work not done. A failure thrown by the task is logged and ends only the task.
  bool startTask(const std::string& what, std::function<void()> fn);
};

}  // namespace lv::agent
