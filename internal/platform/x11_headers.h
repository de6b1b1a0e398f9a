// Every X11 header the desktop uses, in one place. Xlib defines `Status` as a macro, which
// would rewrite base::Status; it is removed here, after the last X header, so X headers must
// come through this file only.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#undef Status
