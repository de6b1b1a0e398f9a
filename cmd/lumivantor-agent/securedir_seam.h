// Whether the configuration folder may be trusted before anything secret goes into it, decided
// from what the system says about the folder itself. On Windows a standard user may create
// folders in ProgramData: one created (or linked elsewhere) there before the installation must
// not become the home of the machine's key and of the list of authorized viewers. The decision
// is plain C++ over a small table of system calls, so a test can put a simulated system behind
// it; securedir_windows.cpp holds the real calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace lv::agentcmd {

// The folder itself, looked at without following it if it is a link.
struct TopFolder {
  enum class Kind {
    Missing,  // nothing under that name (nor, perhaps, its parents)
    Folder,   // a real folder
    Link,     // a reparse point: junction, symbolic link or any other kind
    Other,    // a file, or anything else that is not a folder
  };
  Kind What = Kind::Missing;
  // Owned by LocalSystem, by the Administrators group or by the account running this program.
  bool TrustedOwner = false;
  std::string Owner;          // who owns it, as the message shows it
  std::uintptr_t Handle = 0;  // the open folder (not Missing), closed by FolderSystem::Close
};

// The system calls the decision needs.
struct FolderSystem {
  // Opens `dir` itself (never what a link points to) and says what it is and who owns it.
  std::function<base::Result<TopFolder>(const std::string& dir)> Open;
  std::function<void(std::uintptr_t handle)> Close;
  // Creates missing parents as they come, then `dir` already private (owner and access list
  // set at creation, so that it is never open to others for a moment). Yields false when
  // something was there under that name first.
  std::function<base::Result<bool>(const std::string& dir)> Create;
  // Gives the open folder to the Administrators group with the private, protected access list.
  std::function<base::Status(std::uintptr_t handle)> Secure;
  // Secures what the folder holds, by name, one entry at a time; refuses a link among them.
  std::function<base::Status(const std::string& dir)> SecureInside;
};

// Creates `dir` if it is missing, refuses a link or a folder someone else owns, then secures the
// folder and its contents. Nothing is removed, taken over or followed.
base::Status SecureDirOn(const FolderSystem& sys, const std::string& dir);

#ifdef _WIN32
// The Win32 calls behind the table.
std::shared_ptr<FolderSystem> RealFolderSystem();
#endif

}  // namespace lv::agentcmd
