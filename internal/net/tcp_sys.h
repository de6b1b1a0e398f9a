// What the portable half of tcp.cpp asks of the system's sockets (tcp_posix.cpp today).
#pragma once

#include <optional>
#include <string>

#include "internal/base/sync.h"
#include "internal/net/tcp.h"

namespace lv::net::sys {

// The "ip:port" to connect to when `host` is already an address; nullopt for a name.
std::optional<std::string> numericAddr(const std::string& host, const std::string& port);

// Connects one "ip:port" address by `deadline` or the end of the context, whichever comes
// first; the stream is tuned for interactive sessions (no delay, keep-alive).
base::Result<StreamPtr> connectAddr(const std::string& ipPort, const base::Context& ctx, base::TimePoint deadline);

}  // namespace lv::net::sys
