#include "internal/agent/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/base/bigendian.h"
#include "internal/base/text.h"
#include "internal/base/wide_windows.h"

namespace lv::agent {

namespace {

using base::Error;
using base::Result;
using base::Status;

// Beyond this many entries a listing cannot fit in one message anyway; stop reading there
// rather than hold an unbounded list in memory.
constexpr std::size_t kMaxListing = 1u << 20;
// Attempts at a fresh temporary name before giving up (a collision needs the same random
// number for the same name in the same folder).
constexpr int kTempAttempts = 10000;

constexpr const char* kNeedAbsolute = "chemin absolu attendu";

std::uint64_t randomNumber() {
  thread_local std::mt19937_64 gen = [] {
    std::uint64_t seed = static_cast<std::uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count());
    try {
      std::random_device rd;
      seed ^= (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (const std::exception&) {
      // No entropy source: the clock alone still makes collisions unlikely, and a collision
      // only costs another attempt.
    }
    return std::mt19937_64(seed);
  }();
  return gen() % 1000000000000ull;
}

// ---- The file system of the machine, in the few operations the service needs.
namespace os {

struct Info {
  bool dir = false;
  std::int64_t size = 0;
};

#ifdef _WIN32

using Handle = HANDLE;
inline Handle noHandle() { return INVALID_HANDLE_VALUE; }

using base::Narrow;
using base::Widen;

// "<what> <path> : <the system's text>".
Error sysErr(DWORD code, std::string_view what, std::string_view path) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = fmt::format("erreur système {}", code);
  return Error(fmt::format("{} {} : {}", what, path, text));
}

std::int64_t unixSeconds(const FILETIME& ft) {
  // 100-nanosecond intervals since 1601-01-01.
  const std::int64_t t =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime) -
      116444736000000000LL;
  std::int64_t s = t / 10000000;
  if (t % 10000000 < 0) --s;
  return s;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isDir(const std::string& path) {
  const std::wstring w = Widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A link: open what it points to and look at that.
  HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION bi{};
  bool ok = GetFileInformationByHandle(h, &bi) != 0;
  CloseHandle(h);
  return ok && (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<Handle> openRead(const std::string& path) {
  // Backup semantics let a folder be opened too, so that the caller can say what it is.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(sysErr(GetLastError(), "ouverture de", path));
  return h;
}

Result<Info> info(Handle h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi)) return base::Fail(sysErr(GetLastError(), "état de", path));
  Info out;
  out.dir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) |
                                       bi.nFileSizeLow);
  return out;
}

Result<std::size_t> readSome(Handle h, std::span<std::uint8_t> buf, const std::string& path) {
  DWORD got = 0;
  if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return std::size_t{0};
    return base::Fail(sysErr(e, "lecture de", path));
  }
  return static_cast<std::size_t>(got);
}

Status writeAll(Handle h, std::span<const std::uint8_t> data, const std::string& path) {
  std::size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h, data.data() + off, chunk, &put, nullptr)) {
      return base::Fail(sysErr(GetLastError(), "écriture de", path));
    }
    if (put == 0) return base::Fail(sysErr(ERROR_WRITE_FAULT, "écriture de", path));
    off += put;
  }
  return {};
}

Status flush(Handle h, const std::string& path) {
  if (!FlushFileBuffers(h)) return base::Fail(sysErr(GetLastError(), "écriture sur disque de", path));
  return {};
}

Status close(Handle h, const std::string& path) {
  if (!CloseHandle(h)) return base::Fail(sysErr(GetLastError(), "fermeture de", path));
  return {};
}

Status remove(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return {};
    return base::Fail(sysErr(e, "suppression de", path));
  }
  return {};
}

Status makeDir(const std::string& path) {
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) {
    return base::Fail(sysErr(GetLastError(), "création du dossier", path));
  }
  return {};
}

// Creates `path` only when nothing is there; *taken is set when something was.
Result<Handle> createNew(const std::string& path, bool* taken) {
  *taken = false;
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) *taken = true;
    return base::Fail(sysErr(e, "création de", path));
  }
  return h;
}

