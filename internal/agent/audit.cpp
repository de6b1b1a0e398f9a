#include <ctime>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"

namespace lv::agent {

std::string FormatAuditTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  long offset = 0;
#ifdef _WIN32
  localtime_s(&tm, &tt);
  std::tm copy = tm;
  offset = static_cast<long>(_mkgmtime(&copy) - tt);
#else
  localtime_r(&tt, &tm);
  offset = tm.tm_gmtoff;
#endif
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
  }
  return out;
}

std::string EncodeAuditEvent(const AuditEvent& event) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // std::map orders std::string keys byte by byte (as unsigned char), which is the order we want.
  for (const auto& [key, value] : event) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      j[key] = *s;
    } else {
      j[key] = std::get<std::int64_t>(value);
    }
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Agent::audit(AuditEvent event) {
  event["time"] = FormatAuditTime(wallNow());
  std::string line = EncodeAuditEvent(event);
  logf("audit {}", line);
  line.push_back('\n');

  std::lock_guard lk(auditMu);
  std::string path = Paths.Audit();
  std::error_code ec;
  auto size = std::filesystem::file_size(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (!ec && size > kAuditRotateSize) RenameReplacing(path, path + ".1");
  AppendToFile(path, line);
}

}  // namespace lv::agent
