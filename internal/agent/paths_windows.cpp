// Folder and file operations for Windows.
#include <windows.h>

#include <string>

#include "internal/agent/paths.h"
#include "internal/base/os.h"
#include "internal/base/wide_windows.h"

namespace lv::agent {

using base::Widen;

std::string DefaultDir() {
  std::string dir = base::Getenv("ProgramData");
  if (dir.empty()) dir = "C:\\ProgramData";
  return JoinPath(dir, "Lumivantor");
}

bool AppendToFile(const std::string& path, std::string_view data) {
  // The folder's access list protects the file; FILE_APPEND_DATA alone makes every write land
  // at the end, whoever else appends.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == data.size();
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace lv::agent
