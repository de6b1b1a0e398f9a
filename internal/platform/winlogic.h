// The Windows desktop's input logic, free of any Windows header: what each operation sends
// through SendInput, the absolute-coordinate mapping, the secure attention request and the
// UTF-16 conversions. Everything goes through a WinSys table, so it runs on Linux against a
// simulated system as well as on Windows against the real one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/keymap.h"
#include "internal/platform/osthread.h"
#include "internal/platform/platform.h"
#include "internal/platform/winseam.h"

namespace lv::platform::win {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string ToUTF16(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string FromUTF16(std::u16string_view s);

// The name of the event the agent's service waits on to press Ctrl+Alt+Del for us.
inline constexpr std::u16string_view kSASEventName = u"Global\\LumivantorSAS";

// A position on the virtual screen (pixels from its top-left corner) in the 0..65535 units of
// an absolute SendInput move, the last pixel of each axis mapping to 65535.
std::pair<std::int32_t, std::int32_t> absolute(const WinSys& sys, int x, int y);

// One record per SendInput call; "SendInput : <reason>" when the system refuses it.
base::Status sendMouse(const WinSys& sys, std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags);
base::Status sendKey(const WinSys& sys, std::uint16_t vk, std::uint16_t scan, std::uint32_t flags);

// Signals the service's event; fails with a hint when no service listens.
base::Status sendSAS(const WinSys& sys);

// The injector of the Windows desktop: every operation runs on the input thread, after that
// thread has followed the input desktop.
class winInput final : public Injector {
 public:
  winInput(const WinSys& sys, osThread& thread) : sys_(sys), thread_(thread) {}

  Status Key(std::string_view name, bool down) override;
  Result<Locks> LockState() override;
  Status MouseButton(int button, bool down, int x, int y) override;
  Status MouseMove(int x, int y) override;
  Status SendSAS() override;
  Status Text(std::string_view text) override;
  Status Wheel(int dx, int dy) override;

 private:
  Status input(const osThread::Op& op);

  const WinSys& sys_;
  osThread& thread_;
};

}  // namespace lv::platform::win
