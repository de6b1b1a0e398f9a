// Sockets, name resolution and listening on Windows (Winsock 2).
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include "internal/net/tcp.h"
#include "internal/net/tcp_sys.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/scope.h"
#include "internal/base/wide_windows.h"

namespace lv::net {

namespace {

using namespace std::chrono;

// Longest single wait: a deadline moved while a call is blocked is seen within this time.
constexpr std::int64_t kPollSliceMs = 250;

// Winsock is started once, by the first socket of the process, and left running.
void ensureWinsock() {
  // The initialiser of a local static runs a single time even when several threads arrive
  // together; the others wait for it, so no caller goes on to a socket call while the start is
  // still under way.
  static const int started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d);
  }();
  (void)started;
}

SOCKET sock(NativeSocket s) { return static_cast<SOCKET>(s); }

// Builds the message from an optional prefix and the system's text: with "lecture" it reads
// "lecture : ..." and without a prefix the system text stands alone. WSAETIMEDOUT is the one code
// that gets the timeout kind; the rest become `other`.
Error wsaError(int code, std::string_view what = {}) {
  std::string msg;
  if (!what.empty()) {
    msg.append(what);
    msg.append(" : ");
  }
  msg.append(base::SystemMessage(static_cast<DWORD>(code)));
  return Error(std::move(msg), code == WSAETIMEDOUT ? base::ErrorKind::timeout : base::ErrorKind::other);
}

// Read, Write, connectOne and Accept all count on this mode: they try the call first and wait only
// after WSAEWOULDBLOCK. On a blocking socket the call itself would hang, past deadlines and
// cancellation.
void setNonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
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

std::string peerText(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Results are ignored on purpose of use: these options change latency and the detection of dead
// peers, and a connection works without them. SO_KEEPALIVE alone would keep the system's default
// timing, hence the second call with our own.
void tuneTCP(SOCKET s) {
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
  // Idle time and interval between probes, in milliseconds.
  tcp_keepalive ka{1, static_cast<ULONG>(kKeepAlive.count() * 1000), static_cast<ULONG>(kKeepAlive.count() * 1000)};
  DWORD got = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
}

}  // namespace

// ---- SocketStream ----

SocketStream::SocketStream(NativeSocket fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
  setNonBlocking(sock(fd_));
  // A name given by the caller is kept, as SocketPair does with "pipe"; otherwise the peer is
  // asked for now, while the socket is connected, so the text outlives the handle.
  if (remote_.empty()) remote_ = peerText(sock(fd_));
}

// Closes the handle unless Close or the last release already did. It does not wait for running
// calls, so the owner must be sure none is left on another thread.
SocketStream::~SocketStream() {
  std::lock_guard lk(mu_);
  if (!fd_released_) closesocket(sock(fd_));
}

// Registers a call on the handle. Each success must be matched by one release(), or a closed
// socket would never be freed; on failure nothing is counted and `fd` is left untouched.
bool SocketStream::acquire(NativeSocket& fd) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++users_;
  fd = fd_;
  return true;
}

void SocketStream::release() {
  std::lock_guard lk(mu_);
  // Three conditions: no call left, Close already asked for, handle not yet freed. If Close comes
  // during a Read, users_ is 1 and Close leaves the handle alone; the Read's release brings it to
  // 0 and frees it here.
  if (--users_ == 0 && closed_ && !fd_released_) {
    closesocket(sock(fd_));
    fd_released_ = true;
  }
}

