// The relay service: agents keep a registration open on it, viewers ask it which machines are
// online and to be joined to one, and it forwards the bytes of a joined pair, which it cannot
// read (they are encrypted end to end between viewer and agent).
//
// One event loop on a few threads serves every connection; a registration costs a socket, a
// timer and a few hundred bytes (plus OpenSSL's state with TLS), never a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace lv::relayserver {

using namespace std::chrono_literals;

// What keeps the relay standing when peers misbehave or crowd in.
struct Limits {
  // Connections still in their TLS handshake or before their request was answered (including
  // registrations that have not proven their key yet). Beyond it a new connection is closed at
  // once.
  std::size_t MaxUnauthenticated = 512;
  // The part of them one source may hold (an IPv4 address, or an IPv6 /64: what one machine
  // usually has), so that a single peer cannot lock every agent and viewer out.
  // When every place is taken, a newcomer from a source that holds fewer of them than the
  // greediest source takes the place of that source's oldest connection: filling the table
  // from many addresses then only pushes out the ones that hold the most.
  std::size_t MaxUnauthenticatedPerAddress = 64;
  // Registered machines, in all and per source. The access key is in every install code, so a
  // holder of it must not be able to fill the table alone; a tenth still fits a large site
  // behind one address.
  std::size_t MaxRegistrations = 20000;
  std::size_t MaxRegistrationsPerAddress = 2000;
  // Viewers waiting for their agent's data connection: in all, per machine, and per source of
  // the waiting viewers.
  std::size_t MaxPending = 1024;
  std::size_t MaxPendingPerMachine = 16;
  std::size_t MaxPendingPerAddress = 64;
  // Joined pairs forwarding bytes: in all, and per source, a pair counting against the source
  // of its viewer and that of its agent's data connection.
  std::size_t MaxSessions = 1024;
  std::size_t MaxSessionsPerAddress = 128;
  // Control bytes queued towards one registered agent that does not read them.
  std::size_t MaxQueuedToAgent = 64 * 1024;
  // Bytes a waiting viewer may send before its agent arrives (kept and forwarded afterwards).
  std::size_t MaxEarlyBytes = 64 * 1024;
  // Kernel pipe per direction between two plain TCP sockets (the kernel may round it).
  std::size_t PipeBytes = 1 << 20;
};

struct Timeouts {
  base::Duration Handshake = 15s;  // TLS handshake
  base::Duration Request = 20s;    // the first request, and the whole registration exchange
  base::Duration Pairing = 15s;    // a token's life: the agent's data connection must come by then
  base::Duration Silence = 90s;    // a registration that sends nothing this long is dropped
  base::Duration KeepAlive = 30s;  // how often the relay writes to each registered agent
  // A joined pair with no byte either way. A live session is never that quiet: the viewer
  // pings every 20 s and the agent answers, so three missed pings mean nobody is there.
  base::Duration Idle = 60s;
  base::Duration Linger = 2s;      // after a refusal, time left to the peer to read it
};

struct Options {
  // Every request must carry it ("key"); empty accepts every request.
  std::string AccessKey;
  // Plain TCP instead of TLS 1.3 (a local network, tests).
  bool PlainTCP = false;
  // Certificate (leaf first) and private key, PEM; required unless PlainTCP.
  std::string CertPEM, KeyPEM;
  Limits limits;
  Timeouts timeouts;
  // I/O threads; 0 means one per processor, at least 2.
  int Threads = 0;
  // One line per event, without date (the caller's logger adds it). Empty: no log.
  std::function<void(const std::string&)> Log;
};

// A snapshot of what the relay holds.
struct Stats {
  std::size_t Connections = 0;
  std::size_t Unauthenticated = 0;
  std::size_t Registrations = 0;
  std::size_t Pending = 0;
  std::size_t Sessions = 0;
  // Connections and requests turned away (or pushed out) for want of room since the start.
  std::size_t Refused = 0;
};

class Server {
 public:
  explicit Server(Options opts);
  // Stops the server if it still runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" (":21117" on every address, port 0 picks a free one) and serves in
  // the background. Fails on a bad certificate or an address that cannot be bound.
  base::Status Start(std::string_view listenAddr);
  // The bound address ("127.0.0.1:40123") and port, once started.
  std::string Addr() const;
  int Port() const;
  // The pin of the certificate ("sha256/" is not included); empty with PlainTCP.
  std::string Pin() const;
  Stats Snapshot() const;
  // Closes the listener and every connection, and joins the I/O threads.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lv::relayserver
