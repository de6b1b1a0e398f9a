// authorized_keys as found on disk. The bytes are written to a file of our own and read; a
// list that reads without error must be written back by WriteAuthorizedKeys as a file that
// reads to the same keys and comments.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/fuzz_util.h"
#include "internal/secure/identity.h"

namespace {

void writeRaw(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t off = 0; off < size;) {
    const ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string in = lv::fuzz::ScratchDir() + "/authorized_keys";
  static const std::string out = lv::fuzz::ScratchDir() + "/authorized_keys.out";
  writeRaw(in, data, size);
  auto got = lv::secure::ReadAuthorizedKeys(in);
  if (got.Err) return 0;
  LV_FUZZ_CHECK(lv::secure::WriteAuthorizedKeys(out, got.Keys));
  auto back = lv::secure::ReadAuthorizedKeys(out);
  LV_FUZZ_CHECK(!back.Err);
  LV_FUZZ_CHECK(back.Keys.size() == got.Keys.size());
  for (std::size_t i = 0; i < got.Keys.size(); ++i) {
    LV_FUZZ_CHECK(back.Keys[i].Public == got.Keys[i].Public);
    LV_FUZZ_CHECK(back.Keys[i].Comment == got.Keys[i].Comment);
    auto found = lv::secure::FindAuthorized(back.Keys, got.Keys[i].Public);
    LV_FUZZ_CHECK(found && found->Public == got.Keys[i].Public);
  }
  return 0;
}
