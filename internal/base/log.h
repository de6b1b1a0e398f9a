// Log lines: local "YYYY/MM/DD HH:MM:SS message".
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lv::base {

// "2026/12/15 04:08:35 message\n" in local time (a final line feed is added when missing).
std::string FormatLogLine(std::chrono::system_clock::time_point t, std::string_view message);

// A line-oriented logger writing whole lines to a FILE under one lock.
class Logger {
 public:
  explicit Logger(std::FILE* out = stderr) : out_(out) {}
  void SetOutput(std::FILE* out);
  void Print(std::string_view message);
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;
  std::FILE* out_;
};

// The process-wide logger (standard error unless redirected).
Logger& Log();

}  // namespace lv::base
