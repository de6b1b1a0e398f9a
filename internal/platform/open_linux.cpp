// On Linux the interactive desktop is the X display named by DISPLAY.
#include <cstdlib>

#include "internal/platform/desktop_x11.h"

namespace lv::platform {

Result<DesktopPtr> Open() {
  const char* name = std::getenv("DISPLAY");
  auto d = X11Desktop::Open(name != nullptr ? name : "");
  if (!d) return base::Fail(d.error());
  return DesktopPtr(std::move(*d));
}

}  // namespace lv::platform
