// The relay service: the accept loop, starting and stopping, and the snapshot of its tables.
#include "internal/relayserver/server.h"

#include <pthread.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/relay/tlsutil.h"
#include "internal/relayserver/conn.h"
#include "internal/relayserver/transport.h"

namespace lv::relayserver {

namespace {

// Pause before accepting again after an error.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Longest time Stop waits for connections to leave the table before it halts the event loop.
constexpr auto kStopGrace = std::chrono::seconds(5);

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// The source a connection counts against for its share of unauthenticated places: its IPv4
// address (also when a dual-stack socket shows it mapped into IPv6), or the /64 of its IPv6
// address, since one machine commonly holds a whole /64.
std::string sourceOf(const tcp::endpoint& ep) {
  auto a = ep.address();
  // Must come before the /64 rule: mapped addresses share their first eight bytes, so all IPv4
  // peers of a dual-stack socket would otherwise count as one source.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  if (a.is_v4()) return a.to_string();
  auto b = a.to_v6().to_bytes();
  // Keeps the first 8 bytes, which are the 64-bit prefix: 2001:db8:1:2::5 becomes
  // 2001:db8:1:2::/64.
  std::fill(b.begin() + 8, b.end(), 0);
  return asio::ip::address_v6(b).to_string() + "/64";
}

}  // namespace

// ---- accepting ----

void Impl::doAccept() {
  // Keeps one accept outstanding; its handler starts the next. Running on acceptStrand keeps it
  // from overlapping with the closing of the acceptor in Stop, and the captured self keeps Impl
  // alive meanwhile.
  acceptor->async_accept(asio::bind_executor(
      *acceptStrand, [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket sock) {
        {
          std::lock_guard l(self->mu);
          // Returning without another doAccept is what ends the loop.
          if (self->stopping) return;
        }
        if (ec) {
          if (ec == asio::error::operation_aborted) return;
          // Out of descriptors, most likely: wait a little rather than spin.
          self->logRefusal(Refusal::acceptError, "acceptation : {}", ec.message());
          self->acceptRetry->Arm(
              kAcceptRetry, asio::bind_executor(*self->acceptStrand, [self](const boost::system::error_code& e) {
                // An error here means the wait was cancelled, so accepting does not resume.
                if (e) return;
                self->acceptRetry->Fired();
                self->doAccept();
              }));
          return;
        }
        self->onAccepted(std::move(sock));
        self->doAccept();
      }));
}

// Decides under mu whether the newcomer gets a place, then logs, closes sockets and builds the
// connection with mu released. The place is counted before the Conn exists, so a failure in
// between has to give it back.
void Impl::onAccepted(tcp::socket sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) {
    // Gone before we got to it: nothing to serve.
    sock.close(ec);
    return;
  }
  std::string source = sourceOf(ep);
  enum { taken, overAll, overSource } verdict = taken;
  std::shared_ptr<Conn> evicted;
  std::string evictedFrom;
  {
    std::lock_guard l(mu);
    const std::size_t held = heldLocked(source, &SourceUse::unauth);
    // Checked before the overall limit, so a source already at its share is refused and cannot
    // push anyone out.
    if (held >= opts.limits.MaxUnauthenticatedPerAddress) {
      verdict = overSource;
    } else if (unauth >= opts.limits.MaxUnauthenticated) {
      // Full. The source holding the most gives up its oldest place, if it holds at least two
      // more than the newcomer's: then the exchange cannot make the newcomer the greediest and
      // start the same exchange the other way. The scan is over sources, never more than the
      // places themselves.
      SourceUse* top = nullptr;
      for (auto& [name, use] : sources) {
        // With 4 places, 3 held by A and 1 by B, a newcomer holding none takes one from A (3 > 1),
        // and so does the next (2 > 1). Then every source holds one, 1 > 1 is false, and a further
        // newcomer is refused.
        if (use.unauth > held + 1 && (top == nullptr || use.unauth > top->unauth)) {
          top = &use;
          evictedFrom = name;
        }
      }
      if (top != nullptr) {
        for (auto& w : top->waiting) {
          // One that is going away already gives its place back by itself.
          if ((evicted = w.lock())) break;
        }
      }
      if (evicted) {
        // Done under the same hold of mu that counts the newcomer, so no other connection can slip
        // in between.
        evicted->EvictedLocked();
      } else {
        verdict = overAll;
      }
    }
    if (verdict == taken) {
      ++unauth;
      takeLocked(source, &SourceUse::unauth);
    }
  }
  if (evicted) {
    logRefusal(Refusal::unauthEvicted,
               "trop de connexions en attente d'authentification : la plus ancienne de {} fermée pour {}", evictedFrom,
               endpointText(ep));
    evicted->Abort();
  }
  if (verdict != taken) {
    std::string who = endpointText(ep);
    if (verdict == overAll) {
      logRefusal(Refusal::unauthAll, "trop de connexions en attente d'authentification : {} refusée", who);
    } else {
      logRefusal(Refusal::unauthSource, "trop de connexions en attente d'authentification depuis {} : {} refusée", source,
                 who);
    }
    sock.close(ec);
    return;
  }
  SSL* ssl = nullptr;
  if (!opts.PlainTCP) {
    ssl = SSL_new(tls->native());
    if (ssl == nullptr) {
      sock.close(ec);
      std::lock_guard l(mu);
      // There is no Conn yet to give the place back, so it is returned here by source, with null
      // for the connection.
      leaveUnauthLocked(source, nullptr);
      return;
    }
  }
  // Each connection has its own strand, so its handlers do not overlap although several threads
  // run the loop. A null ssl means plain TCP. source is moved from on the next line and must not
  // be read after it.
  auto t = std::make_shared<Transport>(std::move(sock), asio::make_strand(*ioc), ssl);
  auto c = std::make_shared<Conn>(*this, std::move(t), std::move(source));
  {
    std::lock_guard l(mu);
    // Listed before Start, so the connection can be found for eviction before any of its own work
    // begins.
    c->ListWaitingLocked();
  }
  c->Start();
}