// Moves the finished file into place; without `overwrite` the move itself refuses an existing
// target (*existed set), so nothing can slip in between a check and the move.
Status rename(const std::string& from, const std::string& to, bool overwrite, bool* existed) {
  *existed = false;
  DWORD flags = MOVEFILE_WRITE_THROUGH | (overwrite ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), flags)) {
    DWORD e = GetLastError();
    if (!overwrite && (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)) *existed = true;
    return base::Fail(sysErr(e, fmt::format("renommage de {} en", from), to));
  }
  return {};
}

Result<std::vector<proto::DirEntry>> readDir(const std::string& path) {
  std::string pattern = path;
  if (pattern.empty() || pattern.back() != '\\') pattern.push_back('\\');
  pattern.push_back('*');
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileExW(Widen(pattern).c_str(), FindExInfoBasic, &fd,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return std::vector<proto::DirEntry>{};
    return base::Fail(sysErr(e, "lecture du dossier", path));
  }
  std::vector<proto::DirEntry> out;
  Result<std::vector<proto::DirEntry>> result;
  for (;;) {
    std::string name = Narrow(fd.cFileName);
    if (name != "." && name != "..") {
      if (out.size() >= kMaxListing) {
        result = base::Fail("message trop volumineux");
        break;
      }
      proto::DirEntry e;
      e.Name = name;
      e.Dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      e.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) |
                                         fd.nFileSizeLow);
      e.MTime = unixSeconds(fd.ftLastWriteTime);
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
          fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK) {
        std::string target = path;
        if (target.back() != '\\') target.push_back('\\');
        target += name;
        if (exists(target)) e.Dir = isDir(target);
      }
      out.push_back(std::move(e));
    }
    if (!FindNextFileW(find, &fd)) {
      DWORD e = GetLastError();
      if (e == ERROR_NO_MORE_FILES) {
        result = std::move(out);
      } else {
        result = base::Fail(sysErr(e, "lecture du dossier", path));
      }
      break;
    }
  }
  FindClose(find);
  return result;
}

#else  // POSIX

using Handle = int;
inline Handle noHandle() { return -1; }

Error sysErr(int err, std::string_view what, std::string_view path) {
  return base::SysError(err, fmt::format("{} {}", what, path));
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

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

Result<Info> info(Handle fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(sysErr(errno, "état de", path));
  return Info{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size)};
}

Result<std::size_t> readSome(Handle fd, std::span<std::uint8_t> buf, const std::string& path) {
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
      if (errno == EINTR && ++interrupted < 1000) continue;
      return base::Fail(sysErr(errno, "écriture de", path));
    }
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

Status remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(sysErr(errno, "suppression de", path));
  }
  return {};
}

Status makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return base::Fail(sysErr(errno, "création du dossier", path));
  return {};
}

Result<Handle> createNew(const std::string& path, bool* taken) {
  *taken = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) *taken = true;
    return base::Fail(sysErr(errno, "création de", path));
  }
  return fd;
}

Status rename(const std::string& from, const std::string& to, bool overwrite, bool* existed) {
  *existed = false;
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
    int e = errno;
    ::close(dfd);
    return base::Fail(sysErr(e, "lecture du dossier", path));
  }
  std::vector<proto::DirEntry> out;
  Result<std::vector<proto::DirEntry>> result;
  for (;;) {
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
    e.Dir = ent->d_type == DT_DIR;
    struct stat st{};
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.Dir = S_ISDIR(st.st_mode);
      e.Size = static_cast<std::int64_t>(st.st_size);
      e.MTime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
      if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        if (::fstatat(dfd, ent->d_name, &target, 0) == 0) e.Dir = S_ISDIR(target.st_mode);
      }
    }
    out.push_back(std::move(e));
  }
  ::closedir(d);
  return result;
}

#endif

// Closes a handle on every way out of a scope.
class HandleCloser {
 public:
  explicit HandleCloser(Handle h) : h_(h) {}
  ~HandleCloser() { os::close(h_, {}); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  Handle h_;
};

}  // namespace os

