// The agent's folder and the files in it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lv::agent {

// The configuration folder and the names of the files the agent keeps there.
struct Paths {
  std::string Dir;

  std::string Config() const;          // agent.json
  std::string Key() const;             // agent.key
  std::string AuthorizedKeys() const;  // authorized_keys
  std::string Audit() const;           // audit.log (rotated to audit.log.1)
};

// The folder used when none is given: %ProgramData%\Lumivantor on Windows; on Linux
// /var/lib/lumivantor for root and $XDG_CONFIG_HOME/lumivantor-agent (~/.config by default)
// for anyone else.
std::string DefaultDir();
#ifndef _WIN32
// DefaultDir for a user who is (or is not) root, from the current environment.
std::string DefaultDirFor(bool root);
#endif

// Joins a folder and a file name the way the platform writes paths.
std::string JoinPath(std::string_view dir, std::string_view name);

// Platform file operations behind the audit log; both report failure as false and never throw.
// Appends `data` with one write, creating the file with owner-only access when it is absent.
bool AppendToFile(const std::string& path, std::string_view data);
// Renames `from` to `to`, replacing `to` if it exists.
bool RenameReplacing(const std::string& from, const std::string& to);

}  // namespace lv::agent
