// The parts of os.h that are the same everywhere.
#include "internal/base/os.h"

#include <fmt/format.h>

namespace lv::base {

std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
  // Floor keeps times before 1970 right: -0.5 s becomes -1, not 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  long offset = 0;
  std::tm tm = LocalTime(static_cast<std::time_t>(secs), offset);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // Dividing the absolute value keeps the minutes positive: -12600 becomes 12600, then 3 and 30,
  // giving "-03:30".
  long a = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
}

}  // namespace lv::base
