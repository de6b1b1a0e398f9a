#include "internal/net/tcp.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/net/tcp_sys.h"

namespace lv::net {

// ---- addresses ----

bool SplitAddress(std::string_view addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;  // no port at all
  std::size_t hostFrom = 0, hostTo = colon;
  if (addr.front() == '[') {
    auto close = addr.find(']');
    // "[v6]:port" exactly: the bracket must close right before the last colon.
    if (close == std::string_view::npos || close + 1 != colon) return false;
    hostFrom = 1;
    hostTo = close;
  } else if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    return false;  // a bare IPv6 address needs brackets
  }
  std::string_view h = addr.substr(hostFrom, hostTo - hostFrom);
  std::string_view p = addr.substr(colon + 1);
  // Stray brackets anywhere else make the address ambiguous.
  if (h.find_first_of("[]") != std::string_view::npos || p.find_first_of("[]") != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(p);
  return true;
}

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  std::string h, p;
  if (!SplitAddress(addr, h, p)) return false;
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(p) > 65535) {
    return false;
  }
  host = std::move(h);
  port = std::move(p);
  return true;
}

namespace {

// Each address gets an equal part of the time left, so that one that never answers cannot
// starve the ones after it; but not less than this (unless less is left), so that a list of
// many addresses still gives each a fair chance on a slow link.
constexpr base::Duration kMinAddrShare = std::chrono::seconds(2);

// The resolver's answer, shared with the helper thread that waits for it.
struct Resolution {
  std::mutex mu;
  bool done = false;
  Result<std::vector<std::string>> addrs{std::vector<std::string>{}};
  base::Signal ready;  // closed when done, or when the dialler stops waiting
};

// Runs the resolver on a helper thread and waits for it until `deadline` or the context ends.
// A resolver that has not answered by then is left to finish alone: name lookups cannot be
// interrupted, and the dial must not outlive its deadline because of one.
Result<std::vector<std::string>> resolveWithin(const Resolver& resolve, const std::string& host,
                                               const std::string& port, const base::Context& ctx,
                                               base::TimePoint deadline) {
  auto job = std::make_shared<Resolution>();
  try {
    std::thread([job, resolve, host, port] {
      Result<std::vector<std::string>> r = base::Fail(Error(fmt::format("résolution de {} : échec", host)));
      try {
        r = resolve(host, port);
      } catch (const std::exception& e) {
        r = base::Fail(Error(fmt::format("résolution de {} : {}", host, e.what())));
      }
      {
        std::lock_guard lk(job->mu);
        job->addrs = std::move(r);
        job->done = true;
      }
      job->ready.Close();
    }).detach();
  } catch (const std::system_error& e) {
    return base::Fail(Error(fmt::format("résolution de {} : {}", host, e.what())));
  }
  base::CancelHook hook(ctx, [job] { job->ready.Close(); });
  job->ready.WaitUntil(deadline);
  {
    std::lock_guard lk(job->mu);
    if (job->done) return std::move(job->addrs);
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  return base::Fail(base::TimeoutError());
}

}  // namespace

Result<StreamPtr> DialTCPWith(const Resolver& resolve, const base::Context& ctx, std::string_view addr,
                              base::Duration timeout) {
  auto fail = [&](const Error& e) { return base::Fail(e.Wrap(fmt::format("connexion à {} : ", addr))); };
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return fail(Error("adresse invalide"));
  if (ctx.Done()) return fail(ctx.Err());
  auto deadline = base::Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d != base::kNoDeadline && d < deadline) deadline = d;
  std::vector<std::string> addrs;
  if (auto numeric = sys::numericAddr(host, port)) {
    addrs.push_back(std::move(*numeric));
  } else {
    auto r = resolveWithin(resolve, host, port, ctx, deadline);
    if (!r) return fail(r.error());
    addrs = std::move(*r);
  }
  Error last("aucune adresse");
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (ctx.Done()) return fail(ctx.Err());
    auto now = base::Clock::now();
    if (now >= deadline) return fail(base::TimeoutError());
    auto left = deadline - now;
    auto share = left / static_cast<long>(addrs.size() - i);
    if (share < kMinAddrShare) share = std::min<base::Duration>(left, kMinAddrShare);
    auto stream = sys::connectAddr(addrs[i], ctx, now + share);
    if (stream) return stream;
    last = stream.error();
  }
  return fail(last);
}

Result<StreamPtr> DialTCP(const base::Context& ctx, std::string_view addr, base::Duration timeout) {
  return DialTCPWith(SystemResolve, ctx, addr, timeout);
}

// ---- SocketStream: what does not depend on the system ----

namespace {

std::int64_t toNs(TimePoint t) {
  using namespace std::chrono;
  return t == base::kNoDeadline ? 0 : duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Status SocketStream::SetDeadline(TimePoint t) {
  rdeadline_ = toNs(t);
  wdeadline_ = toNs(t);
  return {};
}

Status SocketStream::SetReadDeadline(TimePoint t) {
  rdeadline_ = toNs(t);
  return {};
}

Status SocketStream::SetWriteDeadline(TimePoint t) {
  wdeadline_ = toNs(t);
  return {};
}

}  // namespace lv::net