// ---- Server ----

Server::Server(Options opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() { Stop(); }

// Loads the TLS settings, binds the first address that works, then starts accepting and launches
// the threads. Every failure returns before started is set, so Stop then has nothing to do.
base::Status Server::Start(std::string_view listenAddr) {
  Impl& s = *impl_;
  if (s.started) return base::Fail("relais déjà démarré");
  if (!s.opts.PlainTCP) {
    auto cfg = net::TLSServerConfig::FromPEM(s.opts.CertPEM, s.opts.KeyPEM);
    if (!cfg) return base::Fail(cfg.error());
    s.tls = *cfg;
    auto pin = relay::SPKIPinPEM(s.opts.CertPEM);
    if (!pin) return base::Fail(pin.error());
    s.pin = *pin;
  }
  if (!s.opts.AccessKey.empty()) s.keyDigest = sha256(s.opts.AccessKey);

  std::string host, port;
  if (!net::SplitHostPort(listenAddr, host, port)) {
    return base::Failf("adresse d'écoute invalide {} (attendu hôte:port)", base::Quote(listenAddr));
  }
  // "host:" is treated like port 0: the system picks a free port.
  if (port.empty()) port = "0";

  // hardware_concurrency may return 0 when the count is unknown; the minimum of 2 covers that. An
  // explicit Threads = 1 is kept as it is.
  int nthreads = s.opts.Threads > 0 ? s.opts.Threads : static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  s.ioc.emplace(nthreads);
  s.acceptStrand.emplace(asio::make_strand(*s.ioc));
  s.acceptor.emplace(*s.ioc);
  s.acceptRetry.emplace(*s.acceptStrand);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    unsigned long p = 0;
    auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be a number: "80x" stops early and "70000" is out of range, and both are
    // refused.
    if (perr != std::errc() || ptr != port.data() + port.size() || p > 65535) {
      return base::Failf("port d'écoute invalide {}", base::Quote(port));
    }
    // IPv6 is tried first because, with v6_only off, one socket serves IPv4 too; plain IPv4 is the
    // fallback where IPv6 cannot be used.
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(p));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(*s.ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return base::Failf("adresse d'écoute {} : {}", base::Quote(listenAddr), ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  std::string lastErr = "aucune adresse";
  bool bound = false;
  for (const auto& ep : candidates) {
    // A candidate that failed after opening leaves the acceptor open, and it could not be opened
    // again for the next one.
    s.acceptor->close(ec);
    s.acceptor->open(ep.protocol(), ec);
    if (ec) {
      lastErr = ec.message();
      continue;
    }
    s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    // Has to be set before bind. An error from either option is overwritten by the result of bind,
    // so it does not rule the candidate out.
    if (ep.address().is_v6() && host.empty()) s.acceptor->set_option(asio::ip::v6_only(false), ec);
    s.acceptor->bind(ep, ec);
    // listen is skipped after a failed bind, which keeps the bind error for the message.
    if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = ec.message();
      continue;
    }
    bound = true;
    break;
  }
  if (!bound) {
    s.acceptor->close(ec);
    return base::Failf("écoute sur {} : {}", listenAddr, lastErr);
  }
  // Read back from the socket, since with port 0 only the system knows the number chosen.
  auto local = s.acceptor->local_endpoint(ec);
  s.port = local.port();
  s.addr = endpointText(local);
  if (local.address().is_v6() && local.address().to_v6().is_unspecified()) s.addr = fmt::format(":{}", s.port);

  // Keeps run() from returning while no handler is pending; Stop releases it.
  s.work.emplace(s.ioc->get_executor());
  s.started = true;
  s.doAccept();
  for (int i = 0; i < nthreads; ++i) {
    // Each thread holds its own reference to Impl, so the loop outlives any thread still running
    // it.
    s.threads.emplace_back([impl = impl_] {
      pthread_setname_np(pthread_self(), "relais-es");
      // A handler never throws on purpose; should the allocator give up, keep the others running.
      for (int restarts = 0; restarts < 1000; ++restarts) {
        try {
          // A normal return means the loop is out of work or stopped. After an exception, run()
          // can simply be called again and goes on with the remaining handlers.
          impl->ioc->run();
          return;
        } catch (const std::exception& e) {
          impl->log("relais : erreur interne : {}", e.what());
        }
      }
    });
  }
  return {};
}

// Addr, Port and Pin read without a lock what Start wrote, so they are meant for use after it has
// returned.
std::string Server::Addr() const { return impl_->addr; }
int Server::Port() const { return impl_->port; }
std::string Server::Pin() const { return impl_->pin; }

Stats Server::Snapshot() const {
  // One hold of mu makes the table counts agree with each other; refused is loaded on its own.
  std::lock_guard l(impl_->mu);
  Stats st;
  st.Connections = impl_->all.size();
  st.Unauthenticated = impl_->unauth;
  st.Registrations = impl_->registry.size();
  st.Pending = impl_->pending.size();
  st.Sessions = impl_->sessions;
  st.Refused = impl_->refused.load();
  return st;
}

// Shuts down in order: refuse new work, close the listener and connections, wait for them to
// leave, let the loop run dry, join the threads. Returns at once if not started or already
// stopping. It joins the I/O threads, so it must not be called from one of them, for instance
// inside the Log callback.
void Server::Stop() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard l(s.mu);
    if (!s.started || s.stopping) return;
    s.stopping = true;
    for (auto& [raw, weak] : s.all) {
      // Strong references are collected first so that Abort can run without mu and without walking
      // a table that closing connections change.
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  // Posted to the strand because the accept handlers use the acceptor and the retry timer there.
  asio::post(*s.acceptStrand, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor->close(ec);
    impl->acceptRetry->Cancel();
  });
  for (auto& c : conns) c->Abort();
  // References kept here would hold the connections alive through the wait below.
  conns.clear();
  {
    std::unique_lock l(s.mu);
    base::WaitFor(s.allGone, l, kStopGrace, [&] { return s.all.empty(); });
  }
  // With the guard gone, run() returns in each thread once no handlers remain.
  s.work.reset();
  // Whatever is left (nothing, normally) is cut short.
  {
    std::unique_lock l(s.mu);
    if (!s.all.empty()) s.ioc->stop();
  }
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  s.threads.clear();
}

}  // namespace lv::relayserver
