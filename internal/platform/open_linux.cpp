// On Linux the interactive desktop is the X display named by DISPLAY or, in a Wayland session,
// GNOME's remote desktop or the desktop portal.
#include "internal/platform/open_linux.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/platform/desktop_x11.h"

namespace lv::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

Result<DesktopPtr> openX11() {
  auto d = X11Desktop::Open(env("DISPLAY"));
  if (!d) return base::Fail(d.error());
  return DesktopPtr(std::move(*d));
}

}  // namespace

SessionEnv SessionEnv::FromProcess() { return SessionEnv{env("XDG_SESSION_TYPE"), env("WAYLAND_DISPLAY"), env("DISPLAY")}; }

DesktopChoice ChooseDesktop(std::string_view forced, const SessionEnv& e, const std::function<bool()>& mutterAnswers,
                            const std::function<bool()>& portalAnswers) {
  for (std::string_view k : {kDesktopX11, kDesktopGnome, kDesktopPortal}) {
    if (forced == k) return DesktopChoice{std::string(k), "imposé par -desktop"};
  }
  bool wayland = false;
  std::string because;
  if (e.SessionType == "wayland" || e.SessionType == "x11") {
    wayland = e.SessionType == "wayland";
    because = "XDG_SESSION_TYPE=" + e.SessionType;
  } else if (!e.WaylandDisplay.empty()) {
    wayland = true;
    because = "WAYLAND_DISPLAY=" + e.WaylandDisplay;
  } else {
    because = e.Display.empty() ? "aucune session Wayland" : "DISPLAY=" + e.Display;
  }
  if (!wayland) return DesktopChoice{std::string(kDesktopX11), because};
  if (mutterAnswers()) return DesktopChoice{std::string(kDesktopGnome), because + ", GNOME (Mutter) répond"};
  if (portalAnswers()) return DesktopChoice{std::string(kDesktopPortal), because + ", portail de bureau"};
  return DesktopChoice{"", because + " : ni GNOME (Mutter) ni portail de bureau ne répondent sur le bus de session"};
}

Result<DesktopPtr> OpenLinuxDesktop(const LinuxDesktopOptions& o) {
  const DesktopChoice c = ChooseDesktop(o.Forced, SessionEnv::FromProcess(), MutterAnswers, PortalAnswers);
  if (o.Log) o.Log(c.Kind.empty() ? "bureau : aucun (" + c.Why + ")" : fmt::format("bureau : {} ({})", c.Kind, c.Why));
  if (c.Kind.empty()) return base::Fail("session Wayland sans bureau à distance : " + c.Why);
  if (c.Kind == kDesktopX11) return openX11();
  if (c.Kind == kDesktopGnome) {
    auto s = OpenMutterSession();
    if (!s) return base::Fail(s.error());
    return OpenWaylandDesktop(std::move(*s), OpenMutterSession);
  }
  // A new set of monitors is asked for with the newest token.
  struct Token {
    std::mutex mu;
    std::string value;
  };
  auto token = std::make_shared<Token>();
  token->value = o.Portal.restoreToken;
  PortalOptions portal = o.Portal;
  portal.saveToken = [token, save = o.Portal.saveToken](const std::string& t) {
    {
      std::lock_guard lk(token->mu);
      token->value = t;
    }
    if (save) save(t);
  };
  auto open = [portal, token]() {
    PortalOptions p = portal;
    {
      std::lock_guard lk(token->mu);
      p.restoreToken = token->value;
    }
    return OpenPortalSession(p);
  };
  auto s = open();
  if (!s) return base::Fail(s.error());
  return OpenWaylandDesktop(std::move(*s), open);
}

Result<DesktopPtr> Open() { return OpenLinuxDesktop({}); }

}  // namespace lv::platform
