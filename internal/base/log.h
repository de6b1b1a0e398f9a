// Log lines: local "YYYY/MM/DD HH:MM:SS message".
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace lv::base {

// "2026/12/15 04:08:35 message\n" in local time (a final line feed is added when missing).
std::string FormatLogLine(std::chrono::system_clock::time_point t, std::string_view message);

// A line-oriented logger writing whole lines to a FILE under one lock.
class Logger {
 public:
  explicit Logger(std::FILE* out = stderr) : out_(out) {}
  ~Logger();  // closes a file opened by OpenFile
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // From now on logs into the file at `path`, opened for appending and emptied first when it is
  // already past `limit` bytes (OpenLogFile). While running, a line that takes the file past
  // `limit` moves it to `path`.1 (replacing an older one) and the next line starts a new file, so
  // a flood of lines keeps at most about twice `limit` on disk and the latest lines survive.
  Status OpenFile(const std::string& path, std::uintmax_t limit);
  void SetOutput(std::FILE* out);
  void Print(std::string_view message);
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  void rotateLocked();

  std::mutex mu_;
  std::FILE* out_;
  // Set by OpenFile: the file we own, its size as far as we know, and where it moves when full.
  std::FILE* owned_ = nullptr;
  std::string path_;
  std::uintmax_t limit_ = 0;
  std::uintmax_t size_ = 0;
};

// The process-wide logger (standard error unless redirected).
Logger& Log();

}  // namespace lv::base
