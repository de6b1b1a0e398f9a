/*
 * Carries out the file service's operations with POSIX calls and turns a failure into a
 * base::Error that names the action, the path and the system's cause. Nothing is remembered
 * between calls: an open descriptor belongs to the caller until it goes to close, and the path
 * passed beside it only serves the error text. A new file starts private in createNew, is filled
 * by writeAll, gets its permissions from finalMode and its final name from rename. finalMode must
 * come before that rename, since it reads the mode of the file about to be replaced.
 */
#include "internal/agent/fsys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "internal/agent/files.h"

namespace lv::agent {

namespace fsys {

using base::Error;
using base::Result;
using base::Status;

Handle noHandle() { return -1; }

static Error sysErr(int err, std::string_view what, std::string_view path) {
  return base::SysError(err, fmt::format("{} {}", what, path));
}

// lstat does not follow a link, so a link whose target is gone still counts. Any failure, a
// refused access included, reads as absent.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// stat follows links, unlike the lstat in exists: a dangling link exists but is no folder.
bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<Handle> openRead(const std::string& path) {
  // Non-blocking: a pipe or device without data then fails the read instead of holding the
  // download (and the end of the session) forever. Regular files ignore the flag.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::Fail(sysErr(errno, "ouverture de", path));
  return fd;
}

// Asks the open descriptor rather than the path, so the answer describes the file that will be
// read even if the name has since been given to another.
Result<Info> info(Handle fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(sysErr(errno, "état de", path));
  return Info{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size), S_ISREG(st.st_mode)};
}

Result<std::size_t> readSome(Handle fd, std::span<std::uint8_t> buf, const std::string& path) {
  // Only an interrupted read is tried again, at most 1000 times. A short count is returned as it
  // is, so the caller reads on until 0.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Fail(sysErr(errno, "lecture de", path));
  }
  return base::Fail(sysErr(EINTR, "lecture de", path));
}

Status writeAll(Handle fd, std::span<const std::uint8_t> data, const std::string& path) {
  std::size_t off = 0;
  int interrupted = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // Counts interruptions over the whole call, not per write: 999 are retried and the 1000th is
      // reported.
      if (errno == EINTR && ++interrupted < 1000) continue;
      return base::Fail(sysErr(errno, "écriture de", path));
    }
    // Without this a write that accepts nothing would keep the loop turning forever; errno is not
    // set in that case, hence the explicit EIO.
    if (n == 0) return base::Fail(sysErr(EIO, "écriture de", path));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Status flush(Handle fd, const std::string& path) {
  if (::fsync(fd) != 0) return base::Fail(sysErr(errno, "écriture sur disque de", path));
  return {};
}

Status close(Handle fd, const std::string& path) {
  // The descriptor is released whatever close says; EINTR must not lead to a second close.
  if (::close(fd) != 0 && errno != EINTR) return base::Fail(sysErr(errno, "fermeture de", path));
  return {};
}

namespace {

// The process's umask, as the kernel reports it: umask() itself can only be read by setting it,
// which would let another thread create a file under the wrong mask meanwhile.
mode_t currentUmask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  return 022;
}

}  // namespace

Status finalMode(Handle fd, const std::string& path, const std::string& final) {
  struct stat st {};
  // fchmod ignores the umask, so it is applied by hand: 0666 with umask 022 gives 0644.
  mode_t mode = 0666 & ~currentUmask();
  if (::stat(final.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  if (::fchmod(fd, mode) != 0) return base::Fail(sysErr(errno, "droits de", path));
  return {};
}

Status remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(sysErr(errno, "suppression de", path));
  }
  return {};
}

Status makeDir(const std::string& path) {
  // The umask still narrows 0755. Parents are not created, and a folder already there is an error.
  if (::mkdir(path.c_str(), 0755) != 0) return base::Fail(sysErr(errno, "création du dossier", path));
  return {};
}

Result<Handle> createNew(const std::string& path, bool* taken) {
  *taken = false;
  // O_EXCL makes the test and the creation one step, and a link at `path` counts as taken. Mode
  // 0600 holds until finalMode widens it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) *taken = true;
    return base::Fail(sysErr(errno, "création de", path));
  }
  return fd;
}

Status rename(const std::string& from, const std::string& to, bool overwrite, bool* existed) {
  *existed = false;
  // sysErr appends the target, so the text reads "renommage de A en B : cause".
  const std::string what = fmt::format("renommage de {} en", from);
  if (overwrite) {
    if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(sysErr(errno, what, to));
    return {};
  }
  // The move must refuse an existing target by itself: a check followed by a plain rename
  // would replace a file created in between.
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) {
    *existed = true;
    return base::Fail(sysErr(errno, what, to));
  }
  // These three say that the kernel or the file system lacks the flag, so the hard link below is
  // tried; another error is final.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return base::Fail(sysErr(errno, what, to));
  }
#endif
  // No atomic no-replace rename here: a hard link also refuses an existing target.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno == EEXIST) {
    *existed = true;
    return base::Fail(sysErr(errno, what, to));
  }
  // Here the file system has no hard links, or the file has reached its link limit; only then is
  // the last resort used.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) {
    return base::Fail(sysErr(errno, what, to));
  }
  // A file system with neither (some network and removable ones): check, then rename.
  if (exists(to)) {
    *existed = true;
    return base::Fail(sysErr(EEXIST, what, to));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(sysErr(errno, what, to));
  return {};
}

Result<std::vector<proto::DirEntry>> readDir(const std::string& path) {
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::Fail(sysErr(errno, "lecture du dossier", path));
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    // Saved first because close may overwrite errno. Once fdopendir succeeds the stream owns dfd,
    // and closedir releases both.
    int e = errno;
    ::close(dfd);
    return base::Fail(sysErr(e, "lecture du dossier", path));
  }
  std::vector<proto::DirEntry> out;
  Result<std::vector<proto::DirEntry>> result;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) {
        result = base::Fail(sysErr(errno, "lecture du dossier", path));
      } else {
        result = std::move(out);
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (out.size() >= kMaxListing) {
      result = base::Fail("message trop volumineux");
      break;
    }
    proto::DirEntry e;
    e.Name = std::string(name);
    // A first guess, kept only if fstatat fails, for example on an entry deleted meanwhile; some
    // file systems leave d_type unknown.
    e.Dir = ent->d_type == DT_DIR;
    struct stat st{};
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.Dir = S_ISDIR(st.st_mode);
      e.Size = static_cast<std::int64_t>(st.st_size);
      e.MTime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
      if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        // Only the folder flag comes from the target: size and time remain the link's own, and a
        // dangling link stays a non-folder.
        if (::fstatat(dfd, ent->d_name, &target, 0) == 0) e.Dir = S_ISDIR(target.st_mode);
      }
    }
    out.push_back(std::move(e));
  }
  ::closedir(d);
  return result;
}

}  // namespace fsys

const PathRules& NativePathRules() {
  // Built once, on the first call, and alive until the program ends, so callers may keep the
  // reference.
  static const PosixPathRules rules;
  return rules;
}

}  // namespace lv::agent