// ---- Sorting of listings: folders first, then by lower-cased name, byte by byte.

// Lower case of the letters a file name is likely to hold: ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic capitals. Anything else keeps its case.
char32_t lowerRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  if (c == 0x130) return 'i';
  if (c >= 0x100 && c <= 0x137) return (c % 2 == 0) ? c + 1 : c;
  if (c >= 0x139 && c <= 0x148) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return (c % 2 == 0) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The name with its letters lowered; bytes that do not start a two-byte sequence (where every
// letter we lower lives) are copied as they are, so invalid UTF-8 survives unchanged.
std::string sortKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(lowerRune(b)));
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF && i + 1 < name.size()) {
      const auto b2 = static_cast<unsigned char>(name[i + 1]);
      if ((b2 & 0xC0) == 0x80) {
        char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | (b2 & 0x3F);
        appendUtf8(out, lowerRune(c));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

void sortEntries(std::vector<proto::DirEntry>& entries) {
  std::vector<std::pair<std::string, proto::DirEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(sortKey(e.Name), std::move(e));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.Dir != b.second.Dir) return a.second.Dir;
    if (a.first != b.first) return a.first < b.first;
    return a.second.Name < b.second.Name;
  });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

void putID(std::uint8_t* p, std::uint32_t id) { base::PutU32(p, id); }

std::uint32_t getID(std::span<const std::uint8_t> p) {
  return base::GetU32(p.data());
}

std::string alreadyThere(std::string_view name) { return fmt::format("« {} » existe déjà", name); }

}  // namespace

const PathRules& NativePathRules() {
#ifdef _WIN32
  static const WindowsPathRules rules([](const std::string& root) { return os::exists(root); });
#else
  static const PosixPathRules rules;
#endif
  return rules;
}

// ---- Plain operations.

std::optional<std::vector<proto::DirEntry>> listRoots(const PathRules& rules) {
  std::vector<std::string> roots = rules.Roots();
  if (roots.empty()) return std::nullopt;
  std::vector<proto::DirEntry> out;
  out.reserve(roots.size());
  for (auto& r : roots) out.push_back(proto::DirEntry{std::move(r), true, 0, 0});
  return out;
}

proto::ListDirResp listDir(std::uint32_t id, std::string_view path, const PathRules& rules) {
  proto::ListDirResp r;
  r.ID = id;
  r.Sep = std::string(rules.Sep());
  if (path.empty()) {
    r.Entries = listRoots(rules);
    return r;
  }
  auto p = rules.Absolute(path);
  if (!p) {
    r.Error = kNeedAbsolute;
    return r;
  }
  r.Path = *p;
  r.Parent = rules.Parent(*p);
  auto entries = os::readDir(*p);
  if (!entries) {
    r.Error = entries.error().Message();
    return r;
  }
  sortEntries(*entries);
  r.Entries = std::move(*entries);
  return r;
}

base::Result<std::string> safeName(std::string_view name, const PathRules& rules) {
  const std::string_view t = base::TrimSpace(name);
  constexpr std::string_view kForbidden("/\\:\0", 4);
  const bool bad = t.empty() || t == "." || t == ".." ||
                   t.find_first_of(kForbidden) != std::string_view::npos || rules.Base(t) != t ||
                   rules.Reserved(t);
  if (bad) return base::Failf("nom de fichier invalide : {}", base::Quote(t));
  return std::string(t);
}

// ---- The service.

struct FileService::upload {
  std::mutex fmu;  // orders the file's use between the reading task and closeAll
  os::Handle f = os::noHandle();
  std::string tmp;
  std::string final;
  std::int64_t size = 0;
  std::int64_t written = 0;
  bool overwrite = false;
};

FileService::FileService(proto::Writer& writer, const base::Signal& done, AuditFunc audit,
                         LogFunc logf, const PathRules& rules)
    : writer_(writer), done_(done), audit_(std::move(audit)), logf_(std::move(logf)), rules_(rules) {}

FileService::~FileService() { closeAll(); }

bool FileService::stopped() const { return done_.Closed() || stop_.Closed(); }

