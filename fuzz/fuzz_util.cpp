/*
 * Picks a writable base directory, has mkdtemp create a unique folder there, and ties its lifetime
 * to a function-local static.
 */
#include "fuzz/fuzz_util.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace lv::fuzz {

namespace {

struct Scratch {
  std::string path;
  Scratch() {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                           ? "/dev/shm"
                           : std::filesystem::temp_directory_path(ec).string();
    // On error temp_directory_path(ec) returns an empty path instead of throwing.
    if (base.empty()) base = "/tmp";
    std::string tmpl = base + "/lv-fuzz-XXXXXX";
    // Replaces the XXXXXX in place, so tmpl holds the real name only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = tmpl;
  }
  // Not run on std::abort, so a failed check leaves the folder behind.
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::string& ScratchDir() {
  static Scratch s;
  return s.path;
}

}  // namespace lv::fuzz
