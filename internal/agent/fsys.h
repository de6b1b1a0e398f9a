// The file system of the machine, in the few operations the file service needs, each with the
// system's own error text ("<what> <path> : <cause>"). One implementation per platform:
// fsys_posix.cpp, fsys_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/proto/proto.h"

namespace lv::agent::fsys {

#ifdef _WIN32
using Handle = void*;  // HANDLE
#else
using Handle = int;  // file descriptor
#endif

// The value of a handle that holds nothing.
Handle noHandle();

// Beyond this many entries a listing cannot fit in one message anyway; reading stops there
// rather than hold an unbounded list in memory.
inline constexpr std::size_t kMaxListing = 1u << 20;

struct Info {
  bool dir = false;
  std::int64_t size = 0;
  // A file of data: not a device, a pipe or a socket, whose reading may never end.
  bool regular = true;
};

// Something (a link included) is at `path`.
bool exists(const std::string& path);
// `path` is a folder, or a link to one.
bool isDir(const std::string& path);
// For reading; folders open too, so that the caller can say what it is. Never waits on a
// pipe or a device without data: the read fails instead.
base::Result<Handle> openRead(const std::string& path);
base::Result<Info> info(Handle h, const std::string& path);
// 0 at the end of the file.
base::Result<std::size_t> readSome(Handle h, std::span<std::uint8_t> buf, const std::string& path);
base::Status writeAll(Handle h, std::span<const std::uint8_t> data, const std::string& path);
// Onto the disk.
base::Status flush(Handle h, const std::string& path);
// The handle is released whatever the answer.
base::Status close(Handle h, const std::string& path);
// Nothing at `path` counts as done.
base::Status remove(const std::string& path);
base::Status makeDir(const std::string& path);
// Creates `path`, readable by its owner only, only when nothing is there; *taken is set when
// something was.
base::Result<Handle> createNew(const std::string& path, bool* taken);
// Gives a finished upload, still private under its temporary name, the permissions it is to have
// at `final`: those of the file it replaces (its read, write and execute bits: a replaced
// script stays executable, and no set-user-ID bit comes over to new content), or those of a new
// file under the process's umask. Nothing on Windows, where files inherit their folder's.
base::Status finalMode(Handle h, const std::string& path, const std::string& final);
// Moves the finished file into place; without `overwrite` the move itself refuses an existing
// target (*existed set), so nothing can slip in between a check and the move.
base::Status rename(const std::string& from, const std::string& to, bool overwrite, bool* existed);
// The entries of a folder, "." and ".." left out, in the system's order; a link to a folder
// counts as a folder. Fails with "message trop volumineux" beyond kMaxListing entries.
base::Result<std::vector<proto::DirEntry>> readDir(const std::string& path);

}  // namespace lv::agent::fsys
