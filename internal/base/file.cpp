// The parts of file.h that are the same everywhere; the system calls are in file_posix.cpp
// and file_windows.cpp.
#include "internal/base/file.h"

#include <utility>

namespace lv::base {

Result<std::string> ReadFile(const std::string& path, bool* missing, std::size_t limit) {
  auto f = InputFile::Open(path, missing);
  if (!f) return Fail(f.error());
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (data.size() + *n > limit) return Failf("lecture de {} : fichier trop volumineux", path);
    data.append(buf, *n);
  }
  return data;
}

InputFile::InputFile(InputFile&& o) noexcept : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)) {}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    close();
    h_ = std::exchange(o.h_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

InputFile::~InputFile() { close(); }

}  // namespace lv::base