void FileService::fileMsg(proto::Type type, std::span<const std::uint8_t> payload) {
  if (stop_.Closed()) return;
  switch (static_cast<std::uint8_t>(type)) {
    case static_cast<std::uint8_t>(proto::TypeListDir): {
      auto req = proto::Unmarshal<proto::ListDirReq>(payload);
      if (!req) return;
      // The listing is read here, in order with the other requests; only the sending waits
      // elsewhere, so a busy connection does not hold the reading of the session.
      auto resp = std::make_shared<proto::ListDirResp>(listDir(req->ID, req->Path, rules_));
      spawn([this, resp] {
        auto text = proto::Marshal(*resp);
        if (text && text->size() > proto::kMaxPayload) {
          proto::ListDirResp tooBig{resp->ID, resp->Path, resp->Parent, resp->Sep, std::nullopt,
                                    "message trop volumineux"};
          text = proto::Marshal(tooBig);
        }
        if (text) (void)writer_.Write(proto::TypeListDirResp, std::string_view(*text));
      });
      return;
    }
    case static_cast<std::uint8_t>(proto::TypeDownload): {
      auto req = proto::Unmarshal<proto::FileReq>(payload);
      if (!req) return;
      spawn([this, id = req->ID, path = std::move(req->Path)] { download(id, path); });
      return;
    }
    case static_cast<std::uint8_t>(proto::TypeFileData): {
      if (payload.size() < 4) return;
      uploadChunk(getID(payload), payload.subspan(4));
      return;
    }
    case static_cast<std::uint8_t>(proto::TypeFileEnd): {
      auto req = proto::Unmarshal<proto::FileEnd>(payload);
      if (!req) return;
      uploadEnd(req->ID, req->Error);
      return;
    }
    case static_cast<std::uint8_t>(proto::TypeUploadBegin): {
      auto req = proto::Unmarshal<proto::UploadBegin>(payload);
      if (!req) return;
      uploadBegin(req->ID, req->Dir, req->Name, req->Size, req->Overwrite);
      return;
    }
    case static_cast<std::uint8_t>(proto::TypeMkdir): {
      auto req = proto::Unmarshal<proto::FileReq>(payload);
      if (!req) return;
      mkdir(req->ID, req->Path);
      return;
    }
    case static_cast<std::uint8_t>(proto::TypeCancelDownload): {
      auto req = proto::Unmarshal<proto::FileEnd>(payload);
      if (!req) return;
      cancelDownload(req->ID);
      return;
    }
    default:
      return;
  }
}

void FileService::send(proto::Type type, const proto::FileEnd& end) {
  // A failed send means the connection is going away; the session notices on its own.
  (void)writer_.JSON(type, end);
}

void FileService::download(std::uint32_t id, const std::string& rawPath) {
  auto path = rules_.Absolute(rawPath);
  if (!path) return send(proto::TypeFileEnd, {id, kNeedAbsolute, {}});
  auto h = os::openRead(*path);
  if (!h) return send(proto::TypeFileEnd, {id, h.error().Message(), {}});
  os::HandleCloser closer(*h);
  auto inf = os::info(*h, *path);
  if (!inf) return send(proto::TypeFileEnd, {id, inf.error().Message(), {}});
  if (inf->dir) return send(proto::TypeFileEnd, {id, "c'est un dossier", {}});

  auto cancel = std::make_shared<base::Signal>();
  {
    std::lock_guard lk(mu_);
    downloads_[id] = cancel;
  }
  struct Unregister {
    FileService* self;
    std::uint32_t id;
    const std::shared_ptr<base::Signal>& cancel;
    ~Unregister() {
      std::lock_guard lk(self->mu_);
      auto it = self->downloads_.find(id);
      if (it != self->downloads_.end() && it->second == cancel) self->downloads_.erase(it);
    }
  } unregister{this, id, cancel};

  if (audit_) {
    nlohmann::ordered_json extra;
    extra["path"] = *path;
    extra["size"] = inf->size;
    audit_("file_download", std::move(extra));
  }
  if (!writer_.JSON(proto::TypeFileInfo, proto::FileInfo{id, rules_.Base(*path), inf->size})) return;

  std::vector<std::uint8_t> buf(4 + kFilePiece);
  putID(buf.data(), id);
  // Ends with the file, a failure, the viewer's cancel or the end of the session; a file that
  // never ends (a device) runs until one of the last two.
  for (;;) {
    if (stopped()) return;
    if (cancel->Closed()) return send(proto::TypeFileEnd, {id, "annulé", {}});
    auto n = os::readSome(*h, std::span(buf).subspan(4), *path);
    if (!n) return send(proto::TypeFileEnd, {id, n.error().Message(), {}});
    if (*n == 0) return send(proto::TypeFileEnd, {id, {}, {}});
    if (!writer_.Write(proto::TypeFileData, std::span<const std::uint8_t>(buf.data(), 4 + *n))) return;
  }
}

