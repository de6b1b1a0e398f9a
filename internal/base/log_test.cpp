#include "internal/base/log.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/tempdir_test.h"

namespace lv::base {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteRaw;

std::uintmax_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// A logger writing far more than its cap keeps the file under the cap all along (one line
// over at most), moves the full file aside once, and loses none of the latest lines.
TEST(LoggerFile, StaysUnderItsCapWhileRunning) {
  struct Case {
    const char* name;
    std::string before;     // agent.log when the logger opens it
    std::string olderMove;  // agent.log.1 left by an earlier run
  };
  const std::uintmax_t limit = 4096;
  const Case cases[] = {
      {"fresh", "", ""},
      {"appends to a small log and replaces an older move", "2026/01/01 00:00:00 avant\n", "ancien\n"},
      {"emptied at open when already past the cap", std::string(limit + 1, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("agent.log"), moved = path + ".1";
    if (!c.before.empty()) WriteRaw(path, c.before);
    if (!c.olderMove.empty()) WriteRaw(moved, c.olderMove);
    {
      Logger log;
      ASSERT_TRUE(log.OpenFile(path, limit).has_value());
      if (c.before.size() > limit) {
        EXPECT_EQ(sizeOf(path), 0u);
      }
      std::uintmax_t largest = 0;
      const std::size_t lineSize = 100;  // one line: date, time, the message and a line feed (81 bytes)
      for (int i = 0; i < 400; ++i) {
        log.Printf("ligne {:05} {}", i, std::string(48, 'a'));
        largest = std::max(largest, sizeOf(path));
      }
      EXPECT_LE(largest, limit + lineSize);
      EXPECT_LE(sizeOf(moved), limit + lineSize);
      EXPECT_GT(sizeOf(moved), limit - lineSize);
    }
    // The latest line is in the log, the ones just before it in the moved file, and the two
    // follow each other without a gap.
    const std::string now = ReadAll(path), old = ReadAll(moved);
    EXPECT_NE(now.find("ligne 00399 "), std::string::npos) << now;
    ASSERT_GE(now.size(), 26u);
    const int firstNow = std::stoi(now.substr(26, 5));
    EXPECT_NE(old.find(fmt::format("ligne {:05} ", firstNow - 1)), std::string::npos) << old;
    EXPECT_EQ(old.find("ancien"), std::string::npos);
    if (testing::kHasModeBits) {
      EXPECT_EQ(testing::PermissionBits(path), 0600u);
    }
  }
}

}  // namespace
}  // namespace lv::base
