#include <execinfo.h>
#include <unistd.h>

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

void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string StackTrace(std::size_t limit) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && out.size() < limit; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  if (out.size() > limit) out.resize(limit);
  return out;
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
