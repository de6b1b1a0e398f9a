#include "internal/base/cmdline.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "internal/base/wide_windows.h"
#endif

namespace lv::base {
namespace {

struct QuoteCase {
  const char* in;
  const char* want;
};

const QuoteCase kQuoteCases[] = {
    {"plain", "plain"},
    {"", "\"\""},
    {"two words", "\"two words\""},
    {"tab\there", "\"tab\there\""},
    {"C:\\Program Files\\Lumivantor", "\"C:\\Program Files\\Lumivantor\""},
    {"C:\\plain\\path", "C:\\plain\\path"},                  // backslashes alone stay as they are
    {"say\"hi", "say\\\"hi"},                                // an inner quote is escaped, no quotes around
    {"a\\\"b", "a\\\\\\\"b"},                                // a\"b: the backslash doubled, then \"
    {"x\\\\\"y z", "\"x\\\\\\\\\\\"y z\""},                  // two backslashes before a quote, quoted
    {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},  // a trailing backslash doubled
    {"end\\\\ ", "\"end\\\\ \""},                            // backslashes not before the closing quote
    {"noquote\\", "noquote\\"},                              // unquoted: a trailing backslash stays
};

TEST(CmdLine, QuotesEachArgumentByTheWindowsRules) {
  for (const auto& c : kQuoteCases) EXPECT_EQ(QuoteWindowsArg(c.in), c.want) << "argument: " << c.in;
}

TEST(CmdLine, JoinsWithSingleSpaces) {
  EXPECT_EQ(JoinWindowsCommandLine({"C:\\Program Files\\x.exe", "run", "-config", "", "-log", "a b\\"}),
            "\"C:\\Program Files\\x.exe\" run -config \"\" -log \"a b\\\\\"");
  EXPECT_EQ(JoinWindowsCommandLine({}), "");
}

#ifdef _WIN32
// The system's own parser must give every argument back unchanged.
TEST(CmdLine, CommandLineToArgvWGivesTheArgumentsBack) {
  std::vector<std::string> args = {"prog.exe"};
  for (const auto& c : kQuoteCases) args.emplace_back(c.in);
  args.emplace_back("accentué \"é\"");
  std::wstring line = Widen(JoinWindowsCommandLine(args));
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(static_cast<std::size_t>(n), args.size());
  for (int i = 1; i < n; ++i) EXPECT_EQ(Narrow(argv[i]), args[static_cast<std::size_t>(i)]) << "argument " << i;
  LocalFree(argv);
}
#endif

}  // namespace
}  // namespace lv::base
