// On Windows the URL handler of url.dll hands the page to the default browser.
#ifdef _WIN32

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "cmd/lumivantor-viewer/open.h"
#include "internal/base/cmdline.h"
#include "internal/base/file.h"
#include "internal/base/wide_windows.h"

namespace lv::viewercmd {

std::string OpenerDir(const std::string& configDir) {
  // The user's local application data: its access list admits the user (and the system) only.
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (local != nullptr && local[0] != L'\0') return base::Narrow(local) + "\\Lumivantor\\ouvrir";
  return configDir + "\\ouvrir";
}

base::Status PrivateFolder(const std::string& dir) {
  if (auto st = base::MakePrivateDirs(dir); !st) return st;
  const DWORD attrs = GetFileAttributesW(base::Widen(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return base::Failf("dossier {} : n'est pas un dossier de l'utilisateur", dir);
  }
  return {};
}

namespace {
wchar_t g_opener[MAX_PATH + 1];
BOOL WINAPI removeOpener(DWORD) {
  if (g_opener[0] != L'\0') DeleteFileW(g_opener);
  return FALSE;  // the default handler ends the process as before
}
}  // namespace

void RemoveAtExit(const std::string& path) {
  const std::wstring w = base::Widen(path);
  if (w.size() > MAX_PATH) return;
  std::wmemcpy(g_opener, w.c_str(), w.size() + 1);
  static const bool installed = SetConsoleCtrlHandler(removeOpener, TRUE) != 0;
  (void)installed;
}

bool StartBrowser(const std::string& file) {
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler " + base::Widen(base::QuoteWindowsArg(file));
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
