// What the local web server's files share besides the UI class: the time limits of its
// session routes and the random tokens.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace lv::viewer {

// A connection to a machine, relays, handshake and password check included, is made within
// this time or fails with the timeout.
inline constexpr std::chrono::seconds kConnectLimit{40};
// A folder listing comes back within this time or fails with the timeout.
inline constexpr std::chrono::seconds kListLimit{30};
// A session that no page has attached to within this time is closed: a page that never comes
// must not leave the machine connected.
inline constexpr std::chrono::seconds kWatchdog{30};
// A session's handle outlives the session by this much, so that a request racing its end gets
// "session terminée" rather than a handle given to someone else.
inline constexpr std::chrono::seconds kCleanupDelay{1};

// `n` bytes from the system's random source as lowercase hex. Without them there is no safe
// token, so the program stops.
std::string randomHex(std::size_t n);

}  // namespace lv::viewer
