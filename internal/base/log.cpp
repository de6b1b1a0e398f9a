#include "internal/base/log.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "internal/base/file.h"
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

Logger::~Logger() {
  if (owned_ != nullptr) std::fclose(owned_);
}

Status Logger::OpenFile(const std::string& path, std::uintmax_t limit) {
  auto f = OpenLogFile(path, limit);
  if (!f) return Fail(f.error());
  std::lock_guard lk(mu_);
  if (owned_ != nullptr) std::fclose(owned_);
  owned_ = out_ = *f;
  path_ = path;
  limit_ = limit;
  std::fseek(owned_, 0, SEEK_END);
  const long at = std::ftell(owned_);
  size_ = at > 0 ? static_cast<std::uintmax_t>(at) : 0;
  return {};
}

void Logger::SetOutput(std::FILE* out) {
  std::lock_guard lk(mu_);
  if (owned_ != nullptr && owned_ != out) std::fclose(owned_);
  owned_ = nullptr;
  limit_ = 0;
  out_ = out;
}

void Logger::Print(std::string_view message) {
  std::string line = FormatLogLine(std::chrono::system_clock::now(), message);
  std::lock_guard lk(mu_);
  if (out_ == nullptr && limit_ > 0) {
    // The file could not be opened again after its last move: try once more.
    if (auto f = OpenLogFile(path_, limit_)) owned_ = out_ = *f;
  }
  if (out_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  if (owned_ != nullptr && limit_ > 0) {
    size_ += line.size();
    if (size_ > limit_) rotateLocked();
  }
}

void Logger::rotateLocked() {
  // The file is closed before it moves: a file still open cannot be renamed everywhere.
  std::fclose(owned_);
  owned_ = out_ = nullptr;
  size_ = 0;
  const std::filesystem::path from(std::u8string(path_.begin(), path_.end()));
  const std::string old = path_ + ".1";
  std::error_code ec;
  std::filesystem::rename(from, std::filesystem::path(std::u8string(old.begin(), old.end())), ec);
  // When it cannot move (someone else holds it open), it is emptied where it is instead: the
  // cap matters more than the lines it held.
  auto f = OpenLogFile(path_, ec ? 0 : limit_);
  if (!f) return;  // nothing more is logged: better than a log without bound
  owned_ = out_ = *f;
}

Logger& Log() {
  static Logger* l = new Logger(stderr);  // usable from any thread until the process ends
  return *l;
}

}  // namespace lv::base
