#include "internal/base/cmdline.h"

namespace lv::base {

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool quote = arg.find_first_of(" \t") != std::string_view::npos;
  if (!quote && arg.find_first_of("\"\\") == std::string_view::npos) return std::string(arg);

  std::string out;
  out.reserve(arg.size() + 8);
  if (quote) out.push_back('"');
  std::size_t backslashes = 0;  // the run of backslashes just written
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      // Each backslash of the run must stand for itself, then \" gives the quote.
      out.append(backslashes, '\\');
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
    backslashes = 0;
  }
  if (quote) {
    // Otherwise the closing quote would be read as an escaped one.
    out.append(backslashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string JoinWindowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += QuoteWindowsArg(a);
  }
  return out;
}

}  // namespace lv::base
