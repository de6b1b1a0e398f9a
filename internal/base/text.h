// Text forms shared by logs and messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv::base {

using Bytes = std::vector<std::uint8_t>;

// Durations with unit letters, largest first: 1s, 1m0s, 4m32s, 1h0m0s, 33.333333ms, 1.5µs, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Double-quoted text with escapes (\" \\ \n \t \r, \xHH for bytes that are not valid UTF-8,
// \u/\U for non-printable characters); printable Unicode is kept as it is.
std::string Quote(std::string_view s);

// A log message made safe to print as one entry: control characters, Unicode line and
// paragraph separators, bidirectional overrides and bytes that are not UTF-8 are escaped as
// Quote does, and every line feed but a final one is followed by a tab, so that no text from
// outside can start a line that reads as a log entry of its own. Tabs and printable text stay.
std::string EscapeForLog(std::string_view s);

// Lowercase hexadecimal.
std::string Hex(std::span<const std::uint8_t> b);
// Decodes hexadecimal (either case); false when malformed.
bool FromHex(std::string_view s, Bytes& out);

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Removes ASCII/Unicode white space at both ends as a user would expect of a text field.
std::string_view TrimSpace(std::string_view s);

// White space as TrimSpace sees it: the ASCII spaces (tab to carriage return, space), NEL,
// NBSP and Unicode's other white-space characters.
bool IsSpace(char32_t r);

}  // namespace lv::base
