// Handing the interface's link to the operator's default browser, one file per platform.
//
// The link carries the one-time token, and the command line of every process can be read by
// every local user: whoever reads the token first gets the interface. So the link never goes
// on a command line. It goes into a small page of the operator's own (a file only they can
// read, in a folder only they can enter) that sends the browser on to it, and the browser is
// given that file's path, which tells nobody anything.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace lv::viewercmd {

// The page that sends a browser on to `link` (a redirection, and the same in script for
// browsers that ignore it), with the link shown for a browser that does neither.
std::string OpenerPage(const std::string& link);

// The folder for the page: on Linux $XDG_RUNTIME_DIR/lumivantor-viewer (the folder the system
// keeps private to the user and empties at logout), else a folder of the configuration
// `configDir`; on Windows the user's local application data.
std::string OpenerDir(const std::string& configDir);

// Creates `dir` (and its parents) private to the user, or makes sure that the folder already
// there is the user's own and no one else can enter it.
base::Status PrivateFolder(const std::string& dir);

// Writes the page for `link` under a new name in `dir`, which is created if need be and made
// private to the user (a folder of someone else's is refused); the file is readable by its
// owner only. Returns its path.
base::Result<std::string> WriteOpener(const std::string& dir, const std::string& link);

// Removes the page when the process is ended by Ctrl+C, the console closing or a termination
// request (the interface has no other end). Once for the process; an empty path stops it.
void RemoveAtExit(const std::string& path);

// Starts the system's handler for `file` (the page's path) and returns at once, without
// waiting for it to finish. False when the handler could not be started at all; the caller
// then shows the link instead.
bool StartBrowser(const std::string& file);

}  // namespace lv::viewercmd
