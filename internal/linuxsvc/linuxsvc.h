// The agent as a systemd service on Linux: the service process (Run), its installation, and the
// real tables behind the supervision logic of host.h: logind over sd-bus, worker processes in
// their own process group, the session's X authority found as the display manager placed it.
#pragma once

#ifdef __linux__

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/linuxsvc/host.h"

namespace lv::linuxsvc {

// Refuses a process that systemd did not start as our unit (no INVOCATION_ID, or a control
// group that is not lumivantor-agent.service's).
base::Status CheckStartedBySystemd();

// Runs the service until SIGTERM (systemctl stop), logging to folder/service.log.
base::Status Run(const std::string& folder);

// logind on the system bus, or on the bus at `address` (a test's private bus). The returned
// table owns the connection.
base::Result<Logind> OpenLogind(const std::string& address = {});

// Workers as real processes: each the leader of its own process group, killed with it (and
// when the service dies: the parent-death signal), reaped by the service.
Processes RealProcesses();

// The X authority file of display `display` (":0"): the `-auth` argument of the X server that
// listens on the display's socket (found through /proc/net/unix and the processes' sockets),
// else of a process whose arguments name the display and an `-auth` file; else `home`/.Xauthority
// when it exists; else empty. `procRoot` is /proc, a test's copy elsewhere.
std::string FindXAuthority(const std::string& display, const std::string& home, const std::string& procRoot = "/proc");

// The Wayland socket of the user's compositor in `runtimeDir` ("wayland-0"); empty for none.
std::string FindWaylandSocket(const std::string& runtimeDir);
// The session's environment for its worker (runtime folder and bus under /run/user/UID).
base::Result<WorkerEnv> SessionEnvironment(const SessionInfo& s);

// Where installation puts things, and how it calls systemctl (a test points these elsewhere).
struct InstallPlaces {
  std::string UnitDir = "/etc/systemd/system";
  std::string BinDir = "/usr/local/bin";
  // The Debian package's binary and unit: a program running from there needs neither a copy
  // nor a unit of ours.
  std::string PackagedBinDir = "/usr/bin";
  std::vector<std::string> PackagedUnits = {"/usr/lib/systemd/system/lumivantor-agent.service",
                                            "/lib/systemd/system/lumivantor-agent.service"};
  std::vector<std::string> Systemctl = {"systemctl"};
};

// The unit file shipped in the repository, as built into the program.
std::string_view UnitTemplate();
// The unit for `exe` serving `folder`: the template with its ExecStart (and, for a folder other
// than /var/lib/lumivantor, its writable paths) adapted.
std::string UnitText(const std::string& exe, const std::string& folder);

// Root and a running systemd, checked before anything is copied.
base::Status CheckCanInstall();
// Copies `exe` to BinDir (unless it runs from the package's folder), writes the unit, enables
// and starts it.
base::Status Install(const std::string& exe, const std::string& folder, const InstallPlaces& places = {});
// Stops and disables the unit, removes it and the copied program; `purge` also removes the
// configuration folder.
base::Status Uninstall(const std::string& folder, bool purge, const InstallPlaces& places = {});
// systemctl start / stop.
base::Status Control(bool start, const InstallPlaces& places = {});

}  // namespace lv::linuxsvc

#endif
