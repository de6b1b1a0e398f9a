// The agent as a Windows service: the service host, its installation, and the security of the
// configuration folder. Everything here calls the Win32 API (winsvc_windows.cpp); the logic it
// drives is in service.h.
#pragma once

#ifdef _WIN32

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/winsvc/service.h"

namespace lv::winsvc {

// Runs the service until it is stopped, logging to folder\service.log. Fails with the service
// manager's error when the program was not started by it.
base::Status Run(const std::string& folder);

// Copies `exe` under Program Files, secures `folder`, registers the service (run as
// LocalSystem, started automatically, restarted on failure) and starts it.
base::Status Install(const std::string& exe, const std::string& folder);
// Stops the service (waiting up to 20 s) and deletes it; the files stay.
base::Status Uninstall();
// Starts the service, or asks it to stop without waiting.
base::Status Control(bool start);
// Creates `folder` and gives it and everything in it to LocalSystem and the Administrators
// group only; refuses a symbolic link inside.
base::Status SecureDir(const std::string& folder);

// Where the service's executable lives ("%ProgramFiles%\Lumivantor\lumivantor-agent.exe"),
// copied there from `src` unless `src` is that file already.
base::Result<std::string> installedExe(const std::string& src);
// Lets services generate Ctrl+Alt+Del (policy SoftwareSASGeneration 1, or 3 when already so).
base::Status enableSoftwareSAS();

// The name of the secure-attention event, shared with the worker.
inline constexpr const wchar_t* kSASEventName = L"Global\\LumivantorSAS";

// The system calls of the supervision logic, for real.
std::shared_ptr<System> RealSystem();

}  // namespace lv::winsvc

#endif
