/*
 * Answers questions about the environment, host name, call stack and local time from Windows. Text
 * is read through wide-character calls and narrowed on return, while SetEnv hands narrow strings
 * to the C runtime.
 */
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/os.h"
#include "internal/base/wide_windows.h"

namespace lv::base {

namespace {

std::wstring getenvW(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  DWORD got = GetEnvironmentVariableW(name, v.data(), n);
  // The first call counts the terminator, the second does not: "abc" gives 4, then 3. A value that
  // grew in between no longer fits and is treated as unset.
  if (got == 0 || got >= n) return {};
  v.resize(got);
  return v;
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, err) != 0) return "erreur " + std::to_string(err);
  return buf;
}

std::string Getenv(const char* name) { return Narrow(getenvW(Widen(name).c_str())); }

void SetEnv(const char* name, const std::optional<std::string>& value) {
  // Through the C runtime, so that getenv and the time functions (TZ) see it too; the C
  // runtime passes it on to the process environment.
  _putenv_s(name, value ? value->c_str() : "");
}

std::string HostName() {
  wchar_t buf[256];
  // In: the room in characters; out: the length without the terminator.
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return Narrow(std::wstring_view(buf, n));
}

std::string StackTrace(std::size_t limit) {
  void* frames[62];
  USHORT n = RtlCaptureStackBackTrace(0, 62, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n && out.size() < limit; ++i) {
    // Module and offset: enough to find the function with the map or the debugger.
    HMODULE mod = nullptr;
    std::string where = "?";
    // The reference count stays unchanged, so no FreeLibrary is owed for the lookup.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &mod)) {
      wchar_t path[MAX_PATH];
      DWORD len = GetModuleFileNameW(mod, path, MAX_PATH);
      std::wstring_view p(path, len);
      // Subtracting the module's base makes the offset independent of the load address:
      // 0x7ff600001234 with base 0x7ff600000000 prints as +0x1234.
      if (auto slash = p.find_last_of(L"\\/"); slash != std::wstring_view::npos) p.remove_prefix(slash + 1);
      where = fmt::format("{}+0x{:x}", Narrow(p),
                          reinterpret_cast<std::uintptr_t>(frames[i]) - reinterpret_cast<std::uintptr_t>(mod));
    }
    out += where;
    out += '\n';
  }
  // The last line added may have passed the limit.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string UserConfigDir() { return Narrow(getenvW(L"AppData")); }

std::tm LocalTime(std::time_t t, long& offset) {
  std::tm tm{};
  localtime_s(&tm, &t);
  // _mkgmtime reads the local fields as if they were UTC, so the difference is the offset: one
  // hour east, t = 0 reads 01:00 and gives 3600. It may alter its argument, hence the copy.
  std::tm copy = tm;
  offset = static_cast<long>(_mkgmtime(&copy) - t);
  return tm;
}

}  // namespace lv::base
