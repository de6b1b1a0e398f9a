// The commands that manage the Windows service: install, uninstall, start, stop, and service
// (the service's own entry point, run by the service manager). Windows only.
#pragma once

#ifdef _WIN32

#include <string>

namespace lv::agentcmd {

// Runs one of the service commands on the configuration folder `dir`; a failure stops the
// program through cli::Fatal. Returns the exit code. `install` expects the caller to have
// checked that the machine was set up (`init`).
int ServiceCommand(const std::string& cmd, const std::string& dir);

}  // namespace lv::agentcmd

#endif
