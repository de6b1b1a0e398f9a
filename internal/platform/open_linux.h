// Which Linux desktop the agent drives: X11, GNOME's own remote desktop on Wayland, or the
// desktop portal on other Wayland desktops, chosen from the session it runs in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/platform.h"
#include "internal/platform/wayland_linux.h"

namespace lv::platform {

inline constexpr std::string_view kDesktopX11 = "x11";
inline constexpr std::string_view kDesktopGnome = "gnome";
inline constexpr std::string_view kDesktopPortal = "portal";

// What the session's environment says.
struct SessionEnv {
  std::string SessionType;     // XDG_SESSION_TYPE
  std::string WaylandDisplay;  // WAYLAND_DISPLAY
  std::string Display;         // DISPLAY
  static SessionEnv FromProcess();
};

struct DesktopChoice {
  std::string Kind;   // one of kDesktop*, or empty when none can serve (Why says why)
  std::string Why;    // for the log, in French
};

// `forced` ("", "auto" or one of the kinds) wins; otherwise the session type, then the
// sockets the environment names. On Wayland, GNOME when Mutter answers, else the portal.
DesktopChoice ChooseDesktop(std::string_view forced, const SessionEnv& env, const std::function<bool()>& mutterAnswers,
                            const std::function<bool()>& portalAnswers);

struct LinuxDesktopOptions {
  std::string Forced;                       // -desktop
  PortalOptions Portal;                     // the portal's restore token, kept by the caller
  std::function<void(const std::string&)> Log;  // told which desktop was chosen and why
};

// Chooses as ChooseDesktop does, from this process's environment, and opens that desktop.
Result<DesktopPtr> OpenLinuxDesktop(const LinuxDesktopOptions& o);

}  // namespace lv::platform
