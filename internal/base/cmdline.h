// Command lines for Windows programs: a program receives one string and splits it back into
// arguments by the rules of CommandLineToArgvW and the C runtime. Pure text logic, so it is
// checked on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lv::base {

// One argument written so that the Windows rules give it back unchanged: quoted when it is empty
// or holds a space or a tab; a double quote becomes \" with the backslashes before it doubled;
// backslashes before the closing quote of a quoted argument are doubled. Anything else is
// written as it is.
std::string QuoteWindowsArg(std::string_view arg);

// The arguments, each quoted as above, separated by single spaces.
std::string JoinWindowsCommandLine(const std::vector<std::string>& args);

}  // namespace lv::base
