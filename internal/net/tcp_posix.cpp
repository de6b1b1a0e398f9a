// Sockets, name resolution and listening on POSIX systems.
#include "internal/net/tcp.h"
#include "internal/net/tcp_sys.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/base/scope.h"

namespace lv::net {

namespace {

using namespace std::chrono;

// Longest single poll: a deadline moved while a call is blocked is seen within this time.
constexpr std::int64_t kPollSliceMs = 250;

// Adds the flag to those already set. The streams count on it: recv and send must return EAGAIN
// instead of blocking, so that the waiting is done in waitReady, where deadlines and Close are
// seen.
void setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string sockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Small writes go out at once instead of being held back to be grouped. Keep-alive probes start
// after 30 seconds of silence and are repeated every 30 seconds. Failures are ignored, since the
// connection works without these settings.
void tuneTCP(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = static_cast<int>(kKeepAlive.count());
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

}  // namespace

// ---- SocketStream ----

SocketStream::SocketStream(NativeSocket fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
  setNonBlocking(static_cast<int>(fd_));
  // Asked once and kept, so RemoteAddr still answers after the socket is closed.
  if (remote_.empty()) remote_ = peerText(static_cast<int>(fd_));
}

// No call may still be running on another thread at this point, since it would go on using the
// mutex and the descriptor. The descriptor is closed here unless Close or release already did it.
SocketStream::~SocketStream() {
  std::lock_guard lk(mu_);
  if (!fd_released_) ::close(static_cast<int>(fd_));
}

// Counts the caller as a user of the descriptor, which stays open until the matching release, even
// if Close comes in between. Each success needs exactly one release.
bool SocketStream::acquire(NativeSocket& fd) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++users_;
  fd = fd_;
  return true;
}

void SocketStream::release() {
  std::lock_guard lk(mu_);
  // Example: a Read is blocked (one user) when Close is called. Close leaves the descriptor open,
  // the Read wakes up and returns, and its release brings the count to 0 and closes it.
  if (--users_ == 0 && closed_ && !fd_released_) {
    ::close(static_cast<int>(fd_));
    fd_released_ = true;
  }
}

// Waits in slices of at most 250 ms, and looks at the closed flag and the deadline again before
// each. Success only means that the call is worth trying again: poll also returns on an error or a
// hang-up, which the next recv or send then reports.
Status SocketStream::waitReady(NativeSocket fd, short events, const std::atomic<std::int64_t>& deadline) {
  for (int rounds = 0;; ++rounds) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail(base::ClosedError());
    }
    std::int64_t dl = deadline.load();
    const base::TimePoint until = dl == 0 ? base::kNoDeadline : base::TimePoint(nanoseconds(dl));
    const int timeoutMs = base::PollMillis(until, milliseconds(kPollSliceMs));
    // Zero milliseconds with a deadline set means that it has passed. Without a deadline this test
    // must not apply.
    if (dl != 0 && timeoutMs == 0) return base::Fail(base::TimeoutError());
    pollfd p{static_cast<int>(fd), events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r > 0) return {};
    // A signal only costs a round; the time left is worked out again.
    if (r < 0 && errno != EINTR) return base::Fail(base::SysError(errno, "poll"));
  }
}

// Tries recv first and waits only when nothing is there, so data that has already arrived is
// returned even if the read deadline has passed.
Result<std::size_t> SocketStream::Read(std::span<std::uint8_t> buf) {
  NativeSocket fd;
  if (!acquire(fd)) return base::Fail(base::ClosedError());
  auto done = base::ScopeExit([this] { release(); });
  // A recv into an empty buffer would return 0 and be taken for the end of the stream.
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(fd), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // Our own Close shuts the socket down, which also makes recv return 0. The flag tells that
      // case from a peer that has finished sending.
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail(base::ClosedError());
      return base::Fail(base::EofError());
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail(base::ClosedError());
      return base::Fail(base::SysError(errno, "lecture"));
    }
    if (auto w = waitReady(fd, POLLIN, rdeadline_); !w) return base::Fail(w.error());
  }
}

