// Helpers shared by the programs' command lines: options after positional arguments, a
// repeatable option, the fatal-error exit and reading a secret from the console or a pipe.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace lv::cli {

using base::Result;
using base::Status;

// Reorders `args` so that every option comes before the positional arguments, keeping the order
// within each group: an option is an argument longer than "-" that starts with "-"; an option
// whose name (all leading dashes stripped) is in `valueNames` takes the next argument as its
// value, unless it was written "-name=value". "--" ends the options: what follows it is
// positional, and the "--" itself is dropped.
std::vector<std::string> FlagsFirst(std::span<const std::string> args,
                                    std::span<const std::string_view> valueNames);
std::vector<std::string> FlagsFirst(std::span<const std::string> args,
                                    std::initializer_list<std::string_view> valueNames);

// A repeatable text option: one element per occurrence, in order.
struct MultiFlag {
  std::vector<std::string> Values;

  // Appends one occurrence; never fails.
  void Set(std::string_view value) { Values.emplace_back(value); }
  // The elements joined with ",".
  std::string String() const;

  bool empty() const { return Values.empty(); }
  std::size_t size() const { return Values.size(); }
  auto begin() const { return Values.begin(); }
  auto end() const { return Values.end(); }
};

// Cancels `ctx`, from a thread of its own, when the user interrupts the program or the system
// asks it to end: SIGINT, SIGTERM and SIGHUP on POSIX systems; Ctrl+C, Ctrl+Break, the closing
// of the console, logoff and shutdown on Windows. Called before any other thread starts, so
// that they all inherit the blocked signals.
void CancelOnStopRequest(const base::Context& ctx);

// Writes "Erreur : " + message + "\n" on standard error and ends the process with status 1 at
// once (no destructors, no atexit handlers). Standard output is flushed first so that what a
// command already printed is not lost.
[[noreturn]] void FatalMessage(std::string_view message);

// Fatal("dossier {} : {}", dir, err.Message()): the formatted text through FatalMessage.
template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  FatalMessage(fmt::format(format, std::forward<Args>(args)...));
}

// A buffered line reader over a file descriptor (not owned). Every line the program reads from
// standard input goes through one shared instance (Stdin()), so that bytes buffered by one read
// are there for the next. Safe to share between threads.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // A longer line is refused rather than grown without end.
  static constexpr std::size_t kMaxLine = 1 << 20;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  int Fd() const { return fd_; }

  // Appends to `line` everything up to and including the next line feed. On failure `line`
  // still holds what was read before it: base::EofError() at the end of input, a system error
  // otherwise, "ligne trop longue" past kMaxLine bytes.
  Status ReadLine(std::string& line);

 private:
  std::mutex mu_;
  int fd_;
  std::array<char, kBufferSize> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// The shared reader over standard input.
LineReader& Stdin();

// Reads a secret. When the reader's descriptor is not a terminal (a pipe, a file): one line from
// the reader, without prompt, trailing CR and LF removed (a last line without LF counts); the
// error only when nothing at all was read. On a terminal: `prompt` on standard error, one line
// read with echo off (the terminal settings are restored afterwards), then a line feed on
// standard error.
Result<std::string> ReadSecret(std::string_view prompt);
// The same on a given reader, with the prompt and the final line feed written to `promptFd`.
Result<std::string> ReadSecret(std::string_view prompt, LineReader& in, int promptFd);

}  // namespace lv::cli
