// On Windows the URL handler of url.dll hands the address to the default browser.
#ifdef _WIN32

#include <windows.h>

#include <string>

#include "cmd/lumivantor-viewer/open.h"
#include "internal/base/cmdline.h"
#include "internal/base/wide_windows.h"

namespace lv::viewercmd {

bool StartBrowser(const std::string& link) {
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler " + base::Widen(base::QuoteWindowsArg(link));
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
