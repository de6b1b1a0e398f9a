/*
 * Checks the key tables as a whole and by sample. Every name is looked up and must lead back to
 * the definition at its own index, which ties the two parallel tables together; chosen keys are
 * then compared field by field, and near misses must find nothing.
 */
#include "internal/platform/keymap.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lv::platform {
namespace {

TEST(KeymapTest, NamesAndEvdevCodesAreUnique) {
  std::set<std::string_view> names(kKeyNames.begin(), kKeyNames.end());
  EXPECT_EQ(names.size(), kKeyCount);
  // On Linux every physical key has a code of its own (NumLock and Pause share a scan code).
  std::set<std::uint16_t> codes;
  for (const KeyDef& k : kKeyDefs) codes.insert(k.evdev);
  EXPECT_EQ(codes.size(), kKeyCount);
  // Addresses are compared, not values, so an equal definition at another index would not pass.
  for (std::size_t i = 0; i < kKeyCount; ++i) EXPECT_EQ(LookupKey(kKeyNames[i]), &kKeyDefs[i]) << kKeyNames[i];
}

TEST(KeymapTest, Definitions) {
  struct Case {
    const char* name;
    KeyDef want;
  };
  // Values follow KeyDef's order: scan, ext, evdev, vk. Enter and NumpadEnter share scan 0x1C and
  // are told apart by ext and evdev; NumLock and Pause share 0x45 with ext false, so each also
  // needs a virtual key.
  const Case cases[] = {
      {"Escape", {0x01, false, 1, 0}},        {"Tab", {0x0F, false, 15, 0}},
      {"Enter", {0x1C, false, 28, 0}},        {"KeyA", {0x1E, false, 30, 0}},
      {"Backquote", {0x29, false, 41, 0}},    {"ShiftLeft", {0x2A, false, 42, 0}},
      {"CapsLock", {0x3A, false, 58, 0}},     {"F10", {0x44, false, 68, 0}},
      {"NumLock", {0x45, false, 69, 0x90}},   {"NumpadDecimal", {0x53, false, 83, 0}},
      {"IntlBackslash", {0x56, false, 86, 0}}, {"F12", {0x58, false, 88, 0}},
      {"IntlRo", {0x73, false, 89, 0}},       {"IntlYen", {0x7D, false, 124, 0}},
      {"NumpadEnter", {0x1C, true, 96, 0}},   {"ControlRight", {0x1D, true, 97, 0}},
      {"NumpadDivide", {0x35, true, 98, 0}},  {"PrintScreen", {0x37, true, 99, 0}},
      {"AltRight", {0x38, true, 100, 0}},     {"ArrowUp", {0x48, true, 103, 0}},
      {"ArrowLeft", {0x4B, true, 105, 0}},    {"ArrowRight", {0x4D, true, 106, 0}},
      {"Delete", {0x53, true, 111, 0}},       {"Pause", {0x45, false, 119, 0x13}},
      {"MetaLeft", {0x5B, true, 125, 0}},     {"ContextMenu", {0x5D, true, 127, 0}},
  };
  for (const Case& c : cases) {
    const KeyDef* k = LookupKey(c.name);
    // Ends the test here on a missing key, before the pointer is dereferenced.
    ASSERT_NE(k, nullptr) << c.name;
    EXPECT_EQ(*k, c.want) << c.name;
  }
  // evdev 30 plus 8.
  EXPECT_EQ(X11Keycode(*LookupKey("KeyA")), 38);
}

TEST(KeymapTest, UnknownNamesAreNotFound) {
  for (const char* name : {"F13", "keya", "KEYA", "", "NumpadEqual", "Lang1", "MediaPlayPause", "KeyA "}) {
    EXPECT_EQ(LookupKey(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace lv::platform
