// The commands that manage the system service: install, uninstall, start, stop, and service
// (the service's own entry point, run by the service manager: Windows' or systemd).
#pragma once

#include <string>

namespace lv::agentcmd {

#ifdef _WIN32
// Runs one of the service commands on the configuration folder `dir`; a failure stops the
// program through cli::Fatal. Returns the exit code. `install` expects the caller to have
// checked that the machine was set up (`init`).
int ServiceCommand(const std::string& cmd, const std::string& dir);
#elif defined(__linux__)
// The same under systemd; `purge` (uninstall -purge) also removes the configuration folder.
int ServiceCommand(const std::string& cmd, const std::string& dir, bool purge);
#endif

}  // namespace lv::agentcmd
