// What the local web server's files share besides the UI class: the time limits of its
// session routes and the random tokens.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace lv::viewer {

using namespace std::chrono_literals;

// A connection to a machine, relays, handshake and password check included, is made within
// this time or fails with the timeout.
inline constexpr auto kConnectLimit = 40s;
// A folder listing comes back within this time or fails with the timeout.
inline constexpr auto kListLimit = 30s;
// A session that no page has attached to within this time is closed: a page that never comes
// must not leave the machine connected.
inline constexpr auto kWatchdog = 30s;
// A session's handle outlives the session by this much, so that a request racing its end gets
// "session terminée" rather than a handle given to someone else.
inline constexpr auto kCleanupDelay = 1s;

// `n` bytes from the system's random source as lowercase hex. Without them there is no safe
// token, so the program stops.
std::string randomHex(std::size_t n);

}  // namespace lv::viewer
