#include "internal/agent/paths.h"

#include <filesystem>

namespace lv::agent {

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Our texts are UTF-8 on every platform; going through char8_t keeps Windows from reading
  // them in the local code page.
  auto u8 = [](std::string_view s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); };
  std::u8string joined = (u8(dir) / u8(name)).lexically_normal().u8string();
  return std::string(joined.begin(), joined.end());
}

std::string Paths::Config() const { return JoinPath(Dir, "agent.json"); }
std::string Paths::Key() const { return JoinPath(Dir, "agent.key"); }
std::string Paths::AuthorizedKeys() const { return JoinPath(Dir, "authorized_keys"); }
std::string Paths::Audit() const { return JoinPath(Dir, "audit.log"); }

}  // namespace lv::agent
