/*
 * Creates folders, replaces files in one step, reads files in pieces and opens the log, all
 * through the wide-character Windows calls. A write goes through MakePrivateDirs, then a temporary
 * file beside the target, a flush, a close and a rename, so the target keeps its old content until
 * the last step. Failures carry the system's text and the path; OpenLogFile takes its code from
 * errno, the others from Windows.
 */
#include "internal/base/file.h"

#include <windows.h>

#include <io.h>
#include <share.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "internal/base/scope.h"
#include "internal/base/wide_windows.h"

namespace lv::base {
namespace {

// "<what> <path> : <the system's text>".
Error pathError(DWORD code, std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {} : {}", what, path, SystemMessage(code)));
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// Roots keep their separator, since "C:" alone would mean the current folder of that drive. "C:\a"
// gives "C:\", "a\b" gives "a" and "a" gives ".".
std::string parentDir(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  if (sep == 0 || (sep == 2 && path[1] == ':')) return path.substr(0, sep + 1);  // "\" or "C:\"
  return path.substr(0, sep);
}

std::string baseName(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// A number for a temporary name; the file is created only where nothing is, so a name taken
// just costs another try.
unsigned long tempNumber() {
  // Tick count and process id make two processes likely to start at different numbers; the atomic
  // step gives threads different ones.
  static std::atomic<unsigned long> counter{GetTickCount() ^ (GetCurrentProcessId() << 16)};
  return counter.fetch_add(0x9E3779B9ul) % 1000000000ul;
}

}  // namespace

Status MakePrivateDirs(const std::string& dir) {
  // Access is inherited from the parent folder: the service's folders are secured on their own.
  const std::wstring w = Widen(dir);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(pathError(ERROR_DIRECTORY, "création du dossier", dir));
  }
  // With its trailing separator, "C:\a\b\" would yield "C:\a\b" as its own parent instead of
  // "C:\a".
  std::string trimmed = dir;
  while (trimmed.size() > 1 && isSep(trimmed.back())) trimmed.pop_back();
  const std::string parent = parentDir(trimmed);
  // Ends the recursion: "C:\" is trimmed to "C:", whose parent is ".", and "\" is its own parent.
  if (parent != trimmed && parent != ".") {
    if (Status s = MakePrivateDirs(parent); !s) return s;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD e = GetLastError();
    // Another thread or process may have made the folder since the attributes were read; that
    // counts as success.
    if (e != ERROR_ALREADY_EXISTS) return Fail(pathError(e, "création du dossier", dir));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned /*mode*/) {
  const std::string dir = parentDir(path);
  if (Status s = MakePrivateDirs(dir); !s) return s;

  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int tries = 0; h == INVALID_HANDLE_VALUE; ++tries) {
    // Same folder as the target, because the move below does not allow a copy to another volume.
    tmp = fmt::format("{}\\.{}.{}.tmp", dir, baseName(path), tempNumber());
    h = CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      // Just a taken name is worth another try, up to 101 attempts; other errors return at once.
      if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || tries >= 100) {
        return Fail(pathError(e, "création de", tmp));
      }
    }
  }
  // Guards run in reverse order, so the handle is closed before the delete, which an open unshared
  // file would refuse. After a successful rename the temporary name is gone and the delete finds
  // nothing.
  auto remove = ScopeExit([&tmp] { DeleteFileW(Widen(tmp).c_str()); });
  auto closeFile = ScopeExit([&h] {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  });

  std::size_t off = 0;
  while (off < data.size()) {
    // WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 GiB; empty data
    // skips the loop and leaves an empty file.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h, data.data() + off, chunk, &put, nullptr)) return Fail(pathError(GetLastError(), "écriture de", tmp));
    // Without this, a write that succeeds with no progress would loop forever.
    if (put == 0) return Fail(pathError(ERROR_WRITE_FAULT, "écriture de", tmp));
    off += put;
  }
  // The content must reach the disk before the rename makes it visible under the final name.
  if (!FlushFileBuffers(h)) return Fail(pathError(GetLastError(), "synchronisation de", tmp));
  // The handle is cleared first so that closeFile cannot close it twice. It must be closed before
  // the move, as it was opened without sharing.
  if (!CloseHandle(std::exchange(h, INVALID_HANDLE_VALUE))) return Fail(pathError(GetLastError(), "fermeture de", tmp));
  if (!MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(pathError(GetLastError(), "renommage vers", path));
  }
  return {};
}

Result<InputFile> InputFile::Open(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // A missing folder on the way to the file counts as missing too.
    if (missing != nullptr) *missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    return Fail(pathError(e, "ouverture de", path));
  }
  return InputFile(reinterpret_cast<std::intptr_t>(h), path);
}

void InputFile::close() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
  h_ = -1;
}

Result<std::size_t> InputFile::Read(std::span<char> buf) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(h_), buf.data(), want, &got, nullptr)) {
    DWORD e = GetLastError();
    // The end of a file and a pipe closed by its writer both read as 0 bytes.
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return std::size_t{0};
    return Fail(pathError(e, "lecture de", path_));
  }
  return static_cast<std::size_t>(got);
}

Result<std::FILE*> OpenLogFile(const std::string& path, std::uintmax_t limit) {
  // Shared for reading and writing, so that the log can be read (or appended to by the
  // previous instance on its way out) while it is open.
  std::FILE* f = _wfsopen(Widen(path).c_str(), L"ab", _SH_DENYNO);
  if (f == nullptr) return Fail(SysError(errno, path));
  const int fd = _fileno(f);
  // A log longer than the limit is emptied, one exactly at the limit is kept; append mode then
  // writes at the new end.
  if (_filelengthi64(fd) > static_cast<long long>(limit)) (void)_chsize_s(fd, 0);
  return f;
}

}  // namespace lv::base
