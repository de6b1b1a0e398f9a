#include "internal/platform/keymap.h"

#include <unordered_map>

namespace lv::platform {

const std::array<std::string_view, kKeyCount> kKeyNames = {
    "Escape", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8",
    "Digit9", "Digit0", "Minus", "Equal", "Backspace", "Tab",
    "KeyQ", "KeyW", "KeyE", "KeyR", "KeyT", "KeyY", "KeyU", "KeyI", "KeyO", "KeyP",
    "BracketLeft", "BracketRight", "Enter", "ControlLeft",
    "KeyA", "KeyS", "KeyD", "KeyF", "KeyG", "KeyH", "KeyJ", "KeyK", "KeyL", "Semicolon",
    "Quote", "Backquote", "ShiftLeft", "Backslash",
    "KeyZ", "KeyX", "KeyC", "KeyV", "KeyB", "KeyN", "KeyM", "Comma", "Period", "Slash",
    "ShiftRight", "NumpadMultiply", "AltLeft", "Space", "CapsLock",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10",
    "NumLock",
    "ScrollLock", "Numpad7", "Numpad8", "Numpad9", "NumpadSubtract", "Numpad4", "Numpad5",
    "Numpad6", "NumpadAdd", "Numpad1", "Numpad2", "Numpad3", "Numpad0", "NumpadDecimal",
    "IntlBackslash", "F11", "F12",
    "IntlRo",
    "IntlYen",
    "NumpadEnter",
    "ControlRight",
    "NumpadDivide",
    "PrintScreen",
    "AltRight",
    "Home", "ArrowUp", "PageUp",
    "ArrowLeft",
    "ArrowRight",
    "End", "ArrowDown", "PageDown", "Insert", "Delete",
    "Pause",
    "MetaLeft", "MetaRight", "ContextMenu",
};

namespace {
// A key whose evdev code is its scan code read as a decimal number.
constexpr KeyDef Plain(std::uint16_t scan) { return KeyDef{scan, false, scan, 0}; }
constexpr KeyDef Ext(std::uint16_t scan, std::uint16_t evdev) { return KeyDef{scan, true, evdev, 0}; }
}  // namespace

const std::array<KeyDef, kKeyCount> kKeyDefs = {
    // Escape … Tab
    Plain(0x01), Plain(0x02), Plain(0x03), Plain(0x04), Plain(0x05), Plain(0x06), Plain(0x07),
    Plain(0x08), Plain(0x09), Plain(0x0A), Plain(0x0B), Plain(0x0C), Plain(0x0D), Plain(0x0E),
    Plain(0x0F),
    // KeyQ … ControlLeft
    Plain(0x10), Plain(0x11), Plain(0x12), Plain(0x13), Plain(0x14), Plain(0x15), Plain(0x16),
    Plain(0x17), Plain(0x18), Plain(0x19), Plain(0x1A), Plain(0x1B), Plain(0x1C), Plain(0x1D),
    // KeyA … Backslash
    Plain(0x1E), Plain(0x1F), Plain(0x20), Plain(0x21), Plain(0x22), Plain(0x23), Plain(0x24),
    Plain(0x25), Plain(0x26), Plain(0x27), Plain(0x28), Plain(0x29), Plain(0x2A), Plain(0x2B),
    // KeyZ … CapsLock
    Plain(0x2C), Plain(0x2D), Plain(0x2E), Plain(0x2F), Plain(0x30), Plain(0x31), Plain(0x32),
    Plain(0x33), Plain(0x34), Plain(0x35), Plain(0x36), Plain(0x37), Plain(0x38), Plain(0x39),
    Plain(0x3A),
    // F1 … F10
    Plain(0x3B), Plain(0x3C), Plain(0x3D), Plain(0x3E), Plain(0x3F), Plain(0x40), Plain(0x41),
    Plain(0x42), Plain(0x43), Plain(0x44),
    // NumLock: Windows wants its virtual key, sent as an extended key.
    KeyDef{0x45, false, 69, 0x90},
    // ScrollLock … NumpadDecimal
    Plain(0x46), Plain(0x47), Plain(0x48), Plain(0x49), Plain(0x4A), Plain(0x4B), Plain(0x4C),
    Plain(0x4D), Plain(0x4E), Plain(0x4F), Plain(0x50), Plain(0x51), Plain(0x52), Plain(0x53),
    // IntlBackslash, F11, F12
    Plain(0x56), Plain(0x57), Plain(0x58),
    KeyDef{0x73, false, 89, 0},   // IntlRo
    KeyDef{0x7D, false, 124, 0},  // IntlYen
    Ext(0x1C, 96),                // NumpadEnter
    Ext(0x1D, 97),                // ControlRight
    Ext(0x35, 98),                // NumpadDivide
    Ext(0x37, 99),                // PrintScreen
    Ext(0x38, 100),               // AltRight
    Ext(0x47, 102), Ext(0x48, 103), Ext(0x49, 104),  // Home, ArrowUp, PageUp
    Ext(0x4B, 105),                                  // ArrowLeft
    Ext(0x4D, 106),                                  // ArrowRight
    Ext(0x4F, 107), Ext(0x50, 108), Ext(0x51, 109), Ext(0x52, 110), Ext(0x53, 111),  // End … Delete
    // Pause shares NumLock's scan code; only its virtual key tells them apart on Windows.
    KeyDef{0x45, false, 119, 0x13},
    Ext(0x5B, 125), Ext(0x5C, 126), Ext(0x5D, 127),  // MetaLeft, MetaRight, ContextMenu
};

const KeyDef* LookupKey(std::string_view name) {
  static const std::unordered_map<std::string_view, const KeyDef*> table = [] {
    std::unordered_map<std::string_view, const KeyDef*> m;
    m.reserve(kKeyCount);
    for (std::size_t i = 0; i < kKeyCount; ++i) m.emplace(kKeyNames[i], &kKeyDefs[i]);
    return m;
  }();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace lv::platform
