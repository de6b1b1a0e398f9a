// Runs a fuzz target once over every file of the folders and files named on the command line,
// in name order: the seed corpus (and every regression input kept in it) goes through the
// normal test run, under the sanitizers of the build, without libFuzzer.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_util.h"

namespace {

// Far above any corpus we keep; a stray large file is refused rather than read whole.
constexpr std::uintmax_t kMaxInput = 1 << 20;
constexpr std::size_t kMaxInputs = 100000;

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    fs::path p(argv[i]);
    if (fs::is_directory(p, ec)) {
      for (fs::directory_iterator it(p, ec), end; !ec && it != end && files.size() < kMaxInputs; it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
      }
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "%s: not a file or folder\n", argv[i]);
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "no input to replay\n");
    return 2;
  }
  std::sort(files.begin(), files.end());
  std::size_t count = 0;
  for (const auto& f : files) {
    std::error_code ec;
    if (fs::file_size(f, ec) > kMaxInput || ec) {
      std::fprintf(stderr, "%s: unreadable or larger than %ju bytes\n", f.c_str(), kMaxInput);
      return 2;
    }
    std::ifstream in(f, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "%s: read error\n", f.c_str());
      return 2;
    }
    // A copy of exactly the input's size, so that the address sanitizer sees reads past its end.
    std::vector<std::uint8_t> exact(data.begin(), data.end());
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    ++count;
  }
  std::printf("%zu inputs replayed\n", count);
  return 0;
}
