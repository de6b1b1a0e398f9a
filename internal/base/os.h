// The few facts of the system that several packages need: the environment, the user's
// configuration folder, the local time. System calls in os_posix.cpp and os_windows.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

namespace lv::base {

// The C library's text for an errno value.
std::string ErrnoText(int err);

// The value of an environment variable; empty when unset.
std::string Getenv(const char* name);

// Sets an environment variable of this process, or removes it for nullopt.
void SetEnv(const char* name, const std::optional<std::string>& value);

// The machine's host name; empty when it cannot be had.
std::string HostName();

// The calling thread's stack, one frame per line, cut to `limit` bytes.
std::string StackTrace(std::size_t limit);

// Where the user's programs keep their settings: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config (POSIX); %AppData% (Windows). Empty when none of these is known.
std::string UserConfigDir();

// The local broken-down time of `t`, and the local zone's offset from UTC in seconds.
std::tm LocalTime(std::time_t t, long& offset);

// `t` in RFC 3339 in whole seconds with the local offset ("2026-12-16T03:04:05+01:00"), "Z"
// when the local zone is UTC.
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

}  // namespace lv::base
