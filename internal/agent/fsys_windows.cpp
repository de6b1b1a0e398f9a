/*
 * Carries out the file service's operations through the wide-character Win32 API. Paths arrive as
 * narrow strings and are widened for each call, and names found in a folder are narrowed on the
 * way back. A failing call's GetLastError code is taken at once and becomes an error text with the
 * action and the path, except where the code means a normal outcome, such as the end of a file or
 * a listing. Handles from openRead and createNew belong to the caller until close; the search
 * handle in readDir and the one isDir opens stay inside those functions.
 */
#include "internal/agent/fsys.h"

#include <windows.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "internal/agent/files.h"
#include "internal/base/wide_windows.h"

namespace lv::agent {

namespace fsys {

using base::Error;
using base::Result;
using base::Status;

// Matches what CreateFileW returns on failure, which is not null.
Handle noHandle() { return INVALID_HANDLE_VALUE; }

using base::Narrow;
using base::Widen;

// "<what> <path> : <the system's text>".
static Error sysErr(DWORD code, std::string_view what, std::string_view path) {
  return Error(fmt::format("{} {} : {}", what, path, base::SystemMessage(code)));
}

static std::int64_t unixSeconds(const FILETIME& ft) {
  // 100-nanosecond intervals since 1601-01-01.
  const std::int64_t t =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime) -
      116444736000000000LL;
  // Division truncates towards zero, so times before 1970 need a step down: half a second before
  // it, t is -5000000, s is 0 with a negative remainder, and the result is -1. Exactly one second
  // before, the remainder is 0 and s stays -1.
  std::int64_t s = t / 10000000;
  if (t % 10000000 < 0) --s;
  return s;
}

bool exists(const std::string& path) {
  // Reads the attributes of a link itself, so a dangling link still counts as present; any failure
  // reads as absent.
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isDir(const std::string& path) {
  const std::wstring w = Widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  // Ordinary entries are settled here without opening anything; only reparse points need the open
  // below. That open asks for no access rights, which is enough to read attributes, and needs
  // backup semantics to accept a folder.
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A link: open what it points to and look at that.
  HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A link whose target is gone or cannot be opened is not a folder.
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
  // (Only files and folders on a disk have this information: pipes and devices failed above.)
  out.regular = !out.dir;
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
  out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) |
                                       bi.nFileSizeLow);
  return out;
}

Result<std::size_t> readSome(Handle h, std::span<std::uint8_t> buf, const std::string& path) {
  DWORD got = 0;
  if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
    DWORD e = GetLastError();
    // A pipe whose writer has closed counts as the end, like the end of a file. A plain file at
    // its end usually succeeds with got at 0, which gives the same answer.
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return std::size_t{0};
    return base::Fail(sysErr(e, "lecture de", path));
  }
  return static_cast<std::size_t>(got);
}

Status writeAll(Handle h, std::span<const std::uint8_t> data, const std::string& path) {
  std::size_t off = 0;
  while (off < data.size()) {
    // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB takes
    // at least three writes.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h, data.data() + off, chunk, &put, nullptr)) {
      return base::Fail(sysErr(GetLastError(), "écriture de", path));
    }
    // A successful write of nothing would leave off unchanged and the loop endless, so it becomes
    // an error.
    if (put == 0) return base::Fail(sysErr(ERROR_WRITE_FAULT, "écriture de", path));
    off += put;
  }
  return {};
}

Status finalMode(Handle, const std::string&, const std::string&) { return {}; }

Status flush(Handle h, const std::string& path) {
  // FlushFileBuffers needs a handle with write access, as createNew gives; one from openRead is
  // refused.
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
  // CREATE_NEW tests and creates in one step. The share mode of 0 keeps others from opening the
  // file until this handle is closed.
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
  // Write-through makes the call return only once the move is on the disk. Copying is not allowed
  // by these flags, so a move of a file to another volume fails.
  DWORD flags = MOVEFILE_WRITE_THROUGH | (overwrite ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), flags)) {
    DWORD e = GetLastError();
    // Set only for a refused replacement, so the caller can tell a taken name from other failures;
    // with `overwrite` the same codes are plain errors.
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
    // The root of an empty drive has no "." entry to match, so finding nothing there means an
    // empty listing.
    if (e == ERROR_FILE_NOT_FOUND) return std::vector<proto::DirEntry>{};
    return base::Fail(sysErr(e, "lecture du dossier", path));
  }
  std::vector<proto::DirEntry> out;
  Result<std::vector<proto::DirEntry>> result;
  // The first entry is already in fd, so each turn handles an entry before asking for the next.
  for (;;) {
    std::string name = Narrow(fd.cFileName);
    if (name != "." && name != "..") {
      // Checked before adding: 1048576 entries still pass, and one more turns the whole listing
      // into an error.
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
      // dwReserved0 holds the reparse tag only when the attribute is set, hence the order of the
      // tests. Other reparse points keep the folder flag of their own attributes.
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
          fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK) {
        std::string target = path;
        if (target.back() != '\\') target.push_back('\\');
        target += name;
        // isDir follows the link, so a dangling link to a folder is listed as a non-folder. If the
        // link itself has vanished, the flag found by the search stays.
        if (exists(target)) e.Dir = isDir(target);
      }
      out.push_back(std::move(e));
    }
    if (!FindNextFileW(find, &fd)) {
      DWORD e = GetLastError();
      // Running out of entries is reported as a failure too; only this code means that the listing
      // is complete. After another error the entries gathered so far are dropped.
      if (e == ERROR_NO_MORE_FILES) {
        result = std::move(out);
      } else {
        result = base::Fail(sysErr(e, "lecture du dossier", path));
      }
      break;
    }
  }
  // Every way out of the loop is a break, so the search handle is released here once.
  FindClose(find);
  return result;
}

}  // namespace fsys

const PathRules& NativePathRules() {
  // The rules get exists as a callback to ask whether a root is present. The object is built on
  // the first call and lives until the program ends.
  static const WindowsPathRules rules([](const std::string& root) { return fsys::exists(root); });
  return rules;
}

}  // namespace lv::agent
