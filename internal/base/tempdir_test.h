// A scratch folder for one test, removed with everything in it at the end, and the few raw
// file helpers tests use to look behind the code under test.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace lv::base::testing {

class TempDir {
 public:
  TempDir() {
    // A new folder of a random name; create_directory says whether it was ours to make.
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
      const std::string name = "lv-test-" + std::to_string(rd()) + std::to_string(rd());
      std::error_code ec;
      if (std::filesystem::create_directory(base / name, ec)) {
        path_ = (base / name).string();
        return;
      }
    }
    ADD_FAILURE() << "no scratch folder in " << base;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` (which may hold "/") below the folder, written with the platform's separator, the way
  // the code under test writes paths.
  std::string file(std::string_view name) const {
#ifdef _WIN32
    std::string n(name);
    for (char& c : n) {
      if (c == '/') c = '\\';
    }
    return path_ + "\\" + n;
#else
    return path_ + "/" + std::string(name);
#endif
  }
  std::string operator/(std::string_view name) const { return file(name); }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteRaw(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The names in a folder, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether files here carry POSIX permission bits (not on Windows).
#ifdef _WIN32
inline constexpr bool kHasModeBits = false;
#else
inline constexpr bool kHasModeBits = true;
#endif

// The permission bits of `path`; 0xFFFF when it cannot be examined.
inline unsigned PermissionBits(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return 0xFFFF;
  return static_cast<unsigned>(st.permissions() & std::filesystem::perms::mask);
}

}  // namespace lv::base::testing
