// Folder and file operations for Linux and other POSIX systems.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/agent/paths.h"
#include "internal/base/os.h"

namespace lv::agent {

namespace {

// The user's home folder: $HOME, else the password database.
std::string HomeDir() {
  std::string home = base::Getenv("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0 || size > (1 << 20)) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::string DefaultDir() { return DefaultDirFor(geteuid() == 0); }

std::string DefaultDirFor(bool root) {
  // The service runs as root and keeps its state with the system's; anyone else running the
  // agent by hand keeps it in their own configuration folder.
  if (root) return "/var/lib/lumivantor";
  std::string config = base::Getenv("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') {
    std::string home = HomeDir();
    config = home.empty() ? std::string(".config") : JoinPath(home, ".config");
  }
  return JoinPath(config, "lumivantor-agent");
}

bool AppendToFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  bool ok = n == static_cast<ssize_t>(data.size());
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace lv::agent