// Goes on until all is sent, as one send may take only part of the data. After a failure the
// caller does not learn how much went out, so the stream cannot simply be resumed.
Result<std::size_t> SocketStream::Write(std::span<const std::uint8_t> data) {
  NativeSocket fd;
  if (!acquire(fd)) return base::Fail(base::ClosedError());
  auto done = base::ScopeExit([this] { release(); });
  std::size_t sent = 0;
  while (sent < data.size()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::send(static_cast<int>(fd), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail(base::ClosedError());
      return base::Fail(base::SysError(errno, "écriture"));
    }
    if (auto w = waitReady(fd, POLLOUT, wdeadline_); !w) return base::Fail(w.error());
  }
  return sent;
}

Status SocketStream::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail(base::ClosedError());
  closed_ = true;
  // Wakes any blocked poll() at once; the descriptor itself is released by its last user, so
  // its number cannot be reused under a running call.
  ::shutdown(static_cast<int>(fd_), SHUT_RDWR);
  // With no call in progress nobody else would close the descriptor, so it is done here.
  if (users_ == 0) {
    ::close(static_cast<int>(fd_));
    fd_released_ = true;
  }
  return {};
}

Status SocketStream::CloseWrite() {
  NativeSocket fd;
  if (!acquire(fd)) return base::Fail(base::ClosedError());
  int r = ::shutdown(static_cast<int>(fd), SHUT_WR);
  // Saved before release, which may close the descriptor and change errno.
  int e = errno;
  release();
  if (r != 0) return base::Fail(base::SysError(e, "fermeture en écriture"));
  return {};
}

Result<std::pair<StreamPtr, StreamPtr>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::Fail(base::SysError(errno, "socketpair"));
  // Unix sockets have no "ip:port", so both ends are given a name. Each stream owns its
  // descriptor.
  return std::pair<StreamPtr, StreamPtr>{std::make_unique<SocketStream>(fds[0], "pipe"),
                                         std::make_unique<SocketStream>(fds[1], "pipe")};
}

namespace {

// Frees the getaddrinfo list on every way out. Entries taken from it are valid only as long as
// this object; it must not be copied, or the list would be freed twice.
struct AddrInfo {
  addrinfo* ai = nullptr;
  ~AddrInfo() {
    if (ai) freeaddrinfo(ai);
  }
};

// Connects one address without blocking past `deadline` or the context.
Result<int> connectOne(const addrinfo* a, const base::Context& ctx, base::TimePoint deadline) {
  int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return base::Fail(base::SysError(errno, "socket"));
  if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
  // On a non-blocking socket EINPROGRESS means that the connection is under way; other errors are
  // final.
  if (errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::SysError(e));
  }
  for (int rounds = 0;; ++rounds) {
    // Each poll below is cut to about 100 ms so that a cancellation is noticed soon. Every failing
    // path closes the descriptor; only success hands it to the caller.
    if (ctx.Done()) {
      ::close(fd);
      return base::Fail(ctx.Err());
    }
    auto now = base::Clock::now();
    if (now >= deadline) {
      ::close(fd);
      return base::Fail(base::TimeoutError());
    }
    pollfd p{fd, POLLOUT, 0};
    // At least 1 ms: if the time left rounded down to 0, the loop would spin until the deadline.
    int r = ::poll(&p, 1, std::max(base::PollMillis(deadline, milliseconds(100)), 1));
    if (r < 0 && errno != EINTR) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::SysError(e, "poll"));
    }
    if (r > 0) {
      // Being writable only says that the attempt is over. SO_ERROR tells how it ended, for
      // example with a refused connection.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ::close(fd);
        return base::Fail(base::SysError(err));
      }
      return fd;
    }
  }
}

}  // namespace

