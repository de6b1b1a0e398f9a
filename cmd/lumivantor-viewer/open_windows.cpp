// On Windows the URL handler of url.dll hands the address to the default browser.
#ifdef _WIN32

#include <windows.h>

#include <string>

#include "cmd/lumivantor-viewer/open.h"
#include "internal/base/wide_windows.h"

namespace lv::viewercmd {

namespace {

// One argument as the C runtime's command-line parser reads it back: left alone when it has
// no blank or quote, otherwise quoted with its quotes and the backslashes before them escaped.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
      slashes = 0;
    } else {
      out.append(slashes, L'\\');
      slashes = 0;
    }
    if (c != L'\\') out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

bool StartBrowser(const std::string& link) {
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler " + quoteArg(base::Widen(link));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line: it gets its own modifiable copy.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  // Started: the handles are not needed, the process is not waited for.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace lv::viewercmd

#endif  // _WIN32