// Waits until the socket is ready, closed or past its deadline. The deadline is passed by
// reference and loaded again each round, so one set from another thread during the wait takes
// effect at the next slice.
Status SocketStream::waitReady(NativeSocket fd, short events, const std::atomic<std::int64_t>& deadline) {
  for (int rounds = 0;; ++rounds) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail(base::ClosedError());
    }
    // Zero stands for no deadline; any other value is nanoseconds on the clock behind
    // base::TimePoint.
    std::int64_t dl = deadline.load();
    const base::TimePoint until = dl == 0 ? base::kNoDeadline : base::TimePoint(nanoseconds(dl));
    const int timeoutMs = base::PollMillis(until, milliseconds(kPollSliceMs));
    // A wait of 0 ms with a deadline set means that the time is up. With a deadline far away the
    // poll lasts one slice, returns 0 and the loop starts over.
    if (dl != 0 && timeoutMs == 0) return base::Fail(base::TimeoutError());
    WSAPOLLFD p{sock(fd), events, 0};
    int r = WSAPoll(&p, 1, timeoutMs);
    // Errors and hang-ups also count as ready: the caller repeats its recv or send, and that call
    // reports what happened.
    if (r > 0) return {};
    if (r == SOCKET_ERROR) return base::Fail(wsaError(WSAGetLastError(), "poll"));
  }
}

Result<std::size_t> SocketStream::Read(std::span<std::uint8_t> buf) {
  NativeSocket fd;
  if (!acquire(fd)) return base::Fail(base::ClosedError());
  auto done = base::ScopeExit([this] { release(); });
  // Must come before recv: with a zero length, a result of 0 could not be told from the end of the
  // stream.
  if (buf.empty()) return 0;
  // recv takes an int, so a larger buffer is capped at 1 GiB; a short read is normal here and
  // ReadFull is there for callers that need it all.
  const int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
  for (;;) {
    int n = ::recv(sock(fd), reinterpret_cast<char*>(buf.data()), want, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // Zero comes from the peer's orderly end, but also from our own Close, which shuts the socket
    // down. closed_ tells them apart: the first is eof, the second closed.
    if (n == 0) {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail(base::ClosedError());
      return base::Fail(base::EofError());
    }
    const int e = WSAGetLastError();
    if (e == WSAEINTR) continue;
    if (e != WSAEWOULDBLOCK) {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail(base::ClosedError());
      // A connection ended by the other side's reset counts as its end here as elsewhere.
      return base::Fail(wsaError(e, "lecture"));
    }
    if (auto w = waitReady(fd, POLLRDNORM, rdeadline_); !w) return base::Fail(w.error());
  }
}

// Sends everything or fails: on success the result equals data.size(), and an empty span returns 0
// without a send. After an error some bytes may already have gone out, and their number is not
// reported.
Result<std::size_t> SocketStream::Write(std::span<const std::uint8_t> data) {
  NativeSocket fd;
  if (!acquire(fd)) return base::Fail(base::ClosedError());
  auto done = base::ScopeExit([this] { release(); });
  std::size_t sent = 0;
  while (sent < data.size()) {
    // The rest is offered from `sent` on. If send takes 65536 of 300000 bytes, the next round
    // offers 234464.
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 30));
    int n = ::send(sock(fd), reinterpret_cast<const char*>(data.data() + sent), chunk, 0);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int e = WSAGetLastError();
    if (e == WSAEINTR) continue;
    if (e != WSAEWOULDBLOCK) {
      // A send that fails because Close ran meanwhile is reported as closed, not with the system's
      // error for a socket that was shut down.
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail(base::ClosedError());
      return base::Fail(wsaError(e, "écriture"));
    }
    if (auto w = waitReady(fd, POLLWRNORM, wdeadline_); !w) return base::Fail(w.error());
  }
  return sent;
}

Status SocketStream::Close() {
  std::lock_guard lk(mu_);
  // A second Close is an error rather than a no-op. It also protects the shutdown below, since the
  // handle may have been freed by then.
  if (closed_) return base::Fail(base::ClosedError());
  closed_ = true;
  // Ends any wait at once; the socket itself is released by its last user, so its handle
  // cannot be reused under a running call.
  ::shutdown(sock(fd_), SD_BOTH);
  if (users_ == 0) {
    closesocket(sock(fd_));
    fd_released_ = true;
  }
  return {};
}

