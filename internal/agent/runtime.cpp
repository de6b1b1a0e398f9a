// The agent's runtime: listener, relay tasks, admission to handshakes and sessions, and the
// desktop shared by all sessions.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/session.h"
#include "internal/net/tcp.h"
#include "internal/secure/channel.h"
#include "internal/base/bigendian.h"
#include "internal/base/os.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"

namespace lv::agent {

using namespace std::chrono;

namespace {

// No handshake message is longer (the handshake refuses a longer one itself).
constexpr std::size_t kMaxFirstMessage = 1024;

// A stream that hands out bytes already read from `inner` before reading on from it.
class ReplayStream final : public net::Stream {
 public:
  ReplayStream(std::vector<std::uint8_t> head, net::StreamPtr inner) : head_(std::move(head)), inner_(std::move(inner)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ < head_.size() && !buf.empty()) {
      const std::size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return inner_->Read(buf);
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return inner_->Write(data); }
  base::Status Close() override { return inner_->Close(); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Status SetDeadline(base::TimePoint t) override { return inner_->SetDeadline(t); }
  base::Status SetReadDeadline(base::TimePoint t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  std::vector<std::uint8_t> head_;
  std::size_t pos_ = 0;
  net::StreamPtr inner_;
};

// Waits up to kFirstMessageTimeout for the peer's whole first handshake message, then puts in
// `conn`'s place a stream that gives those bytes again: the handshake reads it from the start,
// within its own limit. A peer that sent nothing and closed gives EofError.
base::Status readFirstMessage(net::StreamPtr& conn) {
  const base::TimePoint deadline = base::Clock::now() + kFirstMessageTimeout;
  base::ShownDeadline shown(deadline);  // a socket's deadline, which a test's fake clock would not see
  (void)conn->SetReadDeadline(deadline);
  std::vector<std::uint8_t> head(2);
  base::Status st = net::ReadFull(*conn, head);
  if (st) {
    const std::size_t len = base::GetU16(head.data());
    if (len > 0 && len <= kMaxFirstMessage) {
      head.resize(2 + len);
      st = net::ReadFull(*conn, std::span(head).subspan(2));
      // Something came: an end now is not a peer that left without a word.
      if (!st && st.error().Is(base::ErrorKind::eof)) st = base::Fail(base::UnexpectedEofError());
    }
  }
  (void)conn->SetReadDeadline(base::kNoDeadline);
  if (!st) return st;
  conn = std::make_unique<ReplayStream>(std::move(head), std::move(conn));
  return {};
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> groupsOf(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (std::size_t p = 0; out.size() < 9;) {
    const std::size_t q = s.find(':', p);
    out.emplace_back(s.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
    if (q == std::string_view::npos) break;
    p = q + 1;
  }
  return out;
}

}  // namespace

std::string HandshakeSource(std::string_view remoteAddr) {
  std::string host, port;
  if (!net::SplitAddress(remoteAddr, host, port)) host = std::string(remoteAddr);
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  host = lower(std::move(host));
  if (host.find(':') == std::string::npos) return host;
  if (host.starts_with("::ffff:") && host.find('.') != std::string::npos) return host.substr(7);
  // One machine owns a whole /64 as a rule: that is what its share is counted by.
  const std::size_t gap = host.find("::");
  std::vector<std::string> g = groupsOf(gap == std::string::npos ? std::string_view(host) : std::string_view(host).substr(0, gap));
  if (gap != std::string::npos) {
    const std::vector<std::string> tail = groupsOf(std::string_view(host).substr(gap + 2));
    while (g.size() + tail.size() < 8) g.emplace_back("0");
    g.insert(g.end(), tail.begin(), tail.end());
  }
  if (g.size() < 4) return host;
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    std::string part = g[i];
    part.erase(0, std::min(part.find_first_not_of('0'), part.size()));
    out += (part.empty() ? "0" : part) + ":";
  }
  return out + ":/64";
}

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
        std::string source = HandshakeSource((*c)->RemoteAddr());
        auto conn = std::make_shared<net::StreamPtr>(std::move(*c));
        if (!startTask(via, [this, conn, via, source] { serve(std::move(*conn), via, source); })) {
          // Refused like a 17th handshake; give the machine a moment before the next one.
          (void)(*conn)->Close();
          ctx.WaitFor(milliseconds(100));
        }
      }
    });
    if (!started) return base::Fail("impossible de démarrer la tâche (écoute directe)");
  }

  // The summary of refused unknown keys is written once its interval is over, whether more
  // come or not.
  if (!startTask("journal d'audit", [this, ctx] { denialFlusher(ctx); })) {
    return base::Fail("impossible de démarrer la tâche (journal d'audit)");
  }

  serveNotices(ctx, *incoming);

  // The relay and accept tasks end with the token; sessions do not watch it: we return once
  // their viewers have gone.
  tasks.Wait();
  sessions.Wait();
  flushDenials(true);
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

