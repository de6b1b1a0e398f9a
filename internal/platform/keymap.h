// Physical keys by name (the browser's KeyboardEvent code values), with what each platform
// needs to inject them: the PC scan code and Windows virtual key for Win32, the Linux input
// event code for X11 (an X keycode is the evdev code plus 8).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lv::platform {

struct KeyDef {
  std::uint16_t scan = 0;   // PC scan code set 1, without the E0 prefix
  bool ext = false;         // extended key: its set-1 code carries the E0 prefix
  std::uint16_t evdev = 0;  // Linux KEY_* code of the same key
  std::uint16_t vk = 0;     // Windows virtual key injected instead of the scan code; 0 for most keys

  friend bool operator==(const KeyDef&, const KeyDef&) = default;
};

inline constexpr std::size_t kKeyCount = 107;

// The key names and their definitions, two parallel tables in the same order.
extern const std::array<std::string_view, kKeyCount> kKeyNames;
extern const std::array<KeyDef, kKeyCount> kKeyDefs;

// Exact, case-sensitive lookup; nullptr for a name outside the table (F13, media keys, ...).
const KeyDef* LookupKey(std::string_view name);

// X keycode of a key under the evdev keycodes every current X server uses.
inline int X11Keycode(const KeyDef& k) { return k.evdev + 8; }

}  // namespace lv::platform
