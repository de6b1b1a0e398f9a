// The few Windows calls the desktop logic makes on its own behalf (desktop switching, input
// injection, the secure attention event), gathered in a table of our own. On Windows the
// table holds the real calls (desktop_windows.cpp); elsewhere a test fills it with a
// simulated system, which is how the switch to the Winlogon desktop or a refused SendInput
// can be exercised at all. Handles travel as plain integers, 0 meaning none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lv::platform::win {

using Handle = std::uintptr_t;

// Values from the Windows API that the logic passes through the table.
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kUoiName = 2;
inline constexpr std::uint32_t kEventModifyState = 0x0002;
inline constexpr std::uint32_t kMapVscToVkEx = 3;
inline constexpr int kSmXVirtualScreen = 76;
inline constexpr int kSmYVirtualScreen = 77;
inline constexpr int kSmCxVirtualScreen = 78;
inline constexpr int kSmCyVirtualScreen = 79;
inline constexpr int kVkCapital = 0x14;
inline constexpr int kVkNumLock = 0x90;

// MOUSEINPUT.dwFlags
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
// An absolute move over the whole virtual screen.
inline constexpr std::uint32_t kMouseAbsMove = kMouseMove | kMouseVirtualDesk | kMouseAbsolute;

// KEYBDINPUT.dwFlags
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;

// One INPUT record: a mouse event (dx, dy, data, flags) or a keyboard event (vk, scan, flags).
struct InputEvent {
  enum class Kind : std::uint8_t { Mouse, Key };
  Kind kind = Kind::Mouse;
  std::int32_t dx = 0, dy = 0;
  std::int32_t data = 0;  // mouseData: the wheel amount, signed
  std::uint16_t vk = 0, scan = 0;
  std::uint32_t flags = 0;

  static InputEvent Mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
    return InputEvent{Kind::Mouse, dx, dy, data, 0, 0, flags};
  }
  static InputEvent Key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    return InputEvent{Kind::Key, 0, 0, 0, vk, scan, flags};
  }
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

struct WinSys {
  // GetThreadDesktop(GetCurrentThreadId())
  std::function<Handle()> ThreadDesktop;
  // OpenInputDesktop(0, FALSE, access)
  std::function<Handle(std::uint32_t access)> OpenInputDesktop;
  std::function<bool(Handle)> SetThreadDesktop;
  std::function<void(Handle)> CloseDesktop;
  // GetUserObjectInformationW(h, index, buf, bytes, &needed)
  std::function<bool(Handle, std::uint32_t index, void* buf, std::uint32_t bytes, std::uint32_t* needed)>
      GetUserObjectInformation;
  std::function<int(int index)> GetSystemMetrics;
  // SendInput with this single record: the number of records inserted (0 or 1).
  std::function<std::uint32_t(const InputEvent&)> SendInput;
  std::function<std::uint32_t(std::uint32_t code, std::uint32_t type)> MapVirtualKey;
  std::function<std::int16_t(int vk)> GetKeyState;
  // OpenEventW(access, inherit, name)
  std::function<Handle(std::uint32_t access, bool inherit, std::u16string_view name)> OpenEvent;
  std::function<bool(Handle)> SetEvent;
  std::function<void(Handle)> CloseHandle;
  // The text of the calling thread's last error (GetLastError), for messages.
  std::function<std::string()> LastError;
};

}  // namespace lv::platform::win
