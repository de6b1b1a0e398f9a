// On Windows the interactive desktop is the input desktop of this session.
#include "internal/platform/desktop_windows.h"

namespace lv::platform {

Result<DesktopPtr> Open() {
  auto d = win::winDesktop::openNative();
  if (!d) return base::Fail(d.error());
  return DesktopPtr(std::move(*d));
}

}  // namespace lv::platform