Result<std::vector<std::string>> SystemResolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address several times, once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  AddrInfo res;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res.ai);
  if (gai != 0) return base::Fail(Error(fmt::format("résolution de {} : {}", host, gai_strerror(gai))));
  std::vector<std::string> out;
  // The system's order is kept, as the dialler tries the addresses in that order.
  for (addrinfo* a = res.ai; a != nullptr; a = a->ai_next) {
    std::string text = sockaddrText(a->ai_addr);
    if (text.empty()) continue;
    // A link-local IPv6 address is only reachable through its interface: keep it ("[fe80::1%2]:p").
    if (a->ai_family == AF_INET6) {
      if (auto scope = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_scope_id; scope != 0) {
        text.insert(text.find(']'), fmt::format("%{}", scope));
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

namespace sys {

Result<StreamPtr> connectAddr(const std::string& ipPort, const base::Context& ctx, base::TimePoint deadline) {
  std::string host, port;
  if (!SplitHostPort(ipPort, host, port)) return base::Fail(Error(fmt::format("adresse invalide {}", ipPort)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric forms only, so this call never starts a name lookup that could outlast the deadline.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  AddrInfo res;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res.ai);
  if (gai != 0) return base::Fail(Error(fmt::format("adresse {} : {}", ipPort, gai_strerror(gai))));
  auto fd = connectOne(res.ai, ctx, deadline);
  if (!fd) return base::Fail(fd.error());
  tuneTCP(*fd);
  return StreamPtr(std::make_unique<SocketStream>(*fd));
}
// A host given as an address needs no resolver: the "ip:port" to connect to.
std::optional<std::string> numericAddr(const std::string& host, const std::string& port) {
  in_addr a4{};
  in6_addr a6{};
  // inet_pton refuses an address with an interface, such as "fe80::1%2"; the dialler then hands it
  // to the resolver.
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return host + ":" + port;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return "[" + host + "]:" + port;
  return std::nullopt;
}

}  // namespace sys

// ---- Listener ----

Result<std::unique_ptr<Listener>> Listen(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return base::Fail(Error(fmt::format("écoute sur {} : adresse invalide", addr)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With no host this gives the wildcard addresses instead of loopback.
  hints.ai_flags = AI_PASSIVE;
  AddrInfo res;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res.ai);
  if (gai != 0) return base::Fail(Error(fmt::format("écoute sur {} : {}", addr, gai_strerror(gai))));
  // With no host, prefer the IPv6 wildcard (dual stack) so both families are served.
  const addrinfo* pick = res.ai;
  if (host.empty()) {
    // If the system offers no IPv6 address, the first entry stays chosen.
    for (addrinfo* a = res.ai; a; a = a->ai_next) {
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SysError(errno, fmt::format("écoute sur {}", addr)));
  int one = 1, zero = 0;
  // Lets a restarted program listen again while old connections on the port are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With this option off, the IPv6 wildcard socket takes IPv4 connections too, whatever the
  // system's default.
  if (pick->ai_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::SysError(e, fmt::format("écoute sur {}", addr)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int boundPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  std::string text = sockaddrText(reinterpret_cast<sockaddr*>(&ss));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::SysError(e, "eventfd"));
  }
  return std::unique_ptr<Listener>(new Listener(fd, wake, std::move(text), boundPort));
}

// The descriptors are closed here and not in Close, so an Accept that is just waking up never
// works on a reused number. Every Accept must have returned by now.
Listener::~Listener() {
  ::close(static_cast<int>(fd_));
  ::close(static_cast<int>(wake_));
}

Result<StreamPtr> Listener::Accept() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ClosedError());
    ++users_;
  }
  auto done = base::ScopeExit([this] {
    std::lock_guard lk(mu_);
    --users_;
  });
  for (;;) {
    int c = ::accept4(static_cast<int>(fd_), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      tuneTCP(c);
      return StreamPtr(std::make_unique<SocketStream>(c));
    }
    // A client that gave up before being accepted is no failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Out of descriptors and the like: pause briefly rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::poll(nullptr, 0, 50);
      } else {
        return base::Fail(base::SysError(errno, "accept"));
      }
    }
    // Waits without a time limit for a connection or for Close. If another thread takes the
    // connection first, accept4 gives EAGAIN and the wait starts again.
    pollfd p[2] = {{static_cast<int>(fd_), POLLIN, 0}, {static_cast<int>(wake_), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return base::Fail(base::SysError(errno, "poll"));
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ClosedError());
  }
}

Status Listener::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail(base::ClosedError());
  closed_ = true;
  std::uint64_t one = 1;
  // Nothing reads the eventfd, so it stays readable and wakes every thread waiting in Accept, not
  // just one.
  [[maybe_unused]] auto w = ::write(static_cast<int>(wake_), &one, sizeof one);
  // The listening socket stops taking connections now; descriptors go with the object.
  ::shutdown(static_cast<int>(fd_), SHUT_RDWR);
  return {};
}

}  // namespace lv::net
