#include <windows.h>

#include <cstring>

#include "internal/base/os.h"
#include "internal/base/wide_windows.h"

namespace lv::base {

namespace {

std::wstring getenvW(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  DWORD got = GetEnvironmentVariableW(name, v.data(), n);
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

std::string UserConfigDir() { return Narrow(getenvW(L"AppData")); }

std::tm LocalTime(std::time_t t, long& offset) {
  std::tm tm{};
  localtime_s(&tm, &t);
  std::tm copy = tm;
  offset = static_cast<long>(_mkgmtime(&copy) - t);
  return tm;
}

}  // namespace lv::base