Status SocketStream::CloseWrite() {
  NativeSocket fd;
  if (!acquire(fd)) return base::Fail(base::ClosedError());
  int r = ::shutdown(sock(fd), SD_SEND);
  // Read before release(), which may call closesocket and so replace the thread's last error.
  int e = WSAGetLastError();
  release();
  if (r != 0) return base::Fail(wsaError(e, "fermeture en écriture"));
  return {};
}

namespace {

// Frees the getaddrinfo list on every way out of the function. Addresses inside the list, such as
// the one given to connectOne, are valid only while this object lives.
struct AddrInfo {
  addrinfo* ai = nullptr;
  ~AddrInfo() {
    if (ai) freeaddrinfo(ai);
  }
};

// On Windows getaddrinfo returns Winsock error codes, so the system's message table covers them
// too.
std::string gaiText(int code) { return base::SystemMessage(static_cast<DWORD>(code)); }

// Connects one address without blocking past `deadline` or the context. The wait is a select on
// the write and exception sets: a refused connection shows in the latter.
Result<SOCKET> connectOne(const sockaddr* addr, int addrLen, int family, const base::Context& ctx,
                          base::TimePoint deadline) {
  ensureWinsock();
  // The handle is not inherited, so a child process cannot hold the connection open after we close
  // it. From here on each failing path closes `s`; on success it passes, still non-blocking, to
  // the caller.
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Fail(wsaError(WSAGetLastError(), "socket"));
  setNonBlocking(s);
  if (::connect(s, addr, addrLen) == 0) return s;
  if (int e = WSAGetLastError(); e != WSAEWOULDBLOCK) {
    closesocket(s);
    return base::Fail(wsaError(e));
  }
  for (int rounds = 0;; ++rounds) {
    // The context is looked at before the deadline, so when both have ended the caller gets the
    // context's error and not a timeout.
    if (ctx.Done()) {
      closesocket(s);
      return base::Fail(ctx.Err());
    }
    auto now = base::Clock::now();
    if (now >= deadline) {
      closesocket(s);
      return base::Fail(base::TimeoutError());
    }
    // At most 100 ms, so that a cancellation is noticed soon, and at least 1 ms, so that a
    // remainder rounded down to 0 does not make the loop spin.
    auto left = std::max(base::PollMillis(deadline, milliseconds(100)), 1);
    fd_set w, x;
    // select overwrites the sets with its answer, so they are filled again each round.
    FD_ZERO(&w);
    FD_ZERO(&x);
    FD_SET(s, &w);
    FD_SET(s, &x);
    // Split into seconds and microseconds: 100 ms gives {0, 100000}.
    timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    int r = ::select(0, nullptr, &w, &x, &tv);
    if (r == SOCKET_ERROR) {
      int e = WSAGetLastError();
      closesocket(s);
      return base::Fail(wsaError(e, "select"));
    }
    if (r > 0) {
      int err = 0;
      int len = sizeof err;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      // Being ready is not yet success: SO_ERROR holds the outcome of the connect. If the
      // exception set is marked but the error reads 0, a refusal is reported, so a failure never
      // passes for a connection.
      if (err != 0 || FD_ISSET(s, &x)) {
        closesocket(s);
        return base::Fail(wsaError(err != 0 ? err : WSAECONNREFUSED));
      }
      return s;
    }
  }
}

}  // namespace

