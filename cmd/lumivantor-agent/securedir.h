// The configuration folder holds the machine's private key: only its owner may enter it.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace lv::agentcmd {

// Creates `dir` (and missing parents) and makes it private to the running user (0700, owned by
// us); refuses a folder that is a symbolic link or contains one.
base::Status SecureDir(const std::string& dir);

}  // namespace lv::agentcmd
