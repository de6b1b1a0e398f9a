#include "internal/base/log.h"

#include <ctime>

#include "internal/base/os.h"
#include "internal/base/text.h"

namespace lv::base {

std::string FormatLogLine(std::chrono::system_clock::time_point t, std::string_view message) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  long offset = 0;
  const std::tm tm = LocalTime(tt, offset);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(EscapeForLog(message));
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::SetOutput(std::FILE* out) {
  std::lock_guard lk(mu_);
  out_ = out;
}

void Logger::Print(std::string_view message) {
  std::string line = FormatLogLine(std::chrono::system_clock::now(), message);
  std::lock_guard lk(mu_);
  if (out_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

Logger& Log() {
  static Logger* l = new Logger(stderr);  // usable from any thread until the process ends
  return *l;
}

}  // namespace lv::base