// A connected pair of TCP sockets on the loopback interface: Windows has no socketpair.
Result<std::pair<StreamPtr, StreamPtr>> SocketPair() {
  ensureWinsock();
  SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (l == INVALID_SOCKET) return base::Fail(wsaError(WSAGetLastError(), "socketpair"));
  auto closeL = base::ScopeExit([&] { closesocket(l); });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // Port 0 lets the system choose a free one; getsockname then writes it into `a`, which is the
  // address connected to below.
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::Fail(wsaError(WSAGetLastError(), "socketpair"));
  }
  // One thread can do both ends: the system completes the connection in the listen queue, before
  // accept is called.
  auto c = connectOne(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_INET, base::Context::Background(),
                      base::Clock::now() + std::chrono::seconds(10));
  if (!c) return base::Fail(c.error());
  SOCKET other = ::accept(l, nullptr, nullptr);
  if (other == INVALID_SOCKET) {
    int e = WSAGetLastError();
    // The scope guard covers only the listener; the connected end has no owner until a
    // SocketStream takes it.
    closesocket(*c);
    return base::Fail(wsaError(e, "socketpair"));
  }
  BOOL one = TRUE;
  setsockopt(*c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  setsockopt(other, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return std::pair<StreamPtr, StreamPtr>{std::make_unique<SocketStream>(static_cast<NativeSocket>(*c), "pipe"),
                                         std::make_unique<SocketStream>(static_cast<NativeSocket>(other), "pipe")};
}

Result<std::vector<std::string>> SystemResolve(const std::string& host, const std::string& port) {
  ensureWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo could list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  AddrInfo res;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res.ai);
  if (gai != 0) return base::Fail(Error(fmt::format("résolution de {} : {}", host, gaiText(gai))));
  std::vector<std::string> out;
  for (addrinfo* a = res.ai; a != nullptr; a = a->ai_next) {
    std::string text = sockaddrText(a->ai_addr);
    if (text.empty()) continue;
    // A link-local IPv6 address is only reachable through its interface: keep it ("[fe80::1%2]:p").
    if (a->ai_family == AF_INET6) {
      if (auto scope = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_scope_id; scope != 0) {
        // The scope goes just before the bracket: "[fe80::1]:80" with scope 2 becomes
        // "[fe80::1%2]:80".
        text.insert(text.find(']'), fmt::format("%{}", scope));
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

namespace sys {

Result<StreamPtr> connectAddr(const std::string& ipPort, const base::Context& ctx, base::TimePoint deadline) {
  ensureWinsock();
  std::string host, port;
  if (!SplitHostPort(ipPort, host, port)) return base::Fail(Error(fmt::format("adresse invalide {}", ipPort)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: no name server is asked, so this call cannot use up the deadline, and a name
  // fails at once.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  AddrInfo res;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res.ai);
  if (gai != 0) return base::Fail(Error(fmt::format("adresse {} : {}", ipPort, gaiText(gai))));
  auto s = connectOne(res.ai->ai_addr, static_cast<int>(res.ai->ai_addrlen), res.ai->ai_family, ctx, deadline);
  if (!s) return base::Fail(s.error());
  tuneTCP(*s);
  return StreamPtr(std::make_unique<SocketStream>(static_cast<NativeSocket>(*s)));
}

// A host given as an address needs no resolver: the "ip:port" to connect to.
std::optional<std::string> numericAddr(const std::string& host, const std::string& port) {
  ensureWinsock();
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return host + ":" + port;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return "[" + host + "]:" + port;
  return std::nullopt;
}

}  // namespace sys

// ---- Listener ----

Result<std::unique_ptr<Listener>> Listen(std::string_view addr) {
  ensureWinsock();
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return base::Fail(Error(fmt::format("écoute sur {} : adresse invalide", addr)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  AddrInfo res;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res.ai);
  if (gai != 0) return base::Fail(Error(fmt::format("écoute sur {} : {}", addr, gaiText(gai))));
  // With no host, prefer the IPv6 wildcard (dual stack) so both families are served.
  const addrinfo* pick = res.ai;
  // The first result stays the choice when there is no IPv6 entry, or when a host was given.
  if (host.empty()) {
    for (addrinfo* a = res.ai; a; a = a->ai_next) {
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  SOCKET s = WSASocketW(pick->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Fail(wsaError(WSAGetLastError(), fmt::format("écoute sur {}", addr)));
  // Exclusive use: on Windows SO_REUSEADDR would let another program take the port over.
  BOOL one = TRUE;
  DWORD zero = 0;
  // This option and IPV6_V6ONLY must be set before bind. The latter is on by default on Windows,
  // and 0 turns it off so the IPv6 socket takes IPv4 connections as well.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (pick->ai_family == AF_INET6 && host.empty()) {
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
  }
  if (::bind(s, pick->ai_addr, static_cast<int>(pick->ai_addrlen)) != 0 || ::listen(s, 128) != 0) {
    // Saved first, because closesocket may replace the last error.
    int e = WSAGetLastError();
    closesocket(s);
    return base::Fail(wsaError(e, fmt::format("écoute sur {}", addr)));
  }
  setNonBlocking(s);
  sockaddr_storage ss{};
  int len = sizeof ss;
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  int boundPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  std::string text = sockaddrText(reinterpret_cast<sockaddr*>(&ss));
  // Close wakes Accept with a datagram to this socket, bound to the loopback interface and
  // connected to itself, so nothing else can reach it.
  SOCKET wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in wa{};
  wa.sin_family = AF_INET;
  wa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int wlen = sizeof wa;
  if (wake == INVALID_SOCKET || ::bind(wake, reinterpret_cast<sockaddr*>(&wa), sizeof wa) != 0 ||
      getsockname(wake, reinterpret_cast<sockaddr*>(&wa), &wlen) != 0 ||
      ::connect(wake, reinterpret_cast<sockaddr*>(&wa), sizeof wa) != 0) {
    int e = WSAGetLastError();
    if (wake != INVALID_SOCKET) closesocket(wake);
    closesocket(s);
    return base::Fail(wsaError(e, "réveil de l'écoute"));
  }
  setNonBlocking(wake);
  return std::unique_ptr<Listener>(
      new Listener(static_cast<NativeSocket>(s), static_cast<NativeSocket>(wake), std::move(text), boundPort));
}

// Both handles stay open until here, not just until Close, because an Accept may still be polling
// them. No Accept may be running any more when the object is destroyed.
Listener::~Listener() {
  closesocket(sock(fd_));
  closesocket(sock(wake_));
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
    SOCKET c = ::accept(sock(fd_), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      tuneTCP(c);
      return StreamPtr(std::make_unique<SocketStream>(static_cast<NativeSocket>(c)));
    }
    const int e = WSAGetLastError();
    // A reset here concerns a connection that ended while still queued; the listener itself is
    // fine, so the next one is tried.
    if (e == WSAEINTR || e == WSAECONNRESET) continue;
    if (e != WSAEWOULDBLOCK) {
      // Out of sockets or buffers: pause briefly rather than spin.
      if (e == WSAEMFILE || e == WSAENOBUFS) {
        Sleep(50);
      } else {
        std::lock_guard lk(mu_);
        // Close may make accept fail in its own way; closed_ turns that into the closed error
        // callers test for.
        if (closed_) return base::Fail(base::ClosedError());
        return base::Fail(wsaError(e, "accept"));
      }
    }
    // No time limit is needed, since Close makes the second socket readable. Its datagram is never
    // read, so it stays readable and wakes every thread blocked in Accept, not just one.
    WSAPOLLFD p[2] = {{sock(fd_), POLLRDNORM, 0}, {sock(wake_), POLLRDNORM, 0}};
    if (WSAPoll(p, 2, -1) == SOCKET_ERROR) return base::Fail(wsaError(WSAGetLastError(), "poll"));
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ClosedError());
  }
}

Status Listener::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail(base::ClosedError());
  // Set before the datagram is sent, so a thread woken by it finds closed_ true instead of going
  // back to wait.
  closed_ = true;
  const char one = 1;
  ::send(sock(wake_), &one, 1, 0);
  // The listening socket stops taking connections now; handles go with the object.
  ::shutdown(sock(fd_), SD_BOTH);
  return {};
}

}  // namespace lv::net
