// The configuration folder holds the machine's private key: only its owner may enter it.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace lv::agentcmd {

// Creates `dir` (and missing parents) and makes it private: on POSIX to the running user (0700,
// owned by us), on Windows to LocalSystem and the Administrators group, everything inside
// included. Refuses a folder that is a symbolic link or contains one; on Windows also a folder
// that is any other reparse point (a junction) or that someone else owns (securedir_seam.h).
base::Status SecureDir(const std::string& dir);

}  // namespace lv::agentcmd
