// Whole files, the same on every platform: an atomic replacement for settings and keys, a
// full read, a piecewise read for line readers, and folders private to the user. Errors carry
// the system's text ("<what> <path> : <cause>"). One implementation per platform:
// file_posix.cpp, file_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lv::base {

// Creates `dir` and its missing parents, private to the user (mode 0700 where modes exist);
// folders already there are left as they are.
Status MakePrivateDirs(const std::string& dir);

// Replaces `path` atomically with `data`: a temporary file in the same folder, written,
// flushed to disk and renamed over the old one, so that a crash leaves the old content or the
// new one, never a mix. `mode` gives the file's permission bits where the system has them
// (Windows leaves access to the folder's access list); missing folders are created as by
// MakePrivateDirs.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// Largest file read whole unless told otherwise: settings, keys and lists, nothing near this.
inline constexpr std::size_t kMaxWholeFile = 64u << 20;

// The whole content of `path`; `missing`, when given, tells whether nothing was there. A file
// longer than `limit` fails with "lecture de <path> : fichier trop volumineux".
Result<std::string> ReadFile(const std::string& path, bool* missing = nullptr,
                             std::size_t limit = kMaxWholeFile);

// A log file opened for appending (created private to the user where modes exist), emptied
// first when it has grown past `limit` bytes. The caller closes it with std::fclose.
Result<std::FILE*> OpenLogFile(const std::string& path, std::uintmax_t limit);

// A file opened for reading in pieces.
class InputFile {
 public:
  // `missing`, when given, tells whether the failure was that nothing is at `path`.
  static Result<InputFile> Open(const std::string& path, bool* missing = nullptr);
  InputFile(InputFile&& o) noexcept;
  InputFile& operator=(InputFile&& o) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Up to buf.size() bytes; 0 at the end of the file.
  Result<std::size_t> Read(std::span<char> buf);

 private:
  InputFile(std::intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  void close();
  std::intptr_t h_;  // the platform's handle, -1 for none (a descriptor; INVALID_HANDLE_VALUE)
  std::string path_;
};

}  // namespace lv::base
