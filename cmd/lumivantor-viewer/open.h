// Handing the interface's link to the operator's default browser, one file per platform.
#pragma once

#include <string>

namespace lv::viewercmd {

// Starts the system's handler for `link` and returns at once, without waiting for it to finish.
// False when the handler could not be started at all; the caller then shows the link instead.
bool StartBrowser(const std::string& link);

}  // namespace lv::viewercmd
