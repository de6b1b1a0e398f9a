// On Linux desktops xdg-open picks the user's browser, given the page that holds the link.
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cmd/lumivantor-viewer/open.h"
#include "internal/base/file.h"

extern char** environ;

namespace lv::viewercmd {

std::string OpenerDir(const std::string& configDir) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run != nullptr && run[0] == '/') return std::string(run) + "/lumivantor-viewer";
  return configDir + "/ouvrir";
}

base::Status PrivateFolder(const std::string& dir) {
  if (auto st = base::MakePrivateDirs(dir); !st) return st;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::Failf("dossier {} : {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Failf("dossier {} : n'est pas un dossier de l'utilisateur", dir);
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Failf("dossier {} : {}", dir, std::strerror(errno));
  }
  return {};
}

namespace {
// The page to remove at the end, as the signal handler needs it: plain memory, no allocation.
char g_opener[4096];
extern "C" void removeOpener(int sig) {
  if (g_opener[0] != '\0') ::unlink(g_opener);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

void RemoveAtExit(const std::string& path) {
  if (path.size() >= sizeof g_opener) return;
  std::memcpy(g_opener, path.c_str(), path.size() + 1);
  static const bool installed = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction sa{};
      sa.sa_handler = removeOpener;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
    return true;
  }();
  (void)installed;
}

bool StartBrowser(const std::string& file) {
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return false;
  // The browser that xdg-open may start outlives this call: it gets none of our descriptors.
  // Our console stays ours (a browser's chatter does not mix with the link we printed), and
  // the interface's listening socket is not inherited, so that the port is free again as soon
  // as the viewer ends.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The interface ignores SIGPIPE; an ignored signal would stay ignored across exec.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return false;
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string prog = "xdg-open";
  std::string arg = file;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;

  // Nobody waits for xdg-open, but it must not linger as a zombie for as long as the
  // interface runs.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace lv::viewercmd

#endif  // !_WIN32
