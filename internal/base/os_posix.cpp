#include <cstdlib>
#include <cstring>

#include "internal/base/os.h"

namespace lv::base {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string UserConfigDir() {
  // A relative XDG_CONFIG_HOME is not meant to be used: it would change with the working folder.
  std::string dir = Getenv("XDG_CONFIG_HOME");
  if (!dir.empty() && dir.front() == '/') return dir;
  std::string home = Getenv("HOME");
  if (home.empty()) return {};
  if (home.back() != '/') home.push_back('/');
  return home + ".config";
}

std::tm LocalTime(std::time_t t, long& offset) {
  std::tm tm{};
  localtime_r(&t, &tm);
  offset = tm.tm_gmtoff;
  return tm;
}

}  // namespace lv::base
