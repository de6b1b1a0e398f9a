/*
 * Turns the injector's operations into SendInput records and converts text between UTF-8 and
 * UTF-16. The operations that send records or read key state run on the osThread, where they
 * follow the input desktop first and then go through absolute, sendMouse and sendKey; SendSAS runs
 * on the caller's thread. A record the system refuses ends the operation with a failed Status,
 * except for the Tab and line-end keys inside Text. winInput holds references only, so the system
 * table and the thread must outlive it.
 */
#include "internal/platform/winlogic.h"

#include <algorithm>

#include "internal/base/utf8.h"

namespace lv::platform::win {

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t r = base::DecodeRune(s, i);
    // Above U+FFFF a character needs a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose top
    // bits give 0xD83D and low ten bits 0xDE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // Only a high surrogate directly followed by a low one uses up two units; otherwise the next
    // unit is examined on its own.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = base::kReplacementChar;
    }
    base::AppendRune(out, c);
  }
  return out;
}

std::pair<std::int32_t, std::int32_t> absolute(const WinSys& sys, int x, int y) {
  const std::int64_t w = sys.GetSystemMetrics(kSmCxVirtualScreen);
  const std::int64_t h = sys.GetSystemMetrics(kSmCyVirtualScreen);
  // Both axes are divided by their size minus one, so a size of 1 would divide by zero.
  if (w < 2 || h < 2) return {0, 0};
  const std::int64_t cx = std::clamp<std::int64_t>(x, 0, w - 1);
  const std::int64_t cy = std::clamp<std::int64_t>(y, 0, h - 1);
  // Adding half the divisor rounds to nearest: y = 540 on a height of 1080 is 32797.87 and gives
  // 32798, not 32797.
  return {static_cast<std::int32_t>((cx * 65535 + (w - 1) / 2) / (w - 1)),
          static_cast<std::int32_t>((cy * 65535 + (h - 1) / 2) / (h - 1))};
}

namespace {
base::Status send(const WinSys& sys, const InputEvent& ev) {
  if (sys.SendInput(ev) == 0) return base::Fail("SendInput : " + sys.LastError());
  return {};
}
}  // namespace

base::Status sendMouse(const WinSys& sys, std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  return send(sys, InputEvent::Mouse(dx, dy, data, flags));
}

base::Status sendKey(const WinSys& sys, std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  // Windows goes by the scan code alone when the scan-code flag is set, but Wine then delivers
  // the key without a virtual key, which applications need: give it the matching one too.
  if ((flags & kKeyScanCode) != 0 && (flags & kKeyUnicode) == 0 && vk == 0) {
    const std::uint32_t code = scan | ((flags & kKeyExtended) != 0 ? 0xE000u : 0u);
    vk = static_cast<std::uint16_t>(sys.MapVirtualKey(code, kMapVscToVkEx));
  }
  return send(sys, InputEvent::Key(vk, scan, flags));
}

base::Status sendSAS(const WinSys& sys) {
  Handle ev = sys.OpenEvent(kEventModifyState, false, kSASEventName);
  if (ev == 0) {
    return base::Fail("Ctrl+Alt+Suppr nécessite l'agent installé en service (lumivantor-agent install)");
  }
  const bool ok = sys.SetEvent(ev);
  // The reason is read before CloseHandle, which could replace the last error.
  std::string why = ok ? "" : sys.LastError();
  sys.CloseHandle(ev);
  if (!ok) return base::Fail("SetEvent : " + why);
  return {};
}

Status winInput::input(const osThread::Op& op) {
  return thread_.Do([&]() -> Status {
    // SendInput acts on the calling thread's desktop, so the switch must come before the
    // operation, on the same thread.
    thread_.syncDesktop();
    return op();
  });
}

Status winInput::Key(std::string_view name, bool down) {
  const KeyDef* k = LookupKey(name);
  if (k == nullptr) return {};  // a key we cannot name on this side is dropped here
  const KeyDef key = *k;
  return input([&]() -> Status {
    const std::uint32_t flags = down ? 0 : kKeyUp;
    // NumLock and Pause share scan code 0x45, so such keys go by virtual key, without the
    // scan-code flag.
    if (key.vk != 0) {
      return sendKey(sys_, key.vk, key.scan, flags | (key.vk == kVkNumLock ? kKeyExtended : 0));
    }
    return sendKey(sys_, 0, key.scan, flags | kKeyScanCode | (key.ext ? kKeyExtended : 0));
  });
}

Result<Injector::Locks> winInput::LockState() {
  return thread_.Call<Locks>([&]() -> Result<Locks> {
    thread_.syncDesktop();
    return Locks{.Caps = (sys_.GetKeyState(kVkCapital) & 1) != 0, .Num = (sys_.GetKeyState(kVkNumLock) & 1) != 0};
  });
}

Status winInput::MouseButton(int button, bool down, int x, int y) {
  std::uint32_t flag = 0;
  switch (button) {
    case 0: flag = down ? kMouseLeftDown : kMouseLeftUp; break;
    case 1: flag = down ? kMouseMiddleDown : kMouseMiddleUp; break;
    case 2: flag = down ? kMouseRightDown : kMouseRightUp; break;
    default: return {};  // back/forward and beyond: nothing to press
  }
  return input([&]() -> Status {
    auto [ax, ay] = absolute(sys_, x, y);
    return sendMouse(sys_, ax, ay, 0, flag | kMouseAbsMove);
  });
}

Status winInput::MouseMove(int x, int y) {
  return input([&]() -> Status {
    auto [ax, ay] = absolute(sys_, x, y);
    return sendMouse(sys_, ax, ay, 0, kMouseAbsMove);
  });
}

Status winInput::SendSAS() { return sendSAS(sys_); }

Status winInput::Text(std::string_view text) {
  std::u16string units = ToUTF16(text);
  units.push_back(0);
  return input([&]() -> Status {
    for (char16_t u : units) {
      switch (u) {
        case 0:     // the terminator, or a NUL inside the text: nothing to type
        case u'\r':  // a line ends with \n alone, whatever the sender's habit
          continue;
        case u'\t':
          (void)sendKey(sys_, 0, 0x0F, kKeyScanCode);
          (void)sendKey(sys_, 0, 0x0F, kKeyScanCode | kKeyUp);
          continue;
        case u'\n':
          (void)sendKey(sys_, 0, 0x1C, kKeyScanCode);
          (void)sendKey(sys_, 0, 0x1C, kKeyScanCode | kKeyUp);
          continue;
        // A character is sent as UTF-16 units, each pressed and released, so one above U+FFFF
        // makes four records. A refusal leaves the earlier ones typed.
        default:
          if (auto st = sendKey(sys_, 0, u, kKeyUnicode); !st) return st;
          if (auto st = sendKey(sys_, 0, u, kKeyUnicode | kKeyUp); !st) return st;
      }
    }
    return {};
  });
}

Status winInput::Wheel(int dx, int dy) {
  return input([&]() -> Status {
    if (dy != 0) {
      if (auto st = sendMouse(sys_, 0, 0, dy, kMouseWheel); !st) return st;
    }
    if (dx != 0) return sendMouse(sys_, 0, 0, dx, kMouseHWheel);
    return {};
  });
}

}  // namespace lv::platform::win
