// The input half of the real system behind the seam: SendInput and what goes with it.
#include "internal/platform/desktop_windows.h"

#include <string>

namespace lv::platform::win {

void fillInputCalls(WinSys& s) {
  s.GetSystemMetrics = [](int i) { return GetSystemMetrics(i); };
  s.SendInput = [](const InputEvent& ev) -> std::uint32_t {
    INPUT in{};
    if (ev.kind == InputEvent::Kind::Mouse) {
      in.type = INPUT_MOUSE;
      in.mi.dx = ev.dx;
      in.mi.dy = ev.dy;
      in.mi.mouseData = static_cast<DWORD>(ev.data);
      in.mi.dwFlags = ev.flags;
    } else {
      in.type = INPUT_KEYBOARD;
      in.ki.wVk = ev.vk;
      in.ki.wScan = ev.scan;
      in.ki.dwFlags = ev.flags;
    }
    return SendInput(1, &in, sizeof(INPUT));
  };
  s.MapVirtualKey = [](std::uint32_t code, std::uint32_t type) -> std::uint32_t { return MapVirtualKeyW(code, type); };
  s.GetKeyState = [](int vk) -> std::int16_t { return GetKeyState(vk); };
  s.OpenEvent = [](std::uint32_t access, bool inherit, std::u16string_view name) {
    std::wstring w(name.begin(), name.end());
    return fromHandle(OpenEventW(access, inherit ? TRUE : FALSE, w.c_str()));
  };
  s.SetEvent = [](Handle h) { return SetEvent(asHandle<HANDLE>(h)) != FALSE; };
  s.CloseHandle = [](Handle h) { CloseHandle(asHandle<HANDLE>(h)); };
}

}  // namespace lv::platform::win
