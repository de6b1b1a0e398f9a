#include <ctime>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/base/os.h"

namespace lv::agent {

std::string FormatAuditTime(std::chrono::system_clock::time_point t) { return base::FormatLocalTime(t); }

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
