// TCP streams and listeners on non-blocking sockets with poll()-enforced deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/net/stream.h"

namespace lv::net {

// A stream over a connected socket descriptor (TCP, or one end of a socketpair in tests).
// A socket of the system: a descriptor on POSIX, a SOCKET handle on Windows.
using NativeSocket = std::intptr_t;

class SocketStream final : public Stream {
 public:
  // Takes ownership of `fd` (made non-blocking here).
  explicit SocketStream(NativeSocket fd, std::string remote = {});
  ~SocketStream() override;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  Status Close() override;
  Status CloseWrite() override;
  std::string RemoteAddr() const override { return remote_; }
  Status SetDeadline(TimePoint t) override;
  Status SetReadDeadline(TimePoint t) override;
  Status SetWriteDeadline(TimePoint t) override;

 private:
  struct Use;
  // Waits until the descriptor is ready for `events` or the deadline passes.
  Status waitReady(NativeSocket fd, short events, const std::atomic<std::int64_t>& deadline);
  bool acquire(NativeSocket& fd);
  void release();

  mutable std::mutex mu_;
  NativeSocket fd_;
  int users_ = 0;
  bool closed_ = false;
  bool fd_released_ = false;
  std::string remote_;
  std::atomic<std::int64_t> rdeadline_{0}, wdeadline_{0};  // steady-clock ns, 0 = none
};

// Makes a connected pair of stream sockets (tests, in-process pipes).
Result<std::pair<StreamPtr, StreamPtr>> SocketPair();

inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kKeepAlive{30};

// Connects to "host:port" within `timeout` (and within the context). The connection has
// keep-alive (30 s) and no-delay. Errors: "connexion à %s : ...".
Result<StreamPtr> DialTCP(const base::Context& ctx, std::string_view addr,
                          base::Duration timeout = kDialTimeout);

// Turns a host and a port into the addresses to try, in order, each written "ip:port" ("[ip]:port"
// for IPv6). It may block as long as it likes: the dialler stops waiting for it at its deadline
// or on cancellation and lets it finish alone, so it must own what it uses.
using Resolver =
    std::function<Result<std::vector<std::string>>(const std::string& host, const std::string& port)>;

// The system's resolver (getaddrinfo). Errors: "résolution de %s : ...".
Result<std::vector<std::string>> SystemResolve(const std::string& host, const std::string& port);

// DialTCP with the addresses `resolve` gives for a host name (a numeric host is not resolved).
Result<StreamPtr> DialTCPWith(const Resolver& resolve, const base::Context& ctx, std::string_view addr,
                              base::Duration timeout = kDialTimeout);

// Splits "host:port" the usual way: an IPv6 host in brackets, no stray bracket elsewhere. The
// port is taken as it stands (even empty or not a number): for addresses kept before use.
bool SplitAddress(std::string_view addr, std::string& host, std::string& port);
// The same with a port number (0 to 65535): for addresses about to be dialled or listened on.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

class Listener {
 public:
  ~Listener();
  // Waits for a connection; ClosedError() once Close was called (from any thread).
  Result<StreamPtr> Accept();
  Status Close();
  // The bound address ("127.0.0.1:40123").
  std::string Addr() const { return addr_; }
  int Port() const { return port_; }

 private:
  friend Result<std::unique_ptr<Listener>> Listen(std::string_view addr);
  Listener(NativeSocket fd, NativeSocket wake, std::string addr, int port)
      : fd_(fd), wake_(wake), addr_(std::move(addr)), port_(port) {}
  std::mutex mu_;
  NativeSocket fd_;
  NativeSocket wake_;  // what Close signals: an eventfd (POSIX), a loopback datagram socket (Windows)
  int users_ = 0;
  bool closed_ = false;
  std::string addr_;
  int port_;
};

// Listens on "host:port" (":21118" listens on every address; port 0 picks a free one).
Result<std::unique_ptr<Listener>> Listen(std::string_view addr);

}  // namespace lv::net
