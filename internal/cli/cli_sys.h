// What the command-line helpers ask of the system's console (cli_posix.cpp today).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace lv::cli::sys {

inline constexpr int kStdin = 0;
inline constexpr int kStderr = 2;

// Writes all of `text` to `fd`, best effort: used for prompts and the fatal message, where
// there is nobody left to report a failure to.
void writeAll(int fd, std::string_view text);

// Up to buf.size() bytes from `fd`; 0 at the end of the input.
base::Result<std::size_t> readSome(int fd, std::span<char> buf);

// Turns the echo of the terminal on `fd` off for the life of the object, keeping its line
// editing and its signals. Terminal() is false, and nothing is changed, when `fd` is not one.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool Terminal() const { return saved_ != nullptr; }

 private:
  struct Saved;
  int fd_;
  std::unique_ptr<Saved> saved_;  // the settings to put back; null when not a terminal
  bool active_ = false;
};

}  // namespace lv::cli::sys
