/*
 * Runs tables of literal paths through the Windows and POSIX rule sets and compares the resulting
 * text, so neither the file system nor the host's own path conventions matter. Absolute, Parent
 * and Join belong to the shared base class and call the virtual Clean, IsAbs, Dir and Sep, so
 * their cases check both layers at once. Drive presence comes from a predicate handed to the
 * Windows rules, which lets a test choose the drives. Table checks print the input on failure,
 * since one loop covers many cases.
 */
#include "internal/agent/pathrules.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lv::agent {
namespace {

using namespace std::string_literals;

// The set is captured by value, so the rules keep their own copy after this function returns.
// Lookup is an exact string match: entries need the form Roots builds, an upper-case letter
// followed by ":\". An empty set suits tests that never call Roots, the one method that consults
// the predicate.
WindowsPathRules windowsWith(std::set<std::string> present) {
  return WindowsPathRules([present](const std::string& root) { return present.contains(root); });
}

struct CleanCase {
  std::string in;
  std::string want;
};

// The volume is split off first and ".." cannot climb into it. In "C:foo\..\.." the rest has no
// leading separator, so the first ".." removes "foo" and the second is kept, giving "C:..". After
// a share the rest is rooted, so surplus ".." elements stop at "\\srv\share\".
TEST(WindowsPathRules, Clean) {
  const auto rules = windowsWith({});
  const std::vector<CleanCase> cases = {
      {"c:/Users/", "c:\\Users"},
      {"C:\\a\\..\\b", "C:\\b"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:\\a\\\\b\\.\\c\\", "C:\\a\\b\\c"},
      {"C:/", "C:\\"},
      {"C:", "C:."},
      {"C:foo\\..\\..", "C:.."},
      {"\\\\srv\\share\\x\\..\\y", "\\\\srv\\share\\y"},
      {"//srv/share", "\\\\srv\\share"},
      {"\\\\srv\\share\\..\\..", "\\\\srv\\share\\"},
      {"Users", "Users"},
      {"a/../../b", "..\\b"},
      {"\\foo\\..\\bar", "\\bar"},
      {"", "."},
      // Device namespaces are not shares: they clean like any rooted path.
      {"\\\\.\\PhysicalDrive0", "\\PhysicalDrive0"},
      {"\\\\?\\C:\\Windows", "\\?\\C:\\Windows"},
      // A relative path never turns into a drive's path.
      {".\\C:\\x", ".\\C:\\x"},
      {"a\\..\\C:\\x\\", ".\\C:\\x"},
      {".\\C:", ".\\C:"},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.Clean(c.in), c.want) << c.in;
}

struct AbsCase {
  std::string raw;
  std::optional<std::string> want;  // nullopt: refused as not absolute
};

// The zero-byte case needs the s suffix, or the literal would end at "C:\x" and be accepted.
// Absolute must look for the byte before cleaning: the ".." removes the element holding it,
// leaving an innocent "C:\y".
TEST(WindowsPathRules, Absolute) {
  const auto rules = windowsWith({});
  const std::vector<AbsCase> cases = {
      {"C:\\", "C:\\"},
      {"c:/Users/", "c:\\Users"},
      {"C:\\..\\Windows", "C:\\Windows"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"\\\\srv\\share\\docs\\..\\x.txt", "\\\\srv\\share\\x.txt"},
      {"Users", std::nullopt},
      {"C:", std::nullopt},
      {"C:Users", std::nullopt},
      {"\\Users", std::nullopt},
      {"\\\\srv", std::nullopt},
      {"\\\\srv\\", std::nullopt},
      {"\\\\srv\\\\share", std::nullopt},
      {"\\\\.\\PhysicalDrive0", std::nullopt},
      {"\\\\?\\C:\\Windows", std::nullopt},
      {"\\\\srv\\..\\x", std::nullopt},
      {"C:\\x\0\\..\\y"s, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.Absolute(c.raw), c.want) << c.raw;
}

struct PairCase {
  std::string in;
  std::string want;
};

// Parent is empty when Dir returns its input unchanged, which holds for a share with or without
// its final separator. One level below, the parent keeps that separator.
TEST(WindowsPathRules, ParentAndBase) {
  const auto rules = windowsWith({});
  const std::vector<PairCase> parents = {
      {"C:\\", ""},
      {"c:\\Users", "c:\\"},
      {"C:\\a\\b", "C:\\a"},
      {"\\\\srv\\share", ""},
      {"\\\\srv\\share\\", ""},
      {"\\\\srv\\share\\x", "\\\\srv\\share\\"},
      {"\\\\srv\\share\\x\\y", "\\\\srv\\share\\x"},
  };
  for (const auto& c : parents) EXPECT_EQ(rules.Parent(c.in), c.want) << c.in;

  const std::vector<PairCase> bases = {
      {"C:\\a\\b.txt", "b.txt"}, {"C:\\a\\", "a"},       {"C:\\", "\\"}, {"", "."},
      {"\\\\srv\\share", "\\"},  {"name.txt", "name.txt"}, {"a:b", "b"},
  };
  for (const auto& c : bases) EXPECT_EQ(rules.Base(c.in), c.want) << c.in;
}

// Joining onto a root first produces a doubled separator, which Clean then merges.
TEST(WindowsPathRules, JoinSepAndRoots) {
  const auto rules = windowsWith({"C:\\", "D:\\", "Z:\\"});
  EXPECT_EQ(rules.Sep(), "\\");
  EXPECT_EQ(rules.Join("C:\\", "x.txt"), "C:\\x.txt");
  EXPECT_EQ(rules.Join("C:\\a", "b.txt"), "C:\\a\\b.txt");
  EXPECT_EQ(rules.Join("\\\\srv\\share", "f"), "\\\\srv\\share\\f");
  EXPECT_EQ(rules.Roots(), (std::vector<std::string>{"C:\\", "D:\\", "Z:\\"}));

  // Every letter is asked about, in order.
  std::vector<std::string> asked;
  // The predicate records into a local by reference, so that vector has to outlive the rules
  // object.
  WindowsPathRules probing([&](const std::string& root) {
    asked.push_back(root);
    return false;
  });
  // This call fills the list checked below, so it must come first.
  EXPECT_TRUE(probing.Roots().empty());
  ASSERT_EQ(asked.size(), 26u);
  EXPECT_EQ(asked.front(), "A:\\");
  EXPECT_EQ(asked.back(), "Z:\\");
}

TEST(WindowsPathRules, ReservedDeviceNames) {
  const auto rules = windowsWith({});
  for (std::string n : {"CON", "con.txt", "Nul", "aux ", "PRN.log.gz", "com1", "COM9.x", "lpt3", "conout$"}) {
    EXPECT_TRUE(rules.Reserved(n)) << n;
  }
  // "com10" fails on length and "com0" on the digit range 1 to 9; "x.con" passes because just the
  // text before the first dot counts.
  for (std::string n : {"CONSOLE", "com0", "com10", "nul_", "x.con", "report.txt", "LPT"}) {
    EXPECT_FALSE(rules.Reserved(n)) << n;
  }
}

TEST(PosixPathRules, Clean) {
  const PosixPathRules rules;
  const std::vector<CleanCase> cases = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/../..", "/"},
      {"/a/./b/../c", "/a/c"},
      {"a/../../b", "../b"},
      {"./", "."},
      // A backslash is an ordinary character in a POSIX name.
      {"C:\\Users", "C:\\Users"},
      {"/a\\..\\b", "/a\\..\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.Clean(c.in), c.want) << c.in;
}

TEST(PosixPathRules, Absolute) {
  const PosixPathRules rules;
  const std::vector<AbsCase> cases = {
      {"/", "/"},
      {"//", "/"},
      {"/tmp/../etc", "/etc"},
      {"/home/u/", "/home/u"},
      {"tmp", std::nullopt},
      {"./tmp", std::nullopt},
      {"C:\\x", std::nullopt},
      {"", std::nullopt},
      {"/x\0/../y"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.Absolute(c.raw), c.want) << c.raw;
}

TEST(PosixPathRules, ParentBaseJoinRoots) {
  const PosixPathRules rules;
  const std::vector<PairCase> parents = {{"/", ""}, {"/a", "/"}, {"/a/b", "/a"}};
  for (const auto& c : parents) EXPECT_EQ(rules.Parent(c.in), c.want) << c.in;
  const std::vector<PairCase> bases = {{"/a/b", "b"}, {"/a/", "a"}, {"/", "/"}, {"", "."}, {"x", "x"}};
  for (const auto& c : bases) EXPECT_EQ(rules.Base(c.in), c.want) << c.in;
  EXPECT_EQ(rules.Join("/", "x"), "/x");
  EXPECT_EQ(rules.Join("/a", "b.txt"), "/a/b.txt");
  EXPECT_EQ(rules.Sep(), "/");
  EXPECT_EQ(rules.Roots(), std::vector<std::string>{"/"});
  // POSIX rules inherit the base default, which reserves no name.
  EXPECT_FALSE(rules.Reserved("CON"));
}

}  // namespace
}  // namespace lv::agent
