#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "internal/base/scope.h"

namespace lv::base {
namespace {

Error pathError(int err, std::string_view what, const std::string& path) {
  return SysError(err, fmt::format("{} {}", what, path));
}

std::string parentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A number for a temporary name. Nothing needs it unpredictable: the file is created only
// where nothing is, and a name already taken just costs another try.
unsigned long tempNumber() {
  static std::atomic<unsigned long> counter{[] {
    try {
      return static_cast<unsigned long>(std::random_device{}());
    } catch (...) {
      return static_cast<unsigned long>(::getpid());
    }
  }()};
  return counter.fetch_add(0x9E3779B9ul) % 10000000000ul;
}

// Owns a descriptor until released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status MakePrivateDirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(pathError(ENOTDIR, "création du dossier", dir));
  }
  const std::string parent = parentDir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Status s = MakePrivateDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(pathError(errno, "création du dossier", dir));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = parentDir(path);
  if (Status s = MakePrivateDirs(dir); !s) return s;

  // A fresh name next to the target, so the final rename stays within one file system.
  std::string tmp;
  Fd f;
  for (int tries = 0; f.fd < 0; ++tries) {
    tmp = fmt::format("{}/.{}.{}.tmp", dir, baseName(path), tempNumber());
    f.fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd < 0 && (errno != EEXIST || tries >= 100)) return Fail(pathError(errno, "création de", tmp));
  }
  // From here on the temporary name goes away on every way out; after a successful rename
  // there is nothing left under it and the failed unlink is harmless.
  auto remove = ScopeExit([&tmp] { ::unlink(tmp.c_str()); });

  (void)::fchmod(f.fd, static_cast<mode_t>(mode));  // a file system without permission bits still gets the data
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError(errno, "écriture de", tmp));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return Fail(pathError(errno, "synchronisation de", tmp));
  const int fd = std::exchange(f.fd, -1);
  if (::close(fd) != 0) return Fail(pathError(errno, "fermeture de", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(pathError(errno, "renommage vers", path));
  return {};
}

Result<InputFile> InputFile::Open(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (missing != nullptr) *missing = err == ENOENT;
    return Fail(pathError(err, "ouverture de", path));
  }
  return InputFile(fd, path);
}

void InputFile::close() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
  h_ = -1;
}

Result<std::size_t> InputFile::Read(std::span<char> buf) {
  int err = EINTR;
  for (int attempt = 0; attempt < 1000 && err == EINTR; ++attempt) {
    const ssize_t n = ::read(static_cast<int>(h_), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    err = errno;
  }
  return Fail(pathError(err, "lecture de", path_));
}

Result<std::FILE*> OpenLogFile(const std::string& path, std::uintmax_t limit) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError(errno, path));
  struct stat st{};
  if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > limit) {
    // Best effort: a log that cannot be cut keeps growing, which is no reason to run without one.
    // (A cast to void does not silence glibc's warn_unused_result under _FORTIFY_SOURCE.)
    [[maybe_unused]] int cut = ::ftruncate(fd, 0);
  }
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(SysError(err, path));
  }
  return f;
}

}  // namespace lv::base