void FileService::cancelDownload(std::uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = downloads_.find(id);
  if (it == downloads_.end()) return;
  it->second->Close();
  downloads_.erase(it);
}

void FileService::uploadResult(std::uint32_t id, const std::string& error, const std::string& path) {
  send(proto::TypeUploadResult, {id, error, path});
}

void FileService::discard(upload& up) {
  std::lock_guard lk(up.fmu);
  if (up.f == os::noHandle()) return;
  (void)os::close(up.f, up.tmp);
  up.f = os::noHandle();
  if (auto st = os::remove(up.tmp); !st && logf_) logf_("fichiers : " + st.error().Message());
}

void FileService::failUpload(std::uint32_t id, const std::shared_ptr<upload>& up,
                             const std::string& error) {
  {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(id);
    if (it != uploads_.end() && it->second == up) uploads_.erase(it);
  }
  discard(*up);
  uploadResult(id, error);
}

void FileService::uploadBegin(std::uint32_t id, std::string_view folder, std::string_view name,
                              std::int64_t size, bool overwrite) {
  auto clean = safeName(name, rules_);
  if (!clean) return uploadResult(id, clean.error().Message());
  auto dir = rules_.Absolute(folder);
  if (!dir) return uploadResult(id, "dossier de destination absolu attendu");
  if (!os::isDir(*dir)) return uploadResult(id, "dossier de destination introuvable");
  std::string final = rules_.Join(*dir, *clean);
  if (!overwrite && os::exists(final)) return uploadResult(id, alreadyThere(*clean));

  auto up = std::make_shared<upload>();
  up->final = std::move(final);
  up->size = size;
  up->overwrite = overwrite;
  // A hidden name beside the target: the data is never visible under the final name before
  // it is complete, and the final move stays within one file system.
  for (int attempt = 0;; ++attempt) {
    std::string tmp = rules_.Join(*dir, fmt::format(".{}.{}.part", *clean, randomNumber()));
    bool taken = false;
    auto h = os::createNew(tmp, &taken);
    if (h) {
      up->f = *h;
      up->tmp = std::move(tmp);
      break;
    }
    if (!taken || attempt + 1 >= kTempAttempts) return uploadResult(id, h.error().Message());
  }

  std::shared_ptr<upload> old;
  {
    std::lock_guard lk(mu_);
    auto& slot = uploads_[id];
    old = std::move(slot);
    slot = up;
  }
  if (old) discard(*old);
}

void FileService::uploadChunk(std::uint32_t id, std::span<const std::uint8_t> data) {
  std::shared_ptr<upload> up;
  {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    up = it->second;
  }
  std::string err;
  {
    std::lock_guard lk(up->fmu);
    if (up->f == os::noHandle()) return;  // discarded meanwhile
    const auto len = static_cast<std::int64_t>(data.size());
    if (len > up->size - up->written) {
      err = "taille dépassée";
    } else if (auto st = os::writeAll(up->f, data, up->tmp); !st) {
      err = st.error().Message();
    } else {
      up->written += len;
    }
  }
  if (!err.empty()) failUpload(id, up, err);
}

