// Paths a viewer sends to the file service, under both sets of rules. The first byte picks the
// rules (even: POSIX, odd: Windows) and where the rest splits into a path and a name. Cleaning
// is idempotent; an accepted absolute path is clean, absolute and accepted again unchanged; its
// folder, parent and the join of a name inside it are clean too.
#include <memory>

#include "fuzz/fuzz_util.h"
#include "internal/agent/pathrules.h"

namespace {

const lv::agent::PathRules& rules(bool windows) {
  static const lv::agent::PosixPathRules posix;
  // Drives C: and D: exist, like a machine with one disk and one DVD drive.
  static const lv::agent::WindowsPathRules win([](const std::string& root) {
    return !root.empty() && (root[0] == 'C' || root[0] == 'D');
  });
  if (windows) return win;
  return posix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lv::fuzz::Input in(data, size);
  const std::uint8_t sel = in.Byte();
  const auto& r = rules(sel % 2 == 1);
  const std::string_view rest = in.RestText();
  const std::size_t cut = std::min<std::size_t>(sel / 2, rest.size());
  const std::string_view path = rest.substr(0, rest.size() - cut);
  const std::string_view name = rest.substr(rest.size() - cut);

  const std::string c = r.Clean(path);
  LV_FUZZ_CHECK(!c.empty());
  LV_FUZZ_CHECK(r.Clean(c) == c);
  (void)r.Base(path);
  (void)r.Reserved(name);
  if (sel % 2 == 1) LV_FUZZ_CHECK(lv::agent::WindowsPathRules::VolumeLen(path) <= path.size());

  const auto abs = r.Absolute(path);
  if (!abs) return 0;
  LV_FUZZ_CHECK(r.Clean(*abs) == *abs);
  LV_FUZZ_CHECK(r.IsAbs(*abs));
  LV_FUZZ_CHECK(r.Absolute(*abs) == abs);
  const std::string dir = r.Dir(*abs);
  LV_FUZZ_CHECK(r.Clean(dir) == dir && r.IsAbs(dir));
  const std::string parent = r.Parent(*abs);
  LV_FUZZ_CHECK(parent.empty() || (r.Clean(parent) == parent && r.IsAbs(parent)));
  const std::string joined = r.Join(*abs, name);
  LV_FUZZ_CHECK(r.Clean(joined) == joined);
  return 0;
}
