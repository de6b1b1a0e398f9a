// The Wayland desktop: the screen comes from PipeWire streams, one per monitor, and input and
// the clipboard go through a remote-desktop session on the session bus, either Mutter's own
// (GNOME: no one is asked) or the desktop portal's (the others: the local user approves once).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/platform.h"

namespace lv::platform {

// One monitor as the session records it.
struct WaylandStream {
  std::uint32_t Node = 0;  // the PipeWire node carrying its frames
  std::string Name;        // the monitor's connector ("Meta-0", "HDMI-1") when known
  int X = 0, Y = 0;        // its place in the desktop's layout (logical pixels)
  int W = 0, H = 0;        // its size in the stream's pixels
  bool Primary = false;
  std::string Path;        // the session's own name for the stream (Mutter: its object path)
};

// The session-bus half of a Wayland desktop. Calls may come from any thread; each
// implementation serialises them on a bus connection of its own.
class WaylandSession {
 public:
  virtual ~WaylandSession() = default;

  // The monitors being recorded, with their PipeWire nodes, once the session has started.
  virtual std::vector<WaylandStream> Streams() = 0;
  // A descriptor connected to the PipeWire daemon that carries the streams, handed over to the
  // caller; -1 for the session's default daemon.
  virtual base::Result<int> PipeWireFd() = 0;

  // Input, in the terms of the Linux input layer: positions in the stream's pixels, buttons as
  // BTN_* codes, keys as KEY_* codes, keysyms as X keysyms.
  virtual base::Status PointerMotionAbsolute(const WaylandStream& on, double x, double y) = 0;
  virtual base::Status PointerMotionRelative(double dx, double dy) = 0;
  virtual base::Status PointerButton(int evdevButton, bool down) = 0;
  // axis 0 vertical, 1 horizontal; whole notches.
  virtual base::Status PointerAxisDiscrete(int axis, int steps) = 0;
  virtual base::Status KeyboardKeycode(int evdevKey, bool down) = 0;
  virtual base::Status KeyboardKeysym(std::uint32_t keysym, bool down) = 0;
  virtual base::Result<Injector::Locks> LockState() = 0;

  // The session's clipboard (nullptr when it has none). It lives as long as the session.
  virtual Clipboard* GetClipboard() { return nullptr; }
  // Types `text` by pasting it (the clipboard holds it for the moment of the paste, and then
  // what it held before): for characters the keyboard map lacks, which keysyms cannot type.
  // Fails when the session has no clipboard.
  virtual base::Status PasteText(std::string_view text) {
    (void)text;
    return base::Fail("pas de presse-papiers pour saisir ce texte");
  }

  // The session is over: closed by the compositor or the portal, the user logged out, or the
  // bus went away. `why` says so in French for the viewer's message.
  virtual bool Lost(std::string* why = nullptr) = 0;
  // A change of monitors since the session started (the stream list no longer matches them).
  virtual bool MonitorsChanged() { return false; }

  virtual void Close() = 0;
};

// GNOME's own remote desktop on the session bus of this process's environment: a session of
// org.gnome.Mutter.RemoteDesktop with one screen-cast stream per monitor (cursor as metadata).
// Fails when Mutter does not answer there.
base::Result<std::unique_ptr<WaylandSession>> OpenMutterSession();

// Whether the session bus has Mutter's remote-desktop interface.
bool MutterAnswers();

// The desktop portal's remote desktop (org.freedesktop.portal.RemoteDesktop with ScreenCast):
// the local user approves the first time; the restore token spares them the next times.
struct PortalOptions {
  std::string restoreToken;                           // "" the first time
  std::function<void(const std::string&)> saveToken;  // called with each new token
  std::chrono::milliseconds approvalTimeout{30000};   // how long the local user has
};
base::Result<std::unique_ptr<WaylandSession>> OpenPortalSession(const PortalOptions& o);
// org.freedesktop.portal.Desktop is on the session bus with its remote desktop.
bool PortalAnswers();

// The Wayland desktop over `session`: frames from its PipeWire streams, input and clipboard
// through it. When the monitors change, `reopen` gives the session that records the new set.
using SessionFunc = std::function<base::Result<std::unique_ptr<WaylandSession>>()>;
base::Result<DesktopPtr> OpenWaylandDesktop(std::unique_ptr<WaylandSession> session, SessionFunc reopen);

}  // namespace lv::platform
