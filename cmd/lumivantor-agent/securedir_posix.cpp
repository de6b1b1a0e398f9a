/*
 * Creates the folder if needed, makes it private to the running user, then looks through its
 * direct entries for symbolic links. The path is checked first; owner, mode and listing then go
 * through one descriptor, so they all concern the same folder. The first step that fails ends the
 * call with its error.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "cmd/lumivantor-agent/securedir.h"
#include "internal/base/scope.h"

namespace lv::agentcmd {

base::Status SecureDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::SysError(ec.value(), "création"));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::SysError(errno, "état"));
  if (S_ISLNK(st.st_mode)) return base::Failf("lien symbolique inattendu dans {} : {}", dir, dir);
  if (!S_ISDIR(st.st_mode)) return base::Failf("{} n'est pas un dossier", dir);
  // Work on the opened folder so that nothing can be swapped under us between checks.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SysError(errno, "ouverture"));
  auto closer = base::ScopeExit([fd] { ::close(fd); });
  if (::fstat(fd, &st) != 0) return base::Fail(base::SysError(errno, "état"));
  // Ownership is settled before the mode, because fchmod is refused to an unprivileged process
  // that does not own the folder.
  if (st.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    return base::Fail(base::SysError(errno, "propriétaire"));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return base::Fail(base::SysError(errno, "droits"));

  // closedir also closes the descriptor given to fdopendir. The duplicate keeps `fd` valid for
  // fstatat and for `closer`.
  int dfd = ::dup(fd);
  if (dfd < 0) return base::Fail(base::SysError(errno, "ouverture"));
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return base::Fail(base::SysError(errno, "lecture"));
  }
  base::Status result;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat es{};
    // Without AT_SYMLINK_NOFOLLOW the link's target would be examined and S_ISLNK could never be
    // true.
    if (::fstatat(fd, name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(es.st_mode)) {
      result = base::Failf("lien symbolique inattendu dans {} : {}", dir, name);
      break;
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace lv::agentcmd
