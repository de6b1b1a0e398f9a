#include "cmd/lumivantor-agent/securedir.h"
#include "internal/winsvc/winsvc.h"

namespace lv::agentcmd {

// On Windows the folder belongs to LocalSystem and the Administrators group, as the service
// that reads it runs as LocalSystem.
base::Status SecureDir(const std::string& dir) { return winsvc::SecureDir(dir); }

}  // namespace lv::agentcmd