void FileService::uploadEnd(std::uint32_t id, std::string_view errorText) {
  std::shared_ptr<upload> up;
  {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    up = std::move(it->second);
    uploads_.erase(it);
  }
  std::string err;
  std::int64_t written = 0;
  {
    std::lock_guard lk(up->fmu);
    if (up->f == os::noHandle()) return;
    Status flushed = os::flush(up->f, up->tmp);
    Status closed = os::close(up->f, up->tmp);
    up->f = os::noHandle();
    written = up->written;
    if (!errorText.empty()) {
      err = std::string(errorText);
    } else if (!flushed) {
      err = flushed.error().Message();
    } else if (!closed) {
      err = closed.error().Message();
    } else if (up->written != up->size) {
      err = fmt::format("fichier incomplet ({}/{} octets)", up->written, up->size);
    } else if (!up->overwrite && os::exists(up->final)) {
      err = alreadyThere(rules_.Base(up->final));
    } else {
      bool existed = false;
      if (auto st = os::rename(up->tmp, up->final, up->overwrite, &existed); !st) {
        err = existed ? alreadyThere(rules_.Base(up->final)) : st.error().Message();
      }
    }
    if (!err.empty()) {
      if (auto st = os::remove(up->tmp); !st && logf_) logf_("fichiers : " + st.error().Message());
    }
  }
  if (!err.empty()) return uploadResult(id, err);
  if (audit_) {
    nlohmann::ordered_json extra;
    extra["path"] = up->final;
    extra["size"] = written;
    audit_("file_upload", std::move(extra));
  }
  uploadResult(id, {}, up->final);
}

void FileService::mkdir(std::uint32_t id, std::string_view rawPath) {
  proto::FileEnd r{id, {}, {}};
  auto path = rules_.Absolute(rawPath);
  if (!path) {
    r.Error = kNeedAbsolute;
  } else if (auto st = os::makeDir(*path); !st) {
    r.Error = st.error().Message();
  } else {
    r.Path = *path;
    if (audit_) {
      nlohmann::ordered_json extra;
      extra["path"] = *path;
      audit_("mkdir", std::move(extra));
    }
  }
  send(proto::TypeFileEnd, r);
}

// ---- Tasks.

void FileService::spawn(std::function<void()> fn) {
  reapTasks();
  auto body = std::make_shared<std::function<void()>>(std::move(fn));
  {
    std::lock_guard lk(tasksMu_);
    if (closed_) return;
    const std::uint64_t key = ++nextTask_;
    try {
      tasks_.emplace(key, std::thread([this, key, body] {
                       try {
                         (*body)();
                       } catch (const std::exception& e) {
                         if (logf_) logf_(fmt::format("fichiers : échec inattendu : {}", e.what()));
                       }
                       std::lock_guard l(tasksMu_);
                       finished_.push_back(key);
                     }));
      return;
    } catch (const std::system_error& e) {
      if (logf_) logf_(fmt::format("fichiers : tâche impossible : {}", e.what()));
    }
  }
  // No thread to be had: do the work here rather than drop a request the viewer waits for.
  (*body)();
}

void FileService::reapTasks() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(tasksMu_);
    for (auto key : finished_) {
      auto it = tasks_.find(key);
      if (it == tasks_.end()) continue;
      ended.push_back(std::move(it->second));
      tasks_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : ended) t.join();
}

void FileService::closeAll() {
  stop_.Close();
  {
    std::lock_guard lk(mu_);
    for (auto& [id, cancel] : downloads_) cancel->Close();
    downloads_.clear();
    for (auto& [id, up] : uploads_) discard(*up);
    uploads_.clear();
  }
  std::map<std::uint64_t, std::thread> running;
  {
    std::lock_guard lk(tasksMu_);
    closed_ = true;
    running.swap(tasks_);
    finished_.clear();
  }
  for (auto& [key, t] : running) {
    if (t.get_id() == std::this_thread::get_id()) {
      // Called from one of our own tasks (through a callback): it cannot wait for itself, so
      // it stays listed for the destructor to join.
      std::lock_guard lk(tasksMu_);
      tasks_.emplace(key, std::move(t));
    } else {
      t.join();
    }
  }
}

}  // namespace lv::agent
