/*
 * Exercises atomic writes, whole-file reads and piecewise reads against real files. Each test
 * makes its own TempDir, prepares content or paths in it, calls the function under test and then
 * looks at what is left on disk. ListDir is compared with an exact list, so that a leftover
 * temporary file fails the test. Permission checks run just where kHasModeBits says the platform
 * has them.
 */
#include "internal/base/file.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/tempdir_test.h"

namespace lv::base {
namespace {

namespace fs = std::filesystem;

using testing::ListDir;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteRaw;

// EXPECT is used because gtest's ASSERT macros need a function returning void; after a failure the
// bits are returned anyway.
unsigned permOf(const std::string& path) {
  unsigned bits = testing::PermissionBits(path);
  EXPECT_NE(bits, 0xFFFFu) << path;
  return bits;
}

// ---- atomic writes ----

TEST(WriteFileAtomic, ReplacesLeavesNoTemporaryAndAppliesMode) {
  TempDir dir;
  // The folder "new" does not exist yet, so the first write has to create it as well.
  const std::string path = dir / "new/agent.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first"));
  EXPECT_EQ(ReadAll(path), "first");
  if (testing::kHasModeBits) {
    EXPECT_EQ(permOf(path), 0600u);
    EXPECT_EQ(permOf(dir / "new"), 0700u);
  }
  // The second write passes its own mode, which must win over the 0600 of the file it replaces.
  ASSERT_TRUE(WriteFileAtomic(path, std::string(200000, 'z'), 0640));
  EXPECT_EQ(ReadAll(path), std::string(200000, 'z'));
  if (testing::kHasModeBits) {
    EXPECT_EQ(permOf(path), 0640u);
  }
  ASSERT_TRUE(WriteFileAtomic(path, ""));
  EXPECT_EQ(ReadAll(path), "");
  EXPECT_EQ(ListDir(dir / "new"), std::vector<std::string>{"agent.json"});
  // A bare file name lands in the current folder.
  const auto cwd = std::filesystem::current_path();
  // The current folder belongs to the whole process. The write below uses EXPECT, not ASSERT, so
  // that a failure cannot return before the old folder is restored.
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(WriteFileAtomic("bare.txt", "b"));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(ReadAll(dir / "bare.txt"), "b");
}

TEST(WriteFileAtomic, FailedRenameLeavesTargetAndNoTemporary) {
  TempDir dir;
  // The target is a folder that is not empty: everything works up to the rename.
  const std::string target = dir / "target";
  fs::create_directory(target);
  WriteRaw(target + "/inside", "old");
  auto st = WriteFileAtomic(target, "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadAll(target + "/inside"), "old");
  // The temporary file had already been made when the rename failed; it would be a second entry
  // here.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteFileAtomic, FolderThatCannotBeCreated) {
  TempDir dir;
  WriteRaw(dir / "file", "keep");
  // "file" is a regular file, so it cannot serve as the parent folder of x.json.
  EXPECT_FALSE(WriteFileAtomic(dir / "file/x.json", "data"));
  EXPECT_EQ(ReadAll(dir / "file"), "keep");
}

// ---- reads ----

TEST(ReadFile, WholeContentMissingFlagAndLimit) {
  TempDir dir;
  const std::string big(100000, 'q');
  WriteRaw(dir / "big", big);
  // Starts as true so that the check below proves a successful read clears it.
  bool missing = true;
  auto data = ReadFile(dir / "big", &missing);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, big);
  EXPECT_FALSE(missing);

  // Exactly at the limit reads; one byte more fails with the size in the text.
  EXPECT_TRUE(ReadFile(dir / "big", nullptr, big.size()));
  auto over = ReadFile(dir / "big", nullptr, big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "lecture de " + (dir / "big") + " : fichier trop volumineux");

  auto none = ReadFile(dir / "none", &missing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(missing);
  // rfind from position 0 tests for a prefix; the system's own text after the colon is left open.
  EXPECT_EQ(none.error().Message().rfind("ouverture de " + (dir / "none") + " : ", 0), 0u) << none.error().Message();

  // A folder is there (not missing) but cannot be read as a file.
  auto folder = ReadFile(dir.path(), &missing);
  EXPECT_FALSE(folder);
  EXPECT_FALSE(missing);
}

TEST(InputFile, ReadsInPiecesUntilTheEndAndSurvivesAMove) {
  TempDir dir;
  WriteRaw(dir / "f", "abcdefghij");
  auto f = InputFile::Open(dir / "f");
  ASSERT_TRUE(f);
  InputFile moved = std::move(*f);  // the handle travels; the old object closes nothing
  std::string got;
  // Smaller than the content, so ten bytes need at least three reads, for instance 4, 4 and 2,
  // before the 0 that marks the end.
  char buf[4];
  // The bound stops the test if Read never reports the end.
  for (int i = 0; i < 10; ++i) {
    auto n = moved.Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof buf);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcdefghij");
  bool missing = false;
  EXPECT_FALSE(InputFile::Open(dir / "nothing", &missing));
  EXPECT_TRUE(missing);
}

}  // namespace
}  // namespace lv::base