bool Agent::lineDue(ThrottledLine& line, std::size_t& held) {
  const base::TimePoint t = base::Clock::now();
  if (line.last != base::TimePoint{} && t - line.last < kAdmissionLogInterval) {
    ++line.held;
    return false;
  }
  held = line.held;
  line.held = 0;
  line.last = t;
  return true;
}

bool Agent::takeHandshakeSlot(HandshakeTicket& t, net::Stream* stream) {
  if (!handshakes) return false;
  std::string why, replacedVia;
  std::size_t held = 0, heldSilent = 0;
  bool log = false, logSilent = false;
  {
    std::lock_guard lk(admitMu);
    std::size_t* mine = nullptr;
    if (!t.source.empty()) {
      mine = &handshakesBySource[t.source];
      if (*mine >= kMaxHandshakesPerSource) why = fmt::format("déjà {} en cours depuis {}", *mine, t.source);
    }
    bool admitted = false;
    if (why.empty()) {
      if (handshakes->TryAcquire()) {
        admitted = true;
      } else if (!waitingFirst.empty()) {
        // Every slot is taken: the connection that has waited longest for its first message
        // gives its slot to this one.
        HandshakeTicket* old = waitingFirst.front();
        waitingFirst.pop_front();
        old->replaced = true;
        (void)old->waiting->Close();
        if (!old->source.empty()) {
          if (auto it = handshakesBySource.find(old->source); it != handshakesBySource.end() && --it->second == 0) {
            if (old->source != t.source) handshakesBySource.erase(it);
          }
        }
        replacedVia = old->via;
        logSilent = lineDue(replacedLine, heldSilent);
        admitted = true;
      } else {
        why = fmt::format("déjà {} en cours", kMaxHandshakes);
      }
    }
    if (admitted) {
      if (mine) ++*mine;
      t.waiting = stream;
      waitingFirst.push_back(&t);
    } else {
      if (mine && *mine == 0) handshakesBySource.erase(t.source);
      log = lineDue(refusedLine, held);
    }
  }
  if (logSilent) {
    std::string more = heldSilent > 0 ? fmt::format(" ({} autres depuis le message précédent)", heldSilent) : "";
    logf("connexion muette fermée ({}) : place donnée à une nouvelle connexion{}", replacedVia, more);
  }
  if (log) {
    std::string more = held > 0 ? fmt::format(" ({} autres refus depuis le message précédent)", held) : "";
    logf("poignée de main refusée ({}) : {}{}", t.via, why, more);
  }
  return why.empty();
}

bool Agent::firstMessageCame(HandshakeTicket& t) {
  std::lock_guard lk(admitMu);
  if (t.replaced) return false;
  if (auto it = std::find(waitingFirst.begin(), waitingFirst.end(), &t); it != waitingFirst.end()) waitingFirst.erase(it);
  t.waiting = nullptr;
  return true;
}

void Agent::freeHandshakeSlot(HandshakeTicket& t) {
  {
    std::lock_guard lk(admitMu);
    if (auto it = std::find(waitingFirst.begin(), waitingFirst.end(), &t); it != waitingFirst.end()) waitingFirst.erase(it);
    t.waiting = nullptr;
    // A replaced connection's slot, and its place in its source's share, went to its successor.
    if (t.replaced) return;
    if (auto it = handshakesBySource.find(t.source); !t.source.empty() && it != handshakesBySource.end()) {
      if (--it->second == 0) handshakesBySource.erase(it);
    }
  }
  handshakes->Release();
}

void Agent::serve(net::StreamPtr conn, const std::string& via, const std::string& source) {
  auto closer = base::ScopeExit([&conn] {
    if (conn) (void)conn->Close();
  });
  try {
    HandshakeTicket ticket{source, via};
    if (!takeHandshakeSlot(ticket, conn.get())) return;
    base::Result<std::unique_ptr<secure::Conn>> sc;
    {
      auto slotFree = base::ScopeExit([&] { freeHandshakeSlot(ticket); });
      base::Status first = readFirstMessage(conn);
      // Replaced by a newcomer while silent: logged by whoever took the place.
      if (!firstMessageCame(ticket)) return;
      if (!first) {
        if (first.error().Is(base::ErrorKind::timeout)) {
          std::size_t held = 0;
          bool log = false;
          {
            std::lock_guard lk(admitMu);
            log = lineDue(silentLine, held);
          }
          std::string more = held > 0 ? fmt::format(" ({} autres depuis le message précédent)", held) : "";
          if (log) logf("connexion muette fermée ({}) : aucun message de poignée de main en {}{}", via,
                        base::FormatDuration(kFirstMessageTimeout), more);
        } else if (!first.error().Is(base::ErrorKind::eof)) {
          logf("poignée de main échouée ({}) : {}", via, first.error().Message());
        }
        return;
      }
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
